/*
 * Fetches a book's bible as raw table rows: one header row from `bibles` and a list from each of
 * five entry tables, selected by novel id. The methods are independent and can be called in any
 * order; a book without entries gives an empty list. The fixed ordering makes repeated reads of
 * unchanged data list the rows alike.
 */
#include "infrastructure/persistence/repositories/bible_table_reads.h"

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

std::optional<Row> BibleTableReads::bible_row(const std::string& novel_id) {
  return db_.fetch_one(
      "SELECT id, schema_version, extensions, created_at, updated_at FROM bibles WHERE novel_id = "
      "? LIMIT 1",
      nlohmann::json::array({novel_id}));
}

// The columns ending in _json are handed over as stored; parsing them is left to the caller.
Rows BibleTableReads::character_rows(const std::string& novel_id) {
  return db_.fetch_all(
      "SELECT id, name, description, public_profile, hidden_profile, reveal_chapter, role, "
      "verbal_tic, "
      "idle_behavior, voice_style, sentence_pattern, speech_tempo, core_belief, moral_taboos_json, "
      "active_wounds_json, mental_state, mental_state_reason, current_state_summary, "
      "last_updated_chapter, "
      "updated_at FROM unified_characters WHERE novel_id = ? ORDER BY id",
      nlohmann::json::array({novel_id}));
}

Rows BibleTableReads::world_setting_rows(const std::string& novel_id) {
  return db_.fetch_all(
      "SELECT id, name, description, setting_type, updated_at FROM bible_world_settings WHERE "
      "novel_id = ? "
      "ORDER BY id",
      nlohmann::json::array({novel_id}));
}

Rows BibleTableReads::location_rows(const std::string& novel_id) {
  return db_.fetch_all(
      "SELECT id, name, description, location_type, parent_id, updated_at FROM bible_locations "
      "WHERE novel_id = ? ORDER BY id",
      nlohmann::json::array({novel_id}));
}

// The stored sort order comes first, and the id settles ties: notes "b" at 1, "a" at 2 and "c" at
// 1 come back as b, c, a.
Rows BibleTableReads::timeline_note_rows(const std::string& novel_id) {
  return db_.fetch_all(
      "SELECT id, event, time_point, description, sort_order, updated_at FROM bible_timeline_notes "
      "WHERE novel_id = ? ORDER BY sort_order, id",
      nlohmann::json::array({novel_id}));
}

Rows BibleTableReads::style_note_rows(const std::string& novel_id) {
  return db_.fetch_all(
      "SELECT id, category, content, updated_at FROM bible_style_notes WHERE novel_id = ? ORDER BY "
      "id",
      nlohmann::json::array({novel_id}));
}

}  // namespace vellumor::persistence
