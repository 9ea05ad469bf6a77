/*
 * Stores and loads the characters of novels as rows of `unified_characters`. Reads query the
 * connection directly and turn each row into a Character through one shared mapping, while saves
 * and deletes are handed to `routed_write`. Lists inside a character travel as JSON text in
 * columns of their own, so loading a row can fail on malformed text. A fetch of one character lets
 * that failure reach the caller, whereas listing a novel logs it and moves on to the next row.
 */
#include "infrastructure/persistence/repositories/sqlite_unified_character_repository.h"

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "domain/shared/clock.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/routed_write.h"
#include "infrastructure/prompts/library/row_values.h"

namespace vellumor::persistence {
namespace {

using domain::unified::Character;
using infrastructure::prompts::row_int;
using infrastructure::prompts::row_optional_text;
using infrastructure::prompts::row_text;
using ordered = nlohmann::ordered_json;

// The static local is created on the first call and then shared, so no logger is requested during
// static initialization, before logging may be set up.
auto& unified_character_repository_log() {
  static auto logger = logging::get_logger("persistence.unified_character_repository");
  return logger;
}

// An upsert keyed on (novel_id, id), so the same id in two novels makes two rows; SQLite needs a
// unique index or primary key on exactly that pair for the conflict clause. The update part leaves
// out `created_at`, so a row keeps the value from its first insert. The 31 columns, the 31
// placeholders and the parameter array in `save` match by position alone: a new column must be
// added at the same place in all three, and in the update list too if later saves should change
// it.
constexpr char kSaveCharacterSql[] =
    "INSERT INTO unified_characters (id, novel_id, name, description, gender, age, appearance, "
    "personality, "
    "background, core_motivation, inner_lack, public_profile, hidden_profile, reveal_chapter, "
    "role, faction_id, "
    "verbal_tic, idle_behavior, voice_style, sentence_pattern, speech_tempo, core_belief, "
    "moral_taboos_json, "
    "active_wounds_json, mental_state, mental_state_reason, emotional_arc_json, "
    "current_state_summary, "
    "last_updated_chapter, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?) "
    "ON CONFLICT(novel_id, id) DO UPDATE SET name = excluded.name, description = "
    "excluded.description, "
    "gender = excluded.gender, age = excluded.age, appearance = excluded.appearance, "
    "personality = excluded.personality, background = excluded.background, "
    "core_motivation = excluded.core_motivation, inner_lack = excluded.inner_lack, "
    "public_profile = excluded.public_profile, hidden_profile = excluded.hidden_profile, "
    "reveal_chapter = excluded.reveal_chapter, role = excluded.role, faction_id = "
    "excluded.faction_id, "
    "verbal_tic = excluded.verbal_tic, idle_behavior = excluded.idle_behavior, voice_style = "
    "excluded.voice_style, "
    "sentence_pattern = excluded.sentence_pattern, speech_tempo = excluded.speech_tempo, "
    "core_belief = excluded.core_belief, moral_taboos_json = excluded.moral_taboos_json, "
    "active_wounds_json = excluded.active_wounds_json, mental_state = excluded.mental_state, "
    "mental_state_reason = excluded.mental_state_reason, emotional_arc_json = "
    "excluded.emotional_arc_json, "
    "current_state_summary = excluded.current_state_summary, last_updated_chapter = "
    "excluded.last_updated_chapter, "
    "updated_at = excluded.updated_at";

// A JSON column: null or empty text reads as []; other text must be JSON.
ordered json_list_column(const nlohmann::json& row, const char* column) {
  // Malformed text makes `parse` throw, and nothing here catches it. The parsed value isn't
  // checked to be an array, so callers get whatever JSON the column holds.
  const std::string text = row_text(row, column);
  if (text.empty()) return ordered::array();
  return ordered::parse(text);
}

// Maps a full row, so the queries feeding it select every column. An exception from a JSON column
// leaves the function before any character is returned, so callers never see one half filled.
Character from_row(const nlohmann::json& row) {
  Character character(domain::CharacterId(row_text(row, "id")), row_text(row, "novel_id"),
                      row_text(row, "name"));
  character.description = row_text(row, "description");
  character.gender = row_text(row, "gender");
  character.age = row_text(row, "age");
  character.appearance = row_text(row, "appearance");
  character.personality = row_text(row, "personality");
  character.background = row_text(row, "background");
  character.core_motivation = row_text(row, "core_motivation");
  character.inner_lack = row_text(row, "inner_lack");
  character.public_profile = row_text(row, "public_profile");
  character.hidden_profile = row_text(row, "hidden_profile");
  // The optional read only tests whether a value is present. Without it, a character with no
  // reveal chapter would load as chapter 0 instead of unset.
  if (auto reveal = row_optional_text(row, "reveal_chapter")) {
    character.reveal_chapter = static_cast<int>(row_int(row, "reveal_chapter", 0));
  }
  character.role = row_text(row, "role");
  character.faction_id = row_optional_text(row, "faction_id");
  character.verbal_tic = row_text(row, "verbal_tic");
  character.idle_behavior = row_text(row, "idle_behavior");
  character.voice_style = row_text(row, "voice_style");
  character.sentence_pattern = row_text(row, "sentence_pattern");
  character.speech_tempo = row_text(row, "speech_tempo");
  character.core_belief = row_text(row, "core_belief");
  // Entries that aren't strings are kept as their JSON text: `["lying", 7]` loads as "lying" and
  // "7", and the next save writes both as strings.
  for (const auto& taboo : json_list_column(row, "moral_taboos_json")) {
    character.moral_taboos.push_back(taboo.is_string() ? taboo.get<std::string>() : taboo.dump());
  }
  for (const auto& wound : json_list_column(row, "active_wounds_json")) {
    // An entry that isn't an object has no field names to map, so it is dropped, and saving the
    // loaded character removes it from the stored row as well.
    if (!wound.is_object()) continue;
    // Wounds are held as text to text, so other values are flattened to JSON text: `{"depth": 3}`
    // becomes depth = "3". The map also sorts the keys, so their stored order isn't kept.
    std::map<std::string, std::string> fields;
    for (const auto& [key, value] : wound.items())
      fields[key] = value.is_string() ? value.get<std::string>() : value.dump();
    character.active_wounds.push_back(std::move(fields));
  }
  character.mental_state = row_text(row, "mental_state", "NORMAL");
  character.mental_state_reason = row_text(row, "mental_state_reason");
  // Kept as parsed JSON, without flattening its entries as the two lists above do.
  character.emotional_arc = json_list_column(row, "emotional_arc_json");
  character.current_state_summary = row_text(row, "current_state_summary");
  character.last_updated_chapter = static_cast<int>(row_int(row, "last_updated_chapter", 0));
  character.created_at = row_text(row, "created_at");
  character.updated_at = row_text(row, "updated_at");
  return character;
}

}  // namespace

SqliteUnifiedCharacterRepository::SqliteUnifiedCharacterRepository(DatabaseConnection& db)
    : db_(db) {}

// Matches on the id alone, without a novel. No row gives nullopt, but a row with malformed JSON
// throws rather than looking absent.
std::optional<Character> SqliteUnifiedCharacterRepository::get(const domain::CharacterId& id) {
  auto row = db_.fetch_one("SELECT * FROM unified_characters WHERE id = ?",
                           nlohmann::json::array({id.value()}));
  if (!row) return std::nullopt;
  return from_row(*row);
}

// Selects a constant and never maps the row, so a character whose JSON columns can't be parsed
// still counts as existing.
bool SqliteUnifiedCharacterRepository::exists_in_novel(const std::string& novel_id,
                                                       const std::string& character_id) {
  return db_
      .fetch_one("SELECT 1 FROM unified_characters WHERE novel_id = ? AND id = ?",
                 nlohmann::json::array({novel_id, character_id}))
      .has_value();
}

// Sorted by name in the query; characters with equal names come in no guaranteed order. A novel
// with no rows gives an empty list. The result can be shorter than the stored row count: with
// three rows, one of them holding `[{` as its wounds, two characters are returned and one warning
// is logged.
std::vector<Character> SqliteUnifiedCharacterRepository::list_by_novel(
    const std::string& novel_id) {
  std::vector<Character> characters;
  for (const nlohmann::json& row :
       db_.fetch_all("SELECT * FROM unified_characters WHERE novel_id = ? ORDER BY name",
                     nlohmann::json::array({novel_id}))) {
    // One damaged row costs that character, never the whole list (props,
    // mention index and lexicon all read through here).
    try {
      characters.push_back(from_row(row));
    } catch (const std::exception& error) {
      VLOG_WARN(unified_character_repository_log(),
                "Novel {} skipped unreadable character row {}: {}", novel_id, row_text(row, "id"),
                error.what());
    }
  }
  return characters;
}

// Writes every field of the character, so a partly filled one overwrites stored values with its
// blanks; load, change and save the whole object.
void SqliteUnifiedCharacterRepository::save(const Character& character) {
  ordered wounds = ordered::array();
  for (const auto& wound : character.active_wounds) wounds.push_back(ordered(wound));
  // Anything but an array, such as the null of a default JSON value, is stored as `[]`, so the
  // column always receives a list.
  const ordered arc =
      character.emotional_arc.is_array() ? character.emotional_arc : ordered::array();
  // Values follow the column order of `kSaveCharacterSql`. Unset optionals are bound as null,
  // which `from_row` reads back as unset. The last value is the current time, so the character's
  // own `updated_at` is ignored, and the object passed in still holds the old one after the save.
  routed_write(
      db_, kSaveCharacterSql,
      nlohmann::json::array(
          {character.id.value(),
           character.novel_id,
           character.name,
           character.description,
           character.gender,
           character.age,
           character.appearance,
           character.personality,
           character.background,
           character.core_motivation,
           character.inner_lack,
           character.public_profile,
           character.hidden_profile,
           character.reveal_chapter ? nlohmann::json(*character.reveal_chapter)
                                    : nlohmann::json(nullptr),
           character.role,
           character.faction_id ? nlohmann::json(*character.faction_id) : nlohmann::json(nullptr),
           character.verbal_tic,
           character.idle_behavior,
           character.voice_style,
           character.sentence_pattern,
           character.speech_tempo,
           character.core_belief,
           json_text::dump_unescaped(ordered(character.moral_taboos)),
           json_text::dump_unescaped(wounds),
           character.mental_state,
           character.mental_state_reason,
           json_text::dump_unescaped(arc),
           character.current_state_summary,
           character.last_updated_chapter,
           character.created_at,
           domain::utcnow_iso()}));
}

// Removes rows with this id whatever their novel; `delete_in_novel` is the form limited to one
// novel.
void SqliteUnifiedCharacterRepository::delete_(const domain::CharacterId& id) {
  routed_write(db_, "DELETE FROM unified_characters WHERE id = ?",
               nlohmann::json::array({id.value()}));
}

// Both parts of the row key are matched, so at most one row goes and another novel's character
// with the same id stays. If nothing matches, the statement deletes nothing, and the void return
// doesn't tell the caller.
void SqliteUnifiedCharacterRepository::delete_in_novel(const std::string& novel_id,
                                                       const std::string& character_id) {
  routed_write(db_, "DELETE FROM unified_characters WHERE novel_id = ? AND id = ?",
               nlohmann::json::array({novel_id, character_id}));
}

}  // namespace vellumor::persistence
