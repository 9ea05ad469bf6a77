/*
 * Keeps each character state as one row of `character_states`, with single values as plain columns
 * and the lists as JSON text. A save turns the list items into dictionaries and hands the whole
 * row to the routed writer. Reads go the other way: a select finds the rows and `state_of`
 * rebuilds each state from its columns. The search for active scars is done in memory on the
 * novel's full list, not in SQL.
 */
#include "infrastructure/persistence/repositories/sqlite_character_state_repository.h"

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/json_columns.h"
#include "infrastructure/persistence/repositories/routed_write.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace col = json_columns;

// An empty list is stored as `[]` and not as null, and the ordered array keeps each dictionary's
// keys in the order `to_dict` gave them.
template <class Item>
std::string dicts_json(const std::vector<Item>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item.to_dict());
  return json_text::dump_unescaped(out);
}

// The row's JSON array column as ordered maps for the values' readers.
ordered_json ordered_array(const Row& row, const char* column) {
  // The value goes through text to change into the ordered JSON type, so each list column costs
  // one more dump and parse per row.
  return ordered_json::parse(col::array(row, column).dump());
}

domain::CharacterState state_of(const Row& row) {
  domain::CharacterState state;
  state.character_id = col::text(row, "character_id");
  state.novel_id = col::text(row, "novel_id");
  state.base_traits = col::text_list(row, "base_traits");
  // No failure from `from_dict` is caught here: one item that cannot be read stops the whole state
  // from being built.
  for (const auto& item : ordered_array(row, "scars"))
    state.scars.push_back(domain::Scar::from_dict(item));
  for (const auto& item : ordered_array(row, "motivations")) {
    state.motivations.push_back(domain::Motivation::from_dict(item));
  }
  for (const auto& item : ordered_array(row, "emotional_arc")) {
    state.emotional_arc.push_back(domain::EmotionalArcNode::from_dict(item));
  }
  state.current_state_summary = col::text(row, "current_state_summary");
  state.last_updated_chapter = col::integer(row, "last_updated_chapter", 0);
  return state;
}

}  // namespace

SqliteCharacterStateRepository::SqliteCharacterStateRepository(DatabaseConnection& db) : db_(db) {}

void SqliteCharacterStateRepository::save(const domain::CharacterState& state) {
  // A replace deletes the row with the same key and inserts a new one, so a column left out of
  // this list would fall back to its default instead of keeping its old value.
  routed_write(db_,
               "INSERT OR REPLACE INTO character_states (character_id, novel_id, base_traits, "
               "scars, motivations, "
               "emotional_arc, current_state_summary, last_updated_chapter, updated_at) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
               json::array({state.character_id, state.novel_id,
                            col::text_list_json(state.base_traits), dicts_json(state.scars),
                            dicts_json(state.motivations), dicts_json(state.emotional_arc),
                            state.current_state_summary, state.last_updated_chapter}));
}

std::optional<domain::CharacterState> SqliteCharacterStateRepository::get(
    std::string_view character_id, std::string_view novel_id) {
  const auto row =
      db_.fetch_one("SELECT * FROM character_states WHERE character_id = ? AND novel_id = ?",
                    json::array({character_id, novel_id}));
  if (!row) return std::nullopt;
  return state_of(*row);
}

std::vector<domain::CharacterState> SqliteCharacterStateRepository::get_by_novel(
    std::string_view novel_id) {
  // States last updated in the same chapter come back in no fixed order.
  return col::read_all(
      db_, "SELECT * FROM character_states WHERE novel_id = ? ORDER BY last_updated_chapter DESC",
      json::array({novel_id}), &state_of);
}

std::vector<domain::CharacterState>
SqliteCharacterStateRepository::get_characters_with_active_scars(std::string_view novel_id) {
  std::vector<domain::CharacterState> scarred;
  // The list is a temporary that lives until the loop ends, so matches can be moved out of it;
  // they keep the latest-first order.
  for (auto& state : get_by_novel(novel_id)) {
    if (!state.get_active_scars().empty()) scarred.push_back(std::move(state));
  }
  return scarred;
}

bool SqliteCharacterStateRepository::delete_(std::string_view character_id,
                                             std::string_view novel_id) {
  // A queued delete reports one row, so true proves that a row existed only when the delete ran at
  // once.
  return routed_write_counted(
             db_, "DELETE FROM character_states WHERE character_id = ? AND novel_id = ?",
             json::array({character_id, novel_id})) > 0;
}

}  // namespace vellumor::persistence
