/*
 * Stores one JSON state text per novel together with the chapter it was last updated for. A caller
 * that computes a new state from the old one loads the row, then passes it back to
 * `replace_if_unchanged`, which writes only if the row still matches; `save` overwrites without
 * that check.
 */
#include "infrastructure/persistence/repositories/memory_engine_state_store.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

std::optional<MemoryEngineRow> MemoryEngineStateStore::load(std::string_view novel_id) {
  const auto row = db_.fetch_one(
      "SELECT state_json, last_updated_chapter FROM memory_engine_state WHERE novel_id = ? "
      "ORDER BY last_updated_chapter DESC LIMIT 1",
      nlohmann::json::array({std::string(novel_id)}));
  if (!row) return std::nullopt;
  MemoryEngineRow stored;
  const auto& state = (*row)["state_json"];
  // A state that is not text reads as an empty JSON object, and a chapter that is not a number
  // reads as 0 below.
  stored.state_json = state.is_string() ? state.get<std::string>() : "{}";
  const auto& chapter = (*row)["last_updated_chapter"];
  stored.last_updated_chapter = chapter.is_number() ? chapter.get<int>() : 0;
  return stored;
}

void MemoryEngineStateStore::save(std::string_view novel_id, const std::string& state_json,
                                  int last_updated_chapter) {
  // The conflict clause needs a unique `novel_id`. It overwrites whatever is stored, even a row
  // with a higher chapter.
  db_.execute_and_wait(
      "INSERT INTO memory_engine_state (novel_id, state_json, last_updated_chapter, updated_at) "
      "VALUES (?, ?, ?, CURRENT_TIMESTAMP) "
      "ON CONFLICT(novel_id) DO UPDATE SET state_json = excluded.state_json, "
      "last_updated_chapter = excluded.last_updated_chapter, updated_at = CURRENT_TIMESTAMP",
      nlohmann::json::array({std::string(novel_id), state_json, last_updated_chapter}));
}

bool MemoryEngineStateStore::replace_if_unchanged(std::string_view novel_id,
                                                  const std::optional<MemoryEngineRow>& expected,
                                                  const std::string& state_json,
                                                  int last_updated_chapter) {
  // Expecting no row: if one exists by now, DO NOTHING returns no row and the result is false.
  if (!expected) {
    return !db_.execute_returning_and_wait(
                   "INSERT INTO memory_engine_state (novel_id, state_json, last_updated_chapter, "
                   "updated_at) "
                   "VALUES (?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(novel_id) DO NOTHING RETURNING "
                   "novel_id",
                   nlohmann::json::array({std::string(novel_id), state_json, last_updated_chapter}))
                .empty();
  }
  // The old text and chapter are part of the WHERE, and RETURNING yields a row only if it matched.
  // Say two writers both read chapter 5 and the first stores chapter 6: the second still asks for
  // 5, matches nothing and gets false, so it has to load again before retrying.
  return !db_.execute_returning_and_wait(
                 "UPDATE memory_engine_state SET state_json = ?, last_updated_chapter = ?, "
                 "updated_at = CURRENT_TIMESTAMP "
                 "WHERE novel_id = ? AND state_json = ? AND last_updated_chapter = ? RETURNING "
                 "novel_id",
                 nlohmann::json::array({state_json, last_updated_chapter, std::string(novel_id),
                                        expected->state_json, expected->last_updated_chapter}))
              .empty();
}

void MemoryEngineStateStore::remove(std::string_view novel_id) {
  db_.execute_and_wait("DELETE FROM memory_engine_state WHERE novel_id = ?",
                       nlohmann::json::array({std::string(novel_id)}));
}

}  // namespace vellumor::persistence
