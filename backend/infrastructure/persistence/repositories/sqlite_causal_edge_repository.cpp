/*
 * Keeps cause-and-effect links between story events in causal_edges, one row per edge id, and
 * answers queries over them. The reads run one SELECT through col::read_all and build entities
 * with edge_of, so the column names there must match those that save writes. Writes go through the
 * routed helpers, so a read straight after a queued write may not see it yet. A full edge is
 * written by save, while resolve touches just the resolution columns and the update stamp.
 */
#include "infrastructure/persistence/repositories/sqlite_causal_edge_repository.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/json_columns.h"
#include "infrastructure/persistence/repositories/routed_write.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace col = json_columns;

// Rebuilds an edge from a row by column name. The literals are fallbacks: source chapter 0, type
// causes, strength 0.8, confidence 0.7. The target and resolved chapters have none and may stay
// empty.
domain::CausalEdge edge_of(const Row& row) {
  return domain::CausalEdge(
      col::text(row, "id"), col::text(row, "novel_id"), col::text(row, "source_event_summary"),
      col::integer(row, "source_chapter", 0),
      domain::causal_type_from_text(col::text(row, "causal_type", "causes")),
      col::text(row, "target_event_summary"), col::optional_integer(row, "target_chapter"),
      col::real(row, "strength", 0.8), col::real(row, "confidence", 0.7),
      col::text(row, "state_change"), col::text_list(row, "involved_characters"),
      col::flag(row, "is_resolved"), col::optional_integer(row, "resolved_chapter"));
}

}  // namespace

SqliteCausalEdgeRepository::SqliteCausalEdgeRepository(DatabaseConnection& db) : db_(db) {}

void SqliteCausalEdgeRepository::save(const domain::CausalEdge& e) {
  // OR REPLACE drops the old row and inserts a new one, which would lose created_at. The subquery
  // fetches the old value by the same id, and COALESCE falls back to the current time when the
  // edge is new. Numbered parameters let ?1 serve as both id and look-up key, so 13 bound values
  // fill 15 columns.
  routed_write(db_,
               "INSERT OR REPLACE INTO causal_edges (id, novel_id, source_event_summary, "
               "source_chapter, causal_type, "
               "target_event_summary, target_chapter, strength, confidence, state_change, "
               "involved_characters, "
               "is_resolved, resolved_chapter, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
               "?6, ?7, ?8, ?9, "
               "?10, ?11, ?12, ?13, COALESCE((SELECT created_at FROM causal_edges WHERE id = ?1), "
               "CURRENT_TIMESTAMP), "
               "CURRENT_TIMESTAMP)",
               json::array({e.id, e.novel_id, e.source_event_summary, e.source_chapter,
                            std::string(domain::to_text(e.causal_type)), e.target_event_summary,
                            col::nullable(e.target_chapter), e.strength, e.confidence,
                            e.state_change, col::text_list_json(e.involved_characters),
                            e.is_resolved ? 1 : 0, col::nullable(e.resolved_chapter)}));
}

void SqliteCausalEdgeRepository::save_batch(const std::vector<domain::CausalEdge>& edges) {
  for (const auto& edge : edges) save(edge);
}

std::vector<domain::CausalEdge> SqliteCausalEdgeRepository::get_by_novel(
    std::string_view novel_id) {
  return col::read_all(db_, "SELECT * FROM causal_edges WHERE novel_id = ? ORDER BY source_chapter",
                       json::array({novel_id}), &edge_of);
}

std::vector<domain::CausalEdge> SqliteCausalEdgeRepository::get_unresolved(
    std::string_view novel_id) {
  return col::read_all(
      db_,
      "SELECT * FROM causal_edges WHERE novel_id = ? AND is_resolved = 0 ORDER BY source_chapter",
      json::array({novel_id}), &edge_of);
}

std::vector<domain::CausalEdge> SqliteCausalEdgeRepository::get_by_character(
    std::string_view novel_id, std::string_view character_id) {
  // The column holds the whole list as one text, so membership is a pattern match. ESCAPE lets a
  // backslash in the pattern turn the next % or _ into a plain character.
  return col::read_all(
      db_,
      "SELECT * FROM causal_edges WHERE novel_id = ? AND involved_characters LIKE ? ESCAPE '\\' "
      "ORDER BY source_chapter",
      json::array({novel_id, col::element_pattern(character_id)}), &edge_of);
}

std::vector<domain::CausalEdge> SqliteCausalEdgeRepository::get_chains_involving(
    std::string_view novel_id, std::string_view entity_name) {
  // The pattern is bound once as ?2 and tested against three columns. An edge must mention the
  // name itself; links from edge to edge are not followed.
  return col::read_all(
      db_,
      "SELECT * FROM causal_edges WHERE novel_id = ?1 AND (source_event_summary LIKE ?2 ESCAPE "
      "'\\' "
      "OR target_event_summary LIKE ?2 ESCAPE '\\' OR involved_characters LIKE ?2 ESCAPE '\\') "
      "ORDER BY source_chapter",
      json::array({novel_id, col::anywhere_pattern(entity_name)}), &edge_of);
}

void SqliteCausalEdgeRepository::resolve(std::string_view edge_id, int chapter) {
  // Finds the edge by id alone; an unknown id matches no row, and a repeated call overwrites the
  // resolved chapter.
  routed_write(db_,
               "UPDATE causal_edges SET is_resolved = 1, resolved_chapter = ?, updated_at = "
               "CURRENT_TIMESTAMP "
               "WHERE id = ?",
               json::array({chapter, edge_id}));
}

std::vector<domain::CausalEdge> SqliteCausalEdgeRepository::get_high_strength_unresolved(
    std::string_view novel_id, double min_strength) {
  // The bound is inclusive: with 0.7, an edge of 0.7 is returned and one of 0.69 is not.
  return col::read_all(
      db_,
      "SELECT * FROM causal_edges WHERE novel_id = ? AND is_resolved = 0 AND strength >= ? "
      "ORDER BY strength DESC",
      json::array({novel_id, min_strength}), &edge_of);
}

bool SqliteCausalEdgeRepository::delete_(std::string_view edge_id) {
  return routed_write_counted(db_, "DELETE FROM causal_edges WHERE id = ?",
                              json::array({edge_id})) > 0;
}

}  // namespace vellumor::persistence
