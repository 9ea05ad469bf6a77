/*
 * Stores a novel's bible in SQLite as rows over several tables and rebuilds the domain object from
 * them. A save runs in one immediate transaction: claim the bible row, clear the novel's own
 * lists, sync the characters, then write the lists again. Characters are upserted rather than
 * cleared, because their table also holds columns and rows written by other subsystems. An append
 * takes the same row builders but adds to what is stored. Both whole-bible lookups find a bible
 * row first and then go through assemble, which drops a refused entry with a warning instead of
 * failing the read.
 */
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "common/text/value_text.h"
#include "domain/shared/clock.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/repositories/bible_mapper.h"
#include "infrastructure/persistence/repositories/routed_write.h"
#include "infrastructure/prompts/library/row_values.h"

namespace vellumor::persistence {
namespace {

using domain::bible::Bible;
using domain::bible::Character;
using infrastructure::prompts::parse_json_column;
using infrastructure::prompts::row_text;
using ordered = nlohmann::ordered_json;

// A JSON list column: missing, empty, unreadable or not a list reads as [].
ordered row_json_list(const nlohmann::json& row, const char* column) {
  ordered value = parse_json_column(row, column, ordered::array());
  return value.is_array() ? value : ordered::array();
}

// Keeps the column's JSON type, unlike row_text. A column absent from the row reads the same as a
// stored NULL.
ordered row_value(const nlohmann::json& row, const char* column) {
  auto found = row.find(column);
  return found == row.end() ? ordered(nullptr) : ordered(*found);
}

auto& sqlite_bible_repository_log() {
  // Created on the first call and shared by later ones; C++ makes the initialisation of a local
  // static thread-safe.
  static auto logger = logging::get_logger("persistence.bible_repository");
  return logger;
}

// The bible's own lists; characters live in unified_characters.
constexpr const char* kOwnTables[] = {"bible_style_notes", "bible_timeline_notes",
                                      "bible_locations", "bible_world_settings"};

// The profile columns a bible save owns. The dynamic columns (role,
// faction_id, emotional_arc_json, current_state_summary,
// last_updated_chapter) take their defaults on insert and are never touched
// on update: other subsystems write them.
constexpr const char* kProfileColumns[] = {"name",
                                           "description",
                                           "public_profile",
                                           "hidden_profile",
                                           "reveal_chapter",
                                           "gender",
                                           "age",
                                           "appearance",
                                           "personality",
                                           "background",
                                           "core_motivation",
                                           "inner_lack",
                                           "verbal_tic",
                                           "idle_behavior",
                                           "voice_style",
                                           "sentence_pattern",
                                           "speech_tempo",
                                           "core_belief",
                                           "moral_taboos_json",
                                           "active_wounds_json",
                                           "mental_state",
                                           "mental_state_reason",
                                           "updated_at"};

// Batches of rows per statement stay under SQLite's oldest parameter limit.
constexpr std::size_t kMaxParamsPerStatement = 900;

// One row's group of markers: a count of 3 gives "(?, ?, ?)".
std::string placeholders(std::size_t count) {
  std::string text = "(";
  for (std::size_t index = 0; index < count; ++index) text += index == 0 ? "?" : ", ?";
  return text + ")";
}

// Runs "{head} VALUES (...), (...) {tail}" over `rows` (each a JSON array of
// `columns` values) in as few statements as the parameter limit allows, and
// returns the changed-row total.
std::int64_t insert_rows(SqliteConnection& connection, const std::string& head,
                         const std::string& tail, std::size_t columns,
                         const std::vector<nlohmann::json>& rows) {
  // With the 27 character columns this is 900 / 27 = 33 rows, or 891 parameters, per statement.
  // The floor of 1 keeps the loop below advancing even if one row were wider than the limit.
  // `columns` must not be 0, since it is the divisor.
  const std::size_t per_statement = std::max<std::size_t>(1, kMaxParamsPerStatement / columns);
  const std::string one_row = placeholders(columns);
  std::int64_t changed = 0;
  // 70 character rows go out as batches of 33, 33 and 4. With no rows the loop body never runs, so
  // no statement is sent and the total is 0; callers therefore need no check for an empty list.
  for (std::size_t start = 0; start < rows.size(); start += per_statement) {
    const std::size_t end = std::min(rows.size(), start + per_statement);
    std::string sql = head + " VALUES ";
    nlohmann::json params = nlohmann::json::array();
    for (std::size_t index = start; index < end; ++index) {
      sql += (index == start ? "" : ", ") + one_row;
      // The values are flattened in row order to line up with the markers, so each row must hold
      // exactly `columns` values. One value too few or too many would shift those of the rows
      // after it.
      for (const auto& value : rows[index]) params.push_back(value);
    }
    changed += connection.execute(sql + " " + tail, params).rowcount();
  }
  return changed;
}

// Reads one voice setting as text. A profile that is not an object, a missing key and a falsy
// value all give "", and a truthy value that is not a string is converted to its text form.
std::string voice_value(const ordered& voice, const char* key) {
  if (!voice.is_object() || !voice.contains(key)) return "";
  // The contains check above has to come first: operator[] on a const JSON object requires the key
  // to exist.
  const auto& value = voice[key];
  if (!text::is_truthy(value)) return "";
  return value.is_string() ? value.get<std::string>() : text::str(value);
}

// Builds the 27 values of one unified_characters row. They are matched to columns by position
// alone, so their order must follow the column list in character_upsert_head exactly. The last
// three are created_at, updated_at and the bible_owned flag, set to 1.
nlohmann::json character_row(const Character& character, const std::string& novel_id,
                             const std::string& now) {
  const auto& profile = character.profile;
  std::string voice_style = voice_value(profile.voice_profile, "style");
  // "style" wins and "voice_style" is the fallback. Both land in the voice_style column, which
  // character_map returns as "style", so a profile that came in with "voice_style" is read back
  // under the other key.
  if (voice_style.empty()) voice_style = voice_value(profile.voice_profile, "voice_style");
  ordered wounds = ordered::array();
  for (const auto& wound : profile.active_wounds) wounds.push_back(ordered(wound));
  return nlohmann::json::array(
      {character.character_id().value(),
       novel_id,
       character.name,
       character.description,
       profile.public_profile,
       profile.hidden_profile,
       profile.reveal_chapter ? nlohmann::json(*profile.reveal_chapter) : nlohmann::json(nullptr),
       profile.gender,
       profile.age,
       profile.appearance,
       profile.personality,
       profile.background,
       profile.core_motivation,
       profile.inner_lack,
       profile.verbal_tic,
       profile.idle_behavior,
       voice_style,
       voice_value(profile.voice_profile, "sentence_pattern"),
       voice_value(profile.voice_profile, "speech_tempo"),
       profile.core_belief,
       json_text::dump_unescaped(ordered(profile.moral_taboos)),
       json_text::dump_unescaped(wounds),
       profile.mental_state.empty() ? "NORMAL" : profile.mental_state,
       profile.mental_state_reason,
       now,
       now,
       1});
}

// The column order here is the contract for character_row, and the number of columns for
// kCharacterColumns. A new column has to be added in all three places, and in kProfileColumns too
// if a later save should update it.
std::string character_upsert_head() {
  return "INSERT INTO unified_characters (id, novel_id, name, description, public_profile, "
         "hidden_profile, "
         "reveal_chapter, gender, age, appearance, personality, background, core_motivation, "
         "inner_lack, verbal_tic, "
         "idle_behavior, voice_style, sentence_pattern, speech_tempo, core_belief, "
         "moral_taboos_json, "
         "active_wounds_json, mental_state, mental_state_reason, created_at, updated_at, "
         "bible_owned)";
}

std::string character_upsert_tail() {
  // Keyed by novel: the same id in another book is another character. A row
  // another subsystem registered stays its own (bible_owned is not updated).
  std::string tail = "ON CONFLICT(novel_id, id) DO UPDATE SET ";
  bool first = true;
  // Produces "name = excluded.name, description = excluded.description, ...", where excluded is
  // the row the insert tried to add. created_at is not in the list, so a character keeps its first
  // creation time through later saves.
  for (const char* column : kProfileColumns) {
    tail += std::string(first ? "" : ", ") + column + " = excluded." + column;
    first = false;
  }
  return tail;
}

// Must equal both the columns named in character_upsert_head and the values built by
// character_row, because insert_rows makes this many markers for each row.
constexpr std::size_t kCharacterColumns = 27;

// Inserts the characters' rows (upserted: a save writes the bible's
// characters again) and their relationships.
void insert_characters(SqliteConnection& connection, const std::vector<Character>& characters,
                       const std::string& novel_id, const std::string& now,
                       const std::string& tail) {
  // `tail` decides what an id already stored for the novel means: the upsert tail from
  // write_characters updates that row, while the empty tail from append lets the insert fail.
  // Relationships are inserted plainly in both cases, so a caller that rewrites characters must
  // delete their old relationships first.
  std::vector<nlohmann::json> rows;
  std::vector<nlohmann::json> relationship_rows;
  for (const Character& character : characters) {
    rows.push_back(character_row(character, novel_id, now));
    const std::string& id = character.character_id().value();
    // Counts within one character, so each character's relationships start again at 000000.
    int position = 0;
    for (const auto& entry : character.relationships()) {
      // Zero-padded positions keep the text order of the ids the list order.
      char slot[16];
      // The fourth relationship of character "c1" gets the id "c1-rel-000003-" plus six characters
      // of a fresh uuid. Two books may both have a "c1", and that suffix keeps their relationship
      // ids apart. The buffer has room for the largest int and its terminator.
      std::snprintf(slot, sizeof slot, "%06d", position++);
      const bool is_text = entry.is_string();
      // Reads one key of an object entry as text. A missing key, a null or an entry that is not an
      // object gives "", and other values that are not strings are converted.
      auto field = [&](const char* key) {
        if (!entry.is_object() || !entry.contains(key) || entry[key].is_null())
          return std::string();
        return entry[key].is_string() ? entry[key].get<std::string>() : text::str(entry[key]);
      };
      // A plain text entry is taken as the target's name, with an empty relation and description.
      // It is read back as an object with those three keys, not as the bare text.
      relationship_rows.push_back(nlohmann::json::array(
          {id + "-rel-" + slot + "-" + ids::uuid4_hex().substr(0, 6), novel_id, id,
           is_text ? entry.get<std::string>() : field("target"), is_text ? "" : field("relation"),
           is_text ? "" : field("description")}));
    }
  }
  insert_rows(connection, character_upsert_head(), tail, kCharacterColumns, rows);
  insert_rows(connection,
              "INSERT INTO unified_character_relationships (id, novel_id, character_id, "
              "target_name, relation, "
              "description)",
              "", 6, relationship_rows);
}

void write_characters(SqliteConnection& connection, const Bible& bible, const std::string& novel_id,
                      const std::string& now) {
  // The ids travel as one JSON text that json_each unpacks in SQL, so a statement needs two
  // parameters however many characters there are. For a bible without characters the text is "[]";
  // NOT IN an empty set is true, so all of the novel's bible-owned characters are deleted.
  nlohmann::json kept_ids = nlohmann::json::array();
  for (const Character& character : bible.characters())
    kept_ids.push_back(character.character_id().value());
  // Only characters the bible itself wrote leave with it: other subsystems
  // register characters of their own in the same table.
  connection.execute(
      "DELETE FROM unified_characters WHERE novel_id = ? AND bible_owned = 1 AND "
      "id NOT IN (SELECT value FROM json_each(?))",
      nlohmann::json::array({novel_id, kept_ids.dump()}));
  // The characters that stay get their relationships inserted again under new ids, so the old rows
  // have to go first or each save would add another copy of them.
  connection.execute(
      "DELETE FROM unified_character_relationships WHERE novel_id = ? AND "
      "character_id IN (SELECT value FROM json_each(?))",
      nlohmann::json::array({novel_id, kept_ids.dump()}));
  // If another subsystem registered a character under the same id, the upsert refreshes its
  // profile columns but leaves bible_owned as it was. Should the bible later drop that character,
  // the delete above passes over the row.
  insert_characters(connection, bible.characters(), novel_id, now, character_upsert_tail());
}

// The notes' rows, placed from `position` on.
void insert_timeline_notes(SqliteConnection& connection,
                           const std::vector<domain::bible::TimelineNote>& notes,
                           const std::string& novel_id, std::int64_t position,
                           const std::string& now) {
  std::vector<nlohmann::json> rows;
  for (const auto& note : notes) {
    // The position becomes sort_order, which assemble sorts by: from 5, three notes get 5, 6 and
    // 7. Position and list order thus survive a round trip whatever the note ids are.
    rows.push_back(nlohmann::json::array({note.id(), novel_id, note.event(), note.time_point(),
                                          note.description(), position++, now, now}));
  }
  insert_rows(
      connection,
      "INSERT INTO bible_timeline_notes (id, novel_id, event, time_point, description, sort_order, "
      "created_at, updated_at)",
      "", 8, rows);
}

// Upserts the bible's own row, refusing an id another book's bible holds.
void write_bible_row(SqliteConnection& connection, const std::string& bible_id,
                     const std::string& novel_id, const std::string& now) {
  // A bible id is the key of one book's bible: a save under an id that
  // another book's bible holds would move that bible here.
  const auto owner =
      connection
          .execute("SELECT novel_id FROM bibles WHERE id = ?", nlohmann::json::array({bible_id}))
          .fetchone();
  // No owner means the id is free, and the same novel means a repeated save; only a different
  // novel is refused. Callers must already hold the write lock, so that no other writer can take
  // the id between this check and the insert.
  if (owner && row_text(*owner, "novel_id") != novel_id) {
    throw domain::IdTakenError("Bible 编号“" + bible_id +
                               "”已属于另一本书，请换一个编号或不填编号后再创建");
  }
  // On a repeated save only updated_at changes. created_at has to stay, because the lookups by
  // novel sort on it to choose the bible row.
  connection.execute(
      "INSERT INTO bibles (id, novel_id, schema_version, extensions, created_at, updated_at) "
      "VALUES (?, ?, 1, '{}', ?, ?) ON CONFLICT(id) DO UPDATE SET updated_at = excluded.updated_at",
      nlohmann::json::array({bible_id, novel_id, now, now}));
}

// Inserts the four lists with no conflict clause, so it relies on delete_novel_rows having cleared
// the novel's rows earlier in the same transaction.
void write_own_lists(SqliteConnection& connection, const Bible& bible, const std::string& novel_id,
                     const std::string& now) {
  std::vector<nlohmann::json> rows;
  for (const auto& setting : bible.world_settings()) {
    rows.push_back(
        nlohmann::json::array({setting.id(), novel_id, setting.name(), setting.description(),
                               setting.setting_type(), now, now}));
  }
  insert_rows(connection,
              "INSERT INTO bible_world_settings (id, novel_id, name, description, setting_type, "
              "created_at, "
              "updated_at)",
              "", 7, rows);

  // The vector is reused for each table and must be emptied, or the previous table's rows, with a
  // different number of values, would go into the next insert.
  rows.clear();
  // An empty type is stored as "other", and a location without a parent stores NULL rather than an
  // empty text.
  for (const auto& location : bible.locations()) {
    rows.push_back(nlohmann::json::array(
        {location.id(), novel_id, location.name(), location.description(),
         location.location_type().empty() ? "other" : location.location_type(),
         location.parent_id() ? nlohmann::json(*location.parent_id()) : nlohmann::json(nullptr),
         now, now}));
  }
  insert_rows(
      connection,
      "INSERT INTO bible_locations (id, novel_id, name, description, location_type, parent_id, "
      "created_at, updated_at)",
      "", 8, rows);

  // Numbering restarts at 0 because a save writes the whole list; append continues from the
  // highest stored position instead.
  insert_timeline_notes(connection, bible.timeline_notes(), novel_id, 0, now);

  rows.clear();
  for (const auto& note : bible.style_notes()) {
    rows.push_back(
        nlohmann::json::array({note.id(), novel_id, note.category(), note.content(), now, now}));
  }
  insert_rows(
      connection,
      "INSERT INTO bible_style_notes (id, novel_id, category, content, created_at, updated_at)", "",
      6, rows);
}

// Clears the novel's rows from the four list tables. unified_characters is left out on purpose of
// the caller: deleting a character row during a save would lose the dynamic columns that the
// upsert preserves.
void delete_novel_rows(SqliteConnection& connection, const std::string& novel_id) {
  for (const char* table : kOwnTables) {
    // A table name cannot be a bound parameter in SQL, so it is joined in from the fixed list
    // above, while the novel id is bound.
    connection.execute(std::string("DELETE FROM ") + table + " WHERE novel_id = ?",
                       nlohmann::json::array({novel_id}));
  }
}

// ---------------------------------------------------------------- reading

ordered character_map(const nlohmann::json& row, const std::vector<ordered>& relationships) {
  // Only settings with text become keys, so a character with no stored voice gets an empty object
  // rather than three empty strings.
  ordered voice = ordered::object();
  for (const auto& [key, column] :
       {std::pair{"style", "voice_style"}, std::pair{"sentence_pattern", "sentence_pattern"},
        std::pair{"speech_tempo", "speech_tempo"}}) {
    const std::string value = row_text(row, column);
    if (!value.empty()) voice[key] = value;
  }
  const std::string mental_state = row_text(row, "mental_state");
  // Makes the dictionary form that BibleMapper::character_from_dict takes. An empty mental state
  // reads as "NORMAL", the same default that character_row writes.
  ordered map{{"id", row_text(row, "id")},
              {"name", row_text(row, "name")},
              {"description", row_text(row, "description")},
              {"relationships", relationships},
              {"mental_state", mental_state.empty() ? "NORMAL" : mental_state},
              {"reveal_chapter", row_value(row, "reveal_chapter")},
              {"moral_taboos", row_json_list(row, "moral_taboos_json")},
              {"active_wounds", row_json_list(row, "active_wounds_json")},
              {"voice_profile", voice}};
  // For these columns the dictionary key and the column name are the same, so a further plain text
  // field needs its name here and in the SELECT in assemble.
  for (const char* column : {"gender", "age", "appearance", "personality", "background",
                             "core_motivation", "inner_lack", "mental_state_reason", "verbal_tic",
                             "idle_behavior", "public_profile", "hidden_profile", "core_belief"}) {
    map[column] = row_text(row, column);
  }
  return map;
}

// Builds one entry from its row; a row the entity refuses is skipped with a
// warning, so one bad row never hides the rest of the bible.
template <class Build>
void read_entry(const std::string& bible_id, const char* kind, const nlohmann::json& row,
                Build build) {
  try {
    build();
  } catch (const std::exception& error) {
    VLOG_WARN(sqlite_bible_repository_log(), "Bible {} skipped invalid {} row {}: {}", bible_id,
              kind, row_text(row, "id"), error.what());
  }
}

}  // namespace

SqliteBibleRepository::SqliteBibleRepository(DatabaseConnection& db) : db_(db) {}

// Replaces what is stored for the novel with this bible. One timestamp is taken up front, so the
// rows written by a save share the same time.
void SqliteBibleRepository::save(const Bible& bible) {
  const std::string novel_id = bible.novel_id().value();
  const std::string now = domain::utcnow_iso();
  SqliteConnection& connection = db_.get_connection();
  // Immediate: the write lock is held from the start, so the deletions and
  // inserts see no concurrent writer between them.
  Transaction transaction(connection, Transaction::Mode::kImmediate);
  // Goes first so that an id held by another book throws before any of this novel's rows are
  // deleted.
  write_bible_row(connection, bible.id(), novel_id, now);
  delete_novel_rows(connection, novel_id);
  write_characters(connection, bible, novel_id, now);
  write_own_lists(connection, bible, novel_id, now);
  // An exception in any step above leaves the function before this line, so a partly written bible
  // is never committed.
  transaction.commit();
}

std::vector<std::string> SqliteBibleRepository::character_names(const domain::NovelId& novel_id) {
  // The name index covers the read: no character row is visited.
  std::vector<std::string> names;
  // Reads all of the novel's characters, including those other subsystems registered. The query
  // has no ORDER BY, so callers must not rely on the order of the names.
  db_.get_connection().for_each_row("SELECT name FROM unified_characters WHERE novel_id = ?",
                                    nlohmann::json::array({novel_id.value()}),
                                    [&](const RowView& row) {
                                      // A name stored as NULL or as another non-text kind is left
                                      // out of the result.
                                      if (row.kind(0) == RowView::Kind::kText)
                                        names.emplace_back(row.text(0));
                                    });
  return names;
}

bool SqliteBibleRepository::has_timeline_note(const domain::NovelId& novel_id,
                                              std::string_view time_point, std::string_view event) {
  // Both the time point and the event must match; the same event at another time counts as a
  // different note.
  return db_
      .fetch_one(
          "SELECT 1 FROM bible_timeline_notes WHERE novel_id = ? AND time_point = ? AND event = ? "
          "LIMIT 1",
          nlohmann::json::array({novel_id.value(), std::string(time_point), std::string(event)}))
      .has_value();
}

void SqliteBibleRepository::append(const domain::NovelId& novel_id,
                                   const std::vector<Character>& characters,
                                   const std::vector<domain::bible::TimelineNote>& notes) {
  // Nothing to add means no transaction, no new bible row and no change to updated_at.
  if (characters.empty() && notes.empty()) return;
  const std::string now = domain::utcnow_iso();
  SqliteConnection& connection = db_.get_connection();
  Transaction transaction(connection, Transaction::Mode::kImmediate);
  // Uses the same ordering as get_by_novel_id, so the addition is recorded on the bible that a
  // read by novel returns.
  const auto bible =
      connection
          .execute("SELECT id FROM bibles WHERE novel_id = ? ORDER BY created_at, id LIMIT 1",
                   nlohmann::json::array({novel_id.value()}))
          .fetchone();
  // A novel without a bible gets one here, under the id derived from the novel id. For an existing
  // bible this only refreshes updated_at.
  write_bible_row(
      connection,
      bible ? row_text(*bible, "id") : domain::bible::bible_id_for_novel(novel_id.value()),
      novel_id.value(), now);
  // Plain inserts: an id the book already holds fails the whole append.
  insert_characters(connection, characters, novel_id.value(), now, "");
  if (!notes.empty()) {
    // After the last note, where a save of the whole bible places them.
    const auto last =
        connection
            .execute(
                "SELECT COALESCE(MAX(sort_order), -1) + 1 AS next FROM bible_timeline_notes "
                "WHERE novel_id = ?",
                nlohmann::json::array({novel_id.value()}))
            .fetchone();
    insert_timeline_notes(connection, notes, novel_id.value(),
                          last ? (*last)["next"].get<std::int64_t>() : 0, now);
  }
  transaction.commit();
}

std::optional<Bible> SqliteBibleRepository::get_by_id(std::string_view bible_id) {
  auto row = db_.fetch_one("SELECT id, novel_id FROM bibles WHERE id = ?",
                           nlohmann::json::array({std::string(bible_id)}));
  if (!row) return std::nullopt;
  return assemble(row_text(*row, "id"), row_text(*row, "novel_id"));
}

std::optional<Bible> SqliteBibleRepository::get_by_novel_id(const domain::NovelId& novel_id) {
  // Should a novel have several bible rows, the oldest is chosen, with the id breaking ties, so
  // repeated reads agree on the same one.
  auto row = db_.fetch_one(
      "SELECT id, novel_id FROM bibles WHERE novel_id = ? ORDER BY created_at, id LIMIT 1",
      nlohmann::json::array({novel_id.value()}));
  if (!row) return std::nullopt;
  return assemble(row_text(*row, "id"), row_text(*row, "novel_id"));
}

// Rebuilds a bible from its tables. Only a bible id or novel id that the entities refuse gives
// nullopt; a bible with no rows in the other tables comes back empty.
std::optional<Bible> SqliteBibleRepository::assemble(const std::string& bible_id,
                                                     const std::string& novel_id) {
  using domain::bible::WorldSetting;
  std::optional<Bible> bible;
  try {
    bible.emplace(bible_id, domain::NovelId(novel_id));
  } catch (const std::invalid_argument& error) {
    VLOG_WARN(sqlite_bible_repository_log(), "Bible {} invalid: {}", bible_id, error.what());
    return std::nullopt;
  }
  const nlohmann::json novel = nlohmann::json::array({novel_id});

  // Loads all of the novel's relationships in one query and groups them by character, instead of
  // querying once per character. Rowid order follows the order of insertion, which is the order of
  // the original list.
  std::map<std::string, std::vector<ordered>> relationships;
  for (const nlohmann::json& row :
       db_.fetch_all("SELECT r.character_id, r.target_name, r.relation, r.description FROM "
                     "unified_character_relationships r "
                     "WHERE r.novel_id = ? ORDER BY r.rowid",
                     novel)) {
    relationships[row_text(row, "character_id")].push_back(
        ordered{{"target", row_text(row, "target_name")},
                {"relation", row_text(row, "relation")},
                {"description", row_text(row, "description")}});
  }
  for (const nlohmann::json& row :
       db_.fetch_all("SELECT id, name, description, public_profile, hidden_profile, "
                     "reveal_chapter, gender, age, appearance, "
                     "personality, background, core_motivation, inner_lack, verbal_tic, "
                     "idle_behavior, voice_style, "
                     "sentence_pattern, speech_tempo, core_belief, moral_taboos_json, "
                     "active_wounds_json, mental_state, "
                     "mental_state_reason FROM unified_characters WHERE novel_id = ? ORDER BY id",
                     novel)) {
    // operator[] adds an empty list for a character that has no relationships, so the dictionary
    // always carries a list.
    ordered map = character_map(row, relationships[row_text(row, "id")]);
    // The type check guards the conversion: get<int>() on a null would throw, and out here that
    // would end the whole read. A stored 0 becomes null in memory, which keeps the character; the
    // row itself is not changed.
    if (map["reveal_chapter"].is_number_integer() && map["reveal_chapter"].get<int>() < 1) {
      VLOG_WARN(sqlite_bible_repository_log(),
                "Bible {} character {}: reveal_chapter {} below 1 read as none", bible_id,
                row_text(row, "id"), map["reveal_chapter"].dump());
      map["reveal_chapter"] = nullptr;
    }
    read_entry(bible_id, "character", row,
               [&] { bible->add_character(BibleMapper::character_from_dict(map)); });
  }
  for (const nlohmann::json& row :
       db_.fetch_all("SELECT * FROM bible_world_settings WHERE novel_id = ? ORDER BY id", novel)) {
    std::string type = row_text(row, "setting_type");
    // The type is replaced before the entity is built, and only in memory; the stored row keeps
    // its old value.
    if (!WorldSetting::is_valid_type(type)) {
      // Older saves wrote "other" for a missing type; keep the setting as a rule.
      VLOG_WARN(sqlite_bible_repository_log(),
                "Bible {} world setting {}: type '{}' read as 'rule'", bible_id,
                row_text(row, "id"), type);
      type = "rule";
    }
    read_entry(bible_id, "world setting", row, [&] {
      bible->add_world_setting(WorldSetting(row_text(row, "id"), row_text(row, "name"),
                                            row_text(row, "description"), type));
    });
  }
  for (const nlohmann::json& row :
       db_.fetch_all("SELECT * FROM bible_locations WHERE novel_id = ? ORDER BY id", novel)) {
    read_entry(bible_id, "location", row, [&] {
      ordered map{{"id", row_text(row, "id")},
                  {"name", row_text(row, "name")},
                  {"description", row_text(row, "description")},
                  {"location_type", row_text(row, "location_type", "other")}};
      // The key is left out when there is no parent, so the mapper never receives an empty parent
      // id.
      if (!row_text(row, "parent_id").empty()) map["parent_id"] = row_text(row, "parent_id");
      bible->add_location(BibleMapper::location_from_dict(map));
    });
  }
  // sort_order carries the order of the list; the id only settles rows that share a position.
  for (const nlohmann::json& row : db_.fetch_all(
           "SELECT * FROM bible_timeline_notes WHERE novel_id = ? ORDER BY sort_order, id",
           novel)) {
    read_entry(bible_id, "timeline note", row, [&] {
      bible->add_timeline_note(
          domain::bible::TimelineNote(row_text(row, "id"), row_text(row, "event"),
                                      row_text(row, "time_point"), row_text(row, "description")));
    });
  }
  for (const nlohmann::json& row :
       db_.fetch_all("SELECT * FROM bible_style_notes WHERE novel_id = ? ORDER BY id", novel)) {
    read_entry(bible_id, "style note", row, [&] {
      bible->add_style_note(domain::bible::StyleNote(row_text(row, "id"), row_text(row, "category"),
                                                     row_text(row, "content")));
    });
  }
  return bible;
}

void SqliteBibleRepository::delete_(std::string_view bible_id) {
  auto row = db_.fetch_one("SELECT novel_id FROM bibles WHERE id = ?",
                           nlohmann::json::array({std::string(bible_id)}));
  // Deleting an unknown id is a silent no-op, so a second delete does no harm.
  if (!row) return;
  // The list tables are keyed by novel and not by bible, so the novel id has to be read before the
  // bible row is gone.
  const std::string novel_id = row_text(*row, "novel_id");
  SqliteConnection& connection = db_.get_connection();
  Transaction transaction(connection, Transaction::Mode::kImmediate);
  delete_novel_rows(connection, novel_id);
  connection.execute("DELETE FROM unified_characters WHERE novel_id = ?",
                     nlohmann::json::array({novel_id}));
  connection.execute("DELETE FROM bibles WHERE id = ?",
                     nlohmann::json::array({std::string(bible_id)}));
  transaction.commit();
}

bool SqliteBibleRepository::exists(std::string_view bible_id) {
  return db_
      .fetch_one("SELECT 1 FROM bibles WHERE id = ? LIMIT 1",
                 nlohmann::json::array({std::string(bible_id)}))
      .has_value();
}

bool SqliteBibleRepository::exists_for_novel(std::string_view novel_id) {
  return db_
      .fetch_one("SELECT 1 FROM bibles WHERE novel_id = ? LIMIT 1",
                 nlohmann::json::array({std::string(novel_id)}))
      .has_value();
}

std::set<std::string> SqliteBibleRepository::novels_with_bible() {
  std::set<std::string> found;
  // Reads only the bibles table, so a novel that has characters but no bible row is not reported.
  db_.get_connection().for_each_row("SELECT DISTINCT novel_id FROM bibles", nlohmann::json::array(),
                                    [&](const RowView& row) {
                                      if (row.kind(0) == RowView::Kind::kText)
                                        found.emplace(row.text(0));
                                    });
  return found;
}

// Sets three profile columns of one character without loading or saving the bible. A save of the
// bible writes the same columns, so a bible loaded before this call and saved after it puts its
// older values back.
void SqliteBibleRepository::update_character_anchors(const std::string& novel_id,
                                                     const std::string& character_id,
                                                     const std::string& mental_state,
                                                     const std::string& verbal_tic,
                                                     const std::string& idle_behavior) {
  // An UPDATE that matches no row succeeds without an error, so a missing character has to be
  // looked for first to be reported.
  if (!db_.fetch_one("SELECT 1 FROM unified_characters WHERE novel_id = ? AND id = ?",
                     nlohmann::json::array({novel_id, character_id}))) {
    throw domain::EntityNotFoundError("Character", novel_id + "/" + character_id);
  }
  routed_write(db_,
               "UPDATE unified_characters SET mental_state = ?, verbal_tic = ?, idle_behavior = ?, "
               "updated_at = ? "
               "WHERE novel_id = ? AND id = ?",
               nlohmann::json::array({mental_state, verbal_tic, idle_behavior, domain::utcnow_iso(),
                                      novel_id, character_id}));
}

}  // namespace vellumor::persistence
