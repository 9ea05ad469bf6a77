/*
 * Keeps story props, the events that happen to them and per-chapter snapshots of their state, with
 * one repository class for each. The row mappers and parameter builders at the top are shared by
 * the methods below: a parameter builder's order must match the marks of its SQL text, and the
 * mappers read columns by name. Single writes go through routed_write, while a prop and its event
 * can be stored together in one transaction. Props and snapshots are updated in place when saved
 * again, whereas an event already stored is left as it is.
 */
#include "infrastructure/persistence/repositories/sqlite_prop_repositories.h"

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "domain/shared/clock.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/json_columns.h"
#include "infrastructure/persistence/repositories/routed_write.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;
namespace col = json_columns;

// An absent value becomes JSON null, which keeps "no holder" distinct from an empty id.
json optional_text(const std::optional<std::string>& value) {
  return value ? json(*value) : json();
}

// A column missing from the row and a NULL one both give nullopt. The test comes first because
// col::text returns a plain string and could not express absence.
std::optional<std::string> optional_text_of(const Row& row, const char* column) {
  const auto found = row.find(column);
  if (found == row.end() || found->is_null()) return std::nullopt;
  return col::text(row, column);
}

// The third argument of col::text is the fallback, so a prop without a stored state loads as
// DORMANT. That agrees with list_active, where a NULL state fails the NOT IN test just as
// 'DORMANT' does.
domain::Prop prop_of(const Row& row) {
  domain::Prop prop(domain::PropId(col::text(row, "id")), col::text(row, "novel_id"),
                    col::text(row, "name"));
  prop.description = col::text(row, "description");
  prop.aliases = col::text_list(row, "aliases_json");
  prop.category = domain::prop_category_from_text(col::text(row, "prop_category", "OTHER"));
  prop.lifecycle_state =
      domain::lifecycle_state_from_text(col::text(row, "lifecycle_state", "DORMANT"));
  prop.introduced_chapter = col::optional_integer(row, "introduced_chapter");
  prop.resolved_chapter = col::optional_integer(row, "resolved_chapter");
  prop.holder_character_id = optional_text_of(row, "holder_character_id");
  prop.attributes = json(col::object(row, "attributes_json"));
  prop.created_at = col::text(row, "created_at");
  prop.updated_at = col::text(row, "updated_at");
  return prop;
}

// The initializers must stay in the order in which PropEvent declares its fields, or this does not
// compile. An event without a chapter reads as chapter 0 and one without a source as MANUAL.
domain::PropEvent event_of(const Row& row) {
  return domain::PropEvent{
      .id = col::text(row, "id"),
      .prop_id = col::text(row, "prop_id"),
      .novel_id = col::text(row, "novel_id"),
      .chapter_number = col::integer(row, "chapter_number", 0),
      .event_type = domain::prop_event_type_from_text(col::text(row, "event_type")),
      .source = domain::prop_event_source_from_text(col::text(row, "source", "MANUAL")),
      .description = col::text(row, "description"),
      .actor_character_id = optional_text_of(row, "actor_character_id"),
      .from_holder_id = optional_text_of(row, "from_holder_id"),
      .to_holder_id = optional_text_of(row, "to_holder_id"),
      .created_at = col::text(row, "created_at"),
  };
}

}  // namespace

namespace {

// `novel_id` and `created_at` are absent from the update list, so saving an existing prop neither
// moves it to another novel nor changes its creation time. A new column must be added to the
// column list, the marks, the update list and prop_params together.
constexpr std::string_view kUpsertProp =
    "INSERT INTO unified_props (id, novel_id, name, description, aliases_json, prop_category, "
    "lifecycle_state, introduced_chapter, resolved_chapter, holder_character_id, attributes_json, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO "
    "UPDATE SET "
    "name = excluded.name, description = excluded.description, aliases_json = "
    "excluded.aliases_json, "
    "prop_category = excluded.prop_category, lifecycle_state = excluded.lifecycle_state, "
    "introduced_chapter = excluded.introduced_chapter, resolved_chapter = "
    "excluded.resolved_chapter, "
    "holder_character_id = excluded.holder_character_id, attributes_json = "
    "excluded.attributes_json, "
    "updated_at = excluded.updated_at";

// Thirteen values in the column order of kUpsertProp. The last is the current time, so
// `p.updated_at` is ignored; `p.created_at` matters only when the row is new.
json prop_params(const domain::Prop& p) {
  return json::array({p.id.value(), p.novel_id, p.name, p.description,
                      col::text_list_json(p.aliases), std::string(domain::to_text(p.category)),
                      std::string(domain::to_text(p.lifecycle_state)),
                      col::nullable(p.introduced_chapter), col::nullable(p.resolved_chapter),
                      optional_text(p.holder_character_id), json_text::dump_unescaped(p.attributes),
                      p.created_at, domain::utcnow_iso()});
}

// With OR IGNORE an event that breaks a uniqueness rule is skipped without an error and the stored
// one stays. SQLite treats NOT NULL and CHECK violations the same way, but a foreign key violation
// still fails the statement.
constexpr std::string_view kInsertEvent =
    "INSERT OR IGNORE INTO prop_events (id, novel_id, prop_id, chapter_number, event_type, "
    "actor_character_id, from_holder_id, to_holder_id, description, source, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Follows the column order of kInsertEvent, which differs from the field order in event_of. An
// empty `created_at` is filled with the current time because the event lists sort by it; a given
// one is kept.
json event_params(const domain::PropEvent& e) {
  return json::array(
      {e.id, e.novel_id, e.prop_id, e.chapter_number, std::string(domain::to_text(e.event_type)),
       optional_text(e.actor_character_id), optional_text(e.from_holder_id),
       optional_text(e.to_holder_id), e.description, std::string(domain::to_text(e.source)),
       e.created_at.empty() ? domain::utcnow_iso() : e.created_at});
}

}  // namespace

SqliteUnifiedPropRepository::SqliteUnifiedPropRepository(DatabaseConnection& db) : db_(db) {}

std::optional<domain::Prop> SqliteUnifiedPropRepository::get(const domain::PropId& id) {
  const auto row =
      db_.fetch_one("SELECT * FROM unified_props WHERE id = ?", json::array({id.value()}));
  if (!row) return std::nullopt;
  return prop_of(*row);
}

std::vector<domain::Prop> SqliteUnifiedPropRepository::list_by_novel(std::string_view novel_id) {
  return col::read_all(db_, "SELECT * FROM unified_props WHERE novel_id = ? ORDER BY created_at",
                       json::array({novel_id}), &prop_of);
}

// A prop introduced in chapter 3 and resolved in chapter 7 is listed for chapters 3 to 6, and a
// NULL bound leaves that side open. The state tested is the one stored now, not the one at
// `chapter`: once marked RESOLVED, the prop is no longer listed for chapter 5 either. Numbered
// marks let ?2 serve both comparisons with a single bound value.
std::vector<domain::Prop> SqliteUnifiedPropRepository::list_active(std::string_view novel_id,
                                                                   int chapter) {
  return col::read_all(
      db_,
      "SELECT * FROM unified_props WHERE novel_id = ?1 AND lifecycle_state NOT IN ('DORMANT', "
      "'RESOLVED') AND (introduced_chapter IS NULL OR introduced_chapter <= ?2) "
      "AND (resolved_chapter IS NULL OR resolved_chapter > ?2) ORDER BY name",
      json::array({novel_id, chapter}), &prop_of);
}

void SqliteUnifiedPropRepository::save(const domain::Prop& p) {
  routed_write(db_, kUpsertProp, prop_params(p));
}

// Both statements share one transaction, so a failing event insert does not leave the prop changed
// without its event. The prop goes first, so a new prop's row exists before an event refers to it.
// An event whose id is already stored is skipped while the prop is still updated. That
// `event.prop_id` names `prop` is up to the caller.
void SqliteUnifiedPropRepository::save_with_event(const domain::Prop& prop,
                                                  const domain::PropEvent& event) {
  db_.transaction_and_wait([&](StatementExecutor& tx) {
    tx.execute(kUpsertProp, prop_params(prop));
    tx.execute(kInsertEvent, event_params(event));
  });
}

// The statement names only `unified_props`; what becomes of the prop's events and snapshots
// depends on the keys of those tables.
void SqliteUnifiedPropRepository::delete_(const domain::PropId& id) {
  routed_write(db_, "DELETE FROM unified_props WHERE id = ?", json::array({id.value()}));
}

SqlitePropEventRepository::SqlitePropEventRepository(DatabaseConnection& db) : db_(db) {}

// Cannot edit a stored event, since kInsertEvent ignores a repeated id; changing one takes
// delete_() followed by a new save.
void SqlitePropEventRepository::save(const domain::PropEvent& e) {
  routed_write(db_, kInsertEvent, event_params(e));
}

// Sorting by chapter first puts an event recorded late for an early chapter at its place in the
// story; `created_at` only orders events within a chapter. The bound values are in the order of
// the SQL, the reverse of the arguments.
std::vector<domain::PropEvent> SqlitePropEventRepository::list_for_prop(std::string_view novel_id,
                                                                        std::string_view prop_id) {
  return col::read_all(db_,
                       "SELECT * FROM prop_events WHERE prop_id = ? AND novel_id = ? ORDER BY "
                       "chapter_number, created_at",
                       json::array({prop_id, novel_id}), &event_of);
}

std::vector<domain::PropEvent> SqlitePropEventRepository::list_for_chapter(
    std::string_view novel_id, int chapter) {
  return col::read_all(
      db_,
      "SELECT * FROM prop_events WHERE novel_id = ? AND chapter_number = ? ORDER BY created_at",
      json::array({novel_id, chapter}), &event_of);
}

// Removes only the event row: the holder and state stored with the prop are not rolled back.
void SqlitePropEventRepository::delete_(std::string_view event_id) {
  routed_write(db_, "DELETE FROM prop_events WHERE id = ?", json::array({event_id}));
}

SqlitePropSnapshotRepository::SqlitePropSnapshotRepository(DatabaseConnection& db) : db_(db) {}

// One row per prop and chapter: a second snapshot of the same chapter replaces the holder, state,
// attributes and capture time of the first. The conflict clause needs a unique index or key on
// exactly (prop_id, chapter_number), without which SQLite rejects the statement. `lifecycle_state`
// is stored as given, with no check against the known states.
void SqlitePropSnapshotRepository::save_snapshot(std::string_view prop_id, int chapter,
                                                 const std::optional<std::string>& holder_id,
                                                 std::string_view lifecycle_state,
                                                 const json& attributes) {
  routed_write(db_,
               "INSERT INTO prop_chapter_snapshots (prop_id, chapter_number, holder_character_id, "
               "lifecycle_state, "
               "attributes_snapshot_json, captured_at) VALUES (?, ?, ?, ?, ?, ?) "
               "ON CONFLICT(prop_id, chapter_number) DO UPDATE SET holder_character_id = "
               "excluded.holder_character_id, "
               "lifecycle_state = excluded.lifecycle_state, attributes_snapshot_json = "
               "excluded.attributes_snapshot_json, captured_at = excluded.captured_at",
               json::array({prop_id, chapter, optional_text(holder_id), lifecycle_state,
                            json_text::dump_unescaped(attributes), domain::utcnow_iso()}));
}

// Matches the exact chapter: with snapshots for 2 and 5, asking for 4 gives nullopt, not the one
// for 2. Most values are passed on as stored, so a prop without a holder shows null; only the
// attributes are parsed from their JSON text, and they appear under the shorter key
// "attributes_snapshot".
std::optional<json> SqlitePropSnapshotRepository::get_snapshot(std::string_view prop_id,
                                                               int chapter) {
  const auto row =
      db_.fetch_one("SELECT * FROM prop_chapter_snapshots WHERE prop_id = ? AND chapter_number = ?",
                    json::array({prop_id, chapter}));
  if (!row) return std::nullopt;
  return json{{"prop_id", (*row)["prop_id"]},
              {"chapter_number", (*row)["chapter_number"]},
              {"holder_character_id", (*row)["holder_character_id"]},
              {"lifecycle_state", (*row)["lifecycle_state"]},
              {"attributes_snapshot", json(col::object(*row, "attributes_snapshot_json"))},
              {"captured_at", (*row)["captured_at"]}};
}

}  // namespace vellumor::persistence
