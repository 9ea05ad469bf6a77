#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/causality/causal_edge.h"

namespace vellumor::persistence {

class DatabaseConnection;

// Causal edges in `causal_edges`. Writes are routed (queued off the writer)
// and stamped with the database's own time; a resave keeps the row's first
// created_at, and a queued delete answers true.
class SqliteCausalEdgeRepository final : public domain::CausalEdgeRepository {
 public:
  explicit SqliteCausalEdgeRepository(DatabaseConnection& db);

  void save(const domain::CausalEdge& edge) override;
  void save_batch(const std::vector<domain::CausalEdge>& edges) override;
  std::vector<domain::CausalEdge> get_by_novel(std::string_view novel_id) override;
  std::vector<domain::CausalEdge> get_unresolved(std::string_view novel_id) override;
  std::vector<domain::CausalEdge> get_by_character(std::string_view novel_id,
                                                   std::string_view character_id) override;
  std::vector<domain::CausalEdge> get_chains_involving(std::string_view novel_id,
                                                       std::string_view entity_name) override;
  void resolve(std::string_view edge_id, int chapter) override;
  std::vector<domain::CausalEdge> get_high_strength_unresolved(std::string_view novel_id,
                                                               double min_strength = 0.7) override;
  bool delete_(std::string_view edge_id) override;

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
