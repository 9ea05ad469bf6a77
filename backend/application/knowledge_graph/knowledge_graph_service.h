#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/bible/triple.h"
#include "domain/knowledge/story_knowledge.h"

namespace vellumor::domain {
class ChapterElementRepository;
class StoryNodeRepository;
}  // namespace vellumor::domain
namespace vellumor::persistence {
class SqliteTripleRepository;
}

namespace vellumor::application {

// One inferred triple with the evidence that produced it.
struct InferenceCandidate {
  domain::bible::Triple triple;
  std::vector<domain::knowledge::TripleProvenanceRecord> evidence;
};

// Infers knowledge-graph triples by fixed rules from the element links of a
// chapter node (who appears with whom, where, using what, ...). Each
// candidate is stored at once: a relation already stored gains the chapter,
// 0.1 confidence (up to 1.0) and the new evidence, keeping its id and source;
// a new one is stored with its evidence. All writes of a run go in one
// transaction that returns once committed, so a second run of the same
// chapter finds the first run's relations.
//
// Thread safety: build per request; the repositories must outlive it.
class KnowledgeGraphService {
 public:
  KnowledgeGraphService(persistence::SqliteTripleRepository& triples,
                        domain::ChapterElementRepository& elements,
                        domain::StoryNodeRepository& nodes)
      : triples_(triples), elements_(elements), nodes_(nodes) {}

  // The candidates in rule order (each with its own fresh id and its rule's
  // confidence, also when merged into a stored triple); empty for an unknown
  // node. A failing store writes nothing and passes its error on.
  std::vector<domain::bible::Triple> infer_from_chapter(const std::string& chapter_id);
  // {total_chapters, inferred_triples, updated_triples}.
  nlohmann::ordered_json infer_from_novel(const std::string& novel_id);

  // The candidates of a chapter without storing them (for measuring).
  std::vector<InferenceCandidate> build_candidates(const std::string& chapter_id);

 private:
  persistence::SqliteTripleRepository& triples_;
  domain::ChapterElementRepository& elements_;
  domain::StoryNodeRepository& nodes_;
};

}  // namespace vellumor::application
