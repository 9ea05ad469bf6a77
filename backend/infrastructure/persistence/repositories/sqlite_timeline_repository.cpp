#include "infrastructure/persistence/repositories/sqlite_timeline_repository.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "domain/shared/record_fields.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fields = domain::record_fields;

auto& sqlite_timeline_repository_log() {
  static auto logger = logging::get_logger("persistence.timeline_repository");
  return logger;
}

}  // namespace

SqliteTimelineRepository::SqliteTimelineRepository(DatabaseConnection& db) : db_(db) {}

namespace {

// Two arguments per event, within the function-argument limit of every
// SQLite build.
constexpr std::size_t kEventsPerAppend = 50;

ordered_json event_document(const domain::TimelineEvent& e) {
  return {{"id", e.id},
          {"chapter_number", e.chapter_number},
          {"event", e.event},
          {"timestamp", e.timestamp},
          {"timestamp_type", e.timestamp_type}};
}

ordered_json registry_document(const domain::TimelineRegistry& registry) {
  ordered_json events = ordered_json::array();
  for (const auto& e : registry.events) events.push_back(event_document(e));
  return {{"id", registry.id()}, {"novel_id", registry.novel_id.value()}, {"events", events}};
}

}  // namespace

void SqliteTimelineRepository::save(const domain::TimelineRegistry& registry) {
  const ordered_json document = registry_document(registry);
  db_.with_connection([&](SqliteConnection& connection) {
    connection.execute("INSERT OR REPLACE INTO timeline_registries (novel_id, data) VALUES (?, json(?))",
                       json::array({registry.novel_id.value(), json_text::dump_escaped(document)}));
  });
  VLOG_DEBUG(sqlite_timeline_repository_log(), "Saved TimelineRegistry for novel {}", registry.novel_id.value());
}

void SqliteTimelineRepository::append_events(const domain::NovelId& novel_id,
                                             const std::vector<domain::TimelineEvent>& events) {
  if (events.empty()) return;
  // SQLite appends to the stored array itself: the events already there are
  // neither parsed into entities nor written out again by this process, and
  // the minified result is the text a save of the whole registry gives. A
  // book without a timeline gets one in the same statement.
  db_.with_connection([&](SqliteConnection& connection) {
    for (std::size_t start = 0; start < events.size(); start += kEventsPerAppend) {
      const std::vector<domain::TimelineEvent> group(
          events.begin() + static_cast<std::ptrdiff_t>(start),
          events.begin() + static_cast<std::ptrdiff_t>(std::min(events.size(), start + kEventsPerAppend)));
      const domain::TimelineRegistry fresh(ids::uuid4(), novel_id, group);
      std::string sql =
          "INSERT INTO timeline_registries (novel_id, data) VALUES (?, json(?)) "
          "ON CONFLICT(novel_id) DO UPDATE SET data = json_insert(timeline_registries.data";
      json params = json::array({novel_id.value(), json_text::dump_escaped(registry_document(fresh))});
      for (const auto& event : group) {
        sql += ", '$.events[#]', json(?)";
        params.push_back(json_text::dump_escaped(event_document(event)));
      }
      connection.execute(sql + "), updated_at = CURRENT_TIMESTAMP", params);
    }
  });
  VLOG_DEBUG(sqlite_timeline_repository_log(), "Appended {} events to the TimelineRegistry of novel {}", events.size(),
             novel_id.value());
}

std::optional<domain::TimelineRegistry> SqliteTimelineRepository::get_by_novel_id(const domain::NovelId& novel_id) {
  const auto row =
      db_.fetch_one("SELECT data FROM timeline_registries WHERE novel_id = ?", json::array({novel_id.value()}));
  if (!row) return std::nullopt;
  const ordered_json document = ordered_json::parse((*row)["data"].get<std::string>());
  fields::require(document, {"id", "novel_id", "events"});
  std::vector<domain::TimelineEvent> events;
  for (const auto& item : document.at("events")) {
    fields::require(item, {"id", "chapter_number", "event", "timestamp", "timestamp_type"});
    events.emplace_back(fields::text(item, "id"), fields::integer(item, "chapter_number", 0),
                        fields::text(item, "event"), fields::text(item, "timestamp"),
                        fields::text(item, "timestamp_type"));
  }
  return domain::TimelineRegistry(fields::text(document, "id"), domain::NovelId(fields::text(document, "novel_id")),
                                  std::move(events));
}

void SqliteTimelineRepository::delete_(const domain::NovelId& novel_id) {
  db_.with_connection([&](SqliteConnection& connection) {
    connection.execute("DELETE FROM timeline_registries WHERE novel_id = ?", json::array({novel_id.value()}));
  });
  VLOG_DEBUG(sqlite_timeline_repository_log(), "Deleted TimelineRegistry for novel {}", novel_id.value());
}

}  // namespace vellumor::persistence
