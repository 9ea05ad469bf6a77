#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/knowledge/triple_semantic_search.h"
#include "domain/ports/vector_store.h"

namespace vellumor::domain {
class EmbeddingService;
}

namespace vellumor::application {

// Stores the story's knowledge triples as short sentences in the novel's
// collection "novel_{novel_id}_triples" (point id = the triple's id; an id
// that cannot name a folder is encoded, see vectors::novel_collection_name) and
// searches them by meaning with a score floor and optional type filters.
// The knowledge search uses it as its semantic pass.
//
// A triple map has "id" (or "triple_id"), "subject", "predicate", "object",
// "subject_type", "object_type", "description", "chapter_number" (or
// "first_appearance") and "confidence"; all but the id are optional.
//
// Invalid input raises std::invalid_argument before anything is embedded or
// written; store and embedding failures pass on unchanged.
//
// Thread safe: holds no mutable state.
class TripleIndexingService final : public TripleSemanticSearch {
 public:
  static constexpr int kDefaultLimit = 10;
  static constexpr double kDefaultMinScore = 0.5;

  // Reads the embedding dimension once, here.
  TripleIndexingService(std::shared_ptr<domain::VectorStore> store,
                        std::shared_ptr<domain::EmbeddingService> embeddings);

  static std::string collection_name(const std::string& novel_id);
  // The sentence a triple is embedded as: "{s}{p}{o}" when all three are
  // there, the description, then "角色:"/"地点:"/"道具:" with the subject and
  // with the object for those types; joined by blanks.
  static std::string triple_sentence(const nlohmann::json& triple);

  void ensure_collection(const std::string& novel_id);
  // A triple whose sentence is blank is skipped with a warning.
  void index_triple(const std::string& novel_id, const nlohmann::json& triple);
  // One embedding call and one store write for the whole list; the number
  // of points written.
  int index_triples_batch(const std::string& novel_id,
                          const std::vector<nlohmann::json>& triples) override;
  // Asks the store for 2 × limit hits, drops those under `min_score` or of
  // another subject / object type, and answers the first `limit`. A missing
  // collection is created empty (and nothing is found).
  std::vector<domain::VectorSearchHit> search_triples(
      const std::string& novel_id, const std::string& query, int limit = kDefaultLimit,
      double min_score = kDefaultMinScore,
      const std::optional<std::string>& subject_type = std::nullopt,
      const std::optional<std::string>& object_type = std::nullopt);
  // The knowledge search's pass: `min_score` applies to the cosine
  // similarity of the (unit) vectors, which is also each hit's score.
  std::vector<SemanticTripleHit> sync_search(const std::string& novel_id, const std::string& query,
                                             int limit, double min_score) override;
  // The payload a triple map is stored with, as JSON text; empty when the
  // triple has no id or no meaningful text (it is not indexed).
  static std::string payload_text(const nlohmann::json& triple);
  // Id → payload JSON text of every indexed triple; nullopt when the
  // collection does not exist or the store cannot list its points.
  std::optional<std::unordered_map<std::string, std::string>> indexed_payloads(
      const std::string& novel_id);
  std::optional<std::size_t> indexed_count(const std::string& novel_id) override;
  void delete_triple(const std::string& novel_id, const std::string& triple_id) override;
  void delete_collection(const std::string& novel_id);

 private:
  std::shared_ptr<domain::VectorStore> store_;
  std::shared_ptr<domain::EmbeddingService> embeddings_;
  int dimension_ = 0;
};

}  // namespace vellumor::application
