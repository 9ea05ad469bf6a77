#include "infrastructure/persistence/repositories/sqlite_timeline_repository.h"

#include <nlohmann/json.hpp>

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

void SqliteTimelineRepository::save(const domain::TimelineRegistry& registry) {
  ordered_json events = ordered_json::array();
  for (const auto& e : registry.events) {
    events.push_back({{"id", e.id},
                      {"chapter_number", e.chapter_number},
                      {"event", e.event},
                      {"timestamp", e.timestamp},
                      {"timestamp_type", e.timestamp_type}});
  }
  const ordered_json document = {{"id", registry.id()}, {"novel_id", registry.novel_id.value()}, {"events", events}};
  db_.with_connection([&](SqliteConnection& connection) {
    connection.execute("INSERT OR REPLACE INTO timeline_registries (novel_id, data) VALUES (?, json(?))",
                       json::array({registry.novel_id.value(), json_text::dump_escaped(document)}));
  });
  VLOG_DEBUG(sqlite_timeline_repository_log(), "Saved TimelineRegistry for novel {}", registry.novel_id.value());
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
