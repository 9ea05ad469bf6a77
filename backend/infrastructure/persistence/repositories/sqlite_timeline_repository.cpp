/*
 * Keeps a novel's timeline as one registry row with a small JSON header plus one row per event. A
 * full save replaces both parts, while an append creates or touches the registry row and adds only
 * the new events; both share one insert helper and run inside a single `with_connection` call, so
 * header and events change together. Reading parses the header first, then rebuilds the events in
 * `seq` order and checks each for missing fields before the registry is assembled.
 */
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

// Seven arguments per event, within the function-argument limit of every
// SQLite build.
constexpr std::size_t kEventsPerInsert = 100;

// The registry's own row holds only what is not an event; the events are
// rows of their own, so an append writes the new ones and nothing else.
std::string header_document(const std::string& registry_id, const domain::NovelId& novel_id) {
  return json_text::dump_escaped(ordered_json{{"id", registry_id}, {"novel_id", novel_id.value()}});
}

// Inserts in list order, without naming `seq`, the column that reading sorts by. 250 events become
// three statements of 100, 100 and 50 rows; an empty list runs none. It opens no transaction
// itself, so callers run it inside their own `with_connection` block.
void insert_events(SqliteConnection& connection, const domain::NovelId& novel_id,
                   const std::vector<domain::TimelineEvent>& events) {
  for (std::size_t start = 0; start < events.size(); start += kEventsPerInsert) {
    const std::size_t end = std::min(events.size(), start + kEventsPerInsert);
    std::string sql =
        "INSERT INTO timeline_events (novel_id, id, chapter_number, event, timestamp, "
        "timestamp_type) VALUES ";
    json params = json::array();
    for (std::size_t i = start; i < end; ++i) {
      const auto& e = events[i];
      // The placeholder group and the six values pushed below must stay in step with the column
      // list above, in number and in order.
      sql += i == start ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
      for (json value : {json(novel_id.value()), json(e.id), json(e.chapter_number), json(e.event),
                         json(e.timestamp), json(e.timestamp_type)}) {
        params.push_back(std::move(value));
      }
    }
    connection.execute(sql, params);
  }
}

}  // namespace

void SqliteTimelineRepository::save(const domain::TimelineRegistry& registry) {
  db_.with_connection([&](SqliteConnection& connection) {
    // REPLACE drops an existing row of the novel and inserts a fresh one, so columns not named
    // here return to their defaults. `json(?)` makes SQLite reject a header that is not valid
    // JSON.
    connection.execute(
        "INSERT OR REPLACE INTO timeline_registries (novel_id, data) VALUES (?, json(?))",
        json::array(
            {registry.novel_id.value(), header_document(registry.id(), registry.novel_id)}));
    // The old events have to go before the insert: the registry passed in is the whole timeline,
    // and rows left behind would be read back alongside it.
    connection.execute("DELETE FROM timeline_events WHERE novel_id = ?",
                       json::array({registry.novel_id.value()}));
    insert_events(connection, registry.novel_id, registry.events);
  });
  VLOG_DEBUG(sqlite_timeline_repository_log(), "Saved TimelineRegistry for novel {}",
             registry.novel_id.value());
}

void SqliteTimelineRepository::append_events(const domain::NovelId& novel_id,
                                             const std::vector<domain::TimelineEvent>& events) {
  // Returning here also means that an empty append creates no registry row for a book without a
  // timeline.
  if (events.empty()) return;
  // A book without a timeline gets one in the same transaction.
  db_.with_connection([&](SqliteConnection& connection) {
    // A new id is generated on every call but stored only when the row is inserted. On conflict
    // `data` is left alone, so the timeline keeps its first id and only `updated_at` moves.
    connection.execute(
        "INSERT INTO timeline_registries (novel_id, data) VALUES (?, json(?)) "
        "ON CONFLICT(novel_id) DO UPDATE SET updated_at = CURRENT_TIMESTAMP",
        json::array({novel_id.value(), header_document(ids::uuid4(), novel_id)}));
    insert_events(connection, novel_id, events);
  });
  VLOG_DEBUG(sqlite_timeline_repository_log(),
             "Appended {} events to the TimelineRegistry of novel {}", events.size(),
             novel_id.value());
}

std::optional<domain::TimelineRegistry> SqliteTimelineRepository::get_by_novel_id(
    const domain::NovelId& novel_id) {
  const auto row = db_.fetch_one("SELECT data FROM timeline_registries WHERE novel_id = ?",
                                 json::array({novel_id.value()}));
  // The registry row decides whether a timeline exists; the event table is not consulted without
  // it. A registry with no events comes back as an empty timeline, not as nullopt.
  if (!row) return std::nullopt;
  const ordered_json document = ordered_json::parse((*row)["data"].get<std::string>());
  fields::require(document, {"id", "novel_id"});
  std::vector<domain::TimelineEvent> events;
  for (const auto& stored :
       db_.fetch_all("SELECT id, chapter_number, event, timestamp, timestamp_type "
                     "FROM timeline_events WHERE novel_id = ? ORDER BY seq",
                     json::array({novel_id.value()}))) {
    // A column left empty by the move from the whole document is a field
    // that document lacked: the same error as when it was read there.
    ordered_json item = ordered_json::object();
    for (const auto& [key, value] : stored.items()) {
      if (!value.is_null()) item[key] = value;
    }
    fields::require(item, {"id", "chapter_number", "event", "timestamp", "timestamp_type"});
    events.emplace_back(fields::text(item, "id"), fields::integer(item, "chapter_number", 0),
                        fields::text(item, "event"), fields::text(item, "timestamp"),
                        fields::text(item, "timestamp_type"));
  }
  // Both ids are taken from the stored header, not from the argument.
  return domain::TimelineRegistry(fields::text(document, "id"),
                                  domain::NovelId(fields::text(document, "novel_id")),
                                  std::move(events));
}

void SqliteTimelineRepository::delete_(const domain::NovelId& novel_id) {
  // Each table is cleared by its own statement, so the result does not depend on a cascade. For a
  // novel without a timeline both match nothing.
  db_.with_connection([&](SqliteConnection& connection) {
    connection.execute("DELETE FROM timeline_registries WHERE novel_id = ?",
                       json::array({novel_id.value()}));
    connection.execute("DELETE FROM timeline_events WHERE novel_id = ?",
                       json::array({novel_id.value()}));
  });
  VLOG_DEBUG(sqlite_timeline_repository_log(), "Deleted TimelineRegistry for novel {}",
             novel_id.value());
}

}  // namespace vellumor::persistence
