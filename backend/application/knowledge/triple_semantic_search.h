#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::application {

// One semantic hit: the stored payload of a triple (triple_id, subject,
// predicate, object, description, chapter_number) and its score.
struct SemanticTripleHit {
  nlohmann::json payload;
  double score = 0.0;
};

// The vector index of a novel's triples ("novel_{novel_id}_triples"). Comes
// with the vector store and the embedding service; until then nothing
// provides it and the knowledge search answers from its text pass.
class TripleSemanticSearch {
 public:
  virtual ~TripleSemanticSearch() = default;
  virtual std::vector<SemanticTripleHit> sync_search(const std::string& novel_id, const std::string& query,
                                                     int limit, double min_score) = 0;
  // Index records (id, subject, predicate, object, subject_type, object_type,
  // description, chapter_number, confidence); returns the count indexed.
  virtual int index_triples_batch(const std::string& novel_id, const std::vector<nlohmann::json>& records) = 0;
};

}  // namespace vellumor::application
