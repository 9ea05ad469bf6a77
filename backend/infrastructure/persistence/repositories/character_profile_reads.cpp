/*
 * Two independent queries for a character's profile, one joining cast entries to story nodes and
 * one matching event summaries by their opening text.
 */
#include "infrastructure/persistence/repositories/character_profile_reads.h"

#include "common/text/code_points.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

Rows CharacterProfileReads::cast_history(const std::string& novel_id,
                                         const std::string& character_id) {
  // The inner join drops entries whose story node is gone, and the novel is checked on the node.
  return db_.fetch_all(
      "SELECT sn.number AS number, sn.title AS title, ce.importance AS importance, "
      "ce.relation_type AS relation_type, ce.notes AS notes FROM chapter_elements ce "
      "JOIN story_nodes sn ON sn.id = ce.chapter_id WHERE sn.novel_id = ? AND ce.element_type = "
      "'character' "
      "AND ce.element_id = ? ORDER BY sn.number ASC",
      nlohmann::json::array({novel_id, character_id}));
}

Rows CharacterProfileReads::events_starting_with(const std::string& novel_id,
                                                 const std::string& prefix) {
  // SQLite's substr counts characters, so the length must be in code points: "甲:" is 2 of them but
  // 4 bytes. Rowid settles the order within a chapter.
  return db_.fetch_all(
      "SELECT chapter_number, event_summary FROM narrative_events WHERE novel_id = ? "
      "AND substr(event_summary, 1, ?) = ? ORDER BY chapter_number DESC, rowid DESC LIMIT 5",
      nlohmann::json::array({novel_id, text::code_point_length(prefix), prefix}));
}

}  // namespace vellumor::persistence
