#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::application {

// One semantic hit: the stored payload of a triple (triple_id, subject,
// predicate, object, description, chapter_number) and its score.
struct SemanticTripleHit {
  nlohmann::json payload;
  double score = 0.0;
};

// The vector index of a novel's triples ("novel_{novel_id}_triples"),
// provided by the triple indexing service when a vector store and an
// embedding service are configured; without it the knowledge search answers
// from its text pass.
class TripleSemanticSearch {
 public:
  virtual ~TripleSemanticSearch() = default;
  virtual std::vector<SemanticTripleHit> sync_search(const std::string& novel_id,
                                                     const std::string& query, int limit,
                                                     double min_score) = 0;
  // Index records (id, subject, predicate, object, subject_type, object_type,
  // description, chapter_number, confidence); returns the count indexed.
  virtual int index_triples_batch(const std::string& novel_id,
                                  const std::vector<nlohmann::json>& records) = 0;
  // How many triples the index holds; nullopt when the novel has none yet.
  virtual std::optional<std::size_t> indexed_count(const std::string& novel_id) = 0;
  // Removes one triple's vector; an id not indexed does nothing.
  virtual void delete_triple(const std::string& novel_id, const std::string& triple_id) = 0;
};

}  // namespace vellumor::application
