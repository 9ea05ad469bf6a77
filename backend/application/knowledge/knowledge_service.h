#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/novels/manuscript_hooks.h"
#include "domain/knowledge/story_knowledge.h"

namespace vellumor::persistence {
class DatabaseConnection;
class SqliteKnowledgeRepository;
}  // namespace vellumor::persistence

namespace vellumor::application {

class TripleSemanticSearch;

// Reads, replaces and searches a novel's story knowledge, and upserts one
// chapter summary, one chapter's micro beats or one fact. Every write returns
// once committed. The three upserts write their own row and nothing else, so
// they cost the same on a book of any size and never undo a change made to
// another row (a fact confirmed, another chapter summarised) at the same time.
//
// Thread safety: any thread; built per request, holds no state of its own.
class KnowledgeService {
 public:
  static constexpr int kDefaultSearchK = 6;
  static constexpr double kSemanticMinScore = 0.2;

  // `repository` must outlive the service; `semantic` may be null (no vector
  // index: the text pass answers) and must outlive it otherwise.
  explicit KnowledgeService(persistence::SqliteKnowledgeRepository& repository,
                            TripleSemanticSearch* semantic = nullptr)
      : repository_(repository), semantic_(semantic) {}

  // The stored knowledge, or the empty one (version 1) when none is stored.
  domain::knowledge::StoryKnowledge get_knowledge(const std::string& novel_id);
  // Replaces the whole knowledge in one transaction (inferred, bible and AI
  // facts survive); answers the records built from `data`, with its version.
  // Errors of the store pass on after an error line.
  domain::knowledge::StoryKnowledge update_knowledge(const std::string& novel_id,
                                                     const nlohmann::json& data);
  // {"hits": [{id, text, meta}]}: facts whose subject is the query itself
  // first, then semantic hits (cosine similarity of at least
  // kSemanticMinScore), then the other text hits by score. Reads only the
  // facts that match; never indexes (TripleIndexSync keeps the index).
  nlohmann::json search_knowledge(const std::string& novel_id, const std::string& query,
                                  int k = kDefaultSearchK);

  // The chapter's stored summary alone, or nullopt.
  std::optional<domain::knowledge::ChapterSummary> get_chapter_summary(const std::string& novel_id,
                                                                       int chapter_number);
  // Returns the summary as written.
  domain::knowledge::ChapterSummary upsert_chapter_summary(
      const std::string& novel_id, domain::knowledge::ChapterSummary summary);
  // Fills the chapter's key events and open threads where they are empty,
  // keeping everything else of a stored summary (see the repository).
  void merge_chapter_state_summary(const std::string& novel_id, int chapter_number,
                                   const std::string& key_events, const std::string& open_threads);
  // `micro_beats`: a JSON list of maps.
  void patch_chapter_micro_beats(const std::string& novel_id, int chapter_number,
                                 const nlohmann::json& micro_beats);
  // Returns the fact as written. Throws std::invalid_argument for a blank id.
  domain::knowledge::KnowledgeTriple upsert_fact(
      const std::string& novel_id, const std::string& fact_id, const std::string& subject,
      const std::string& predicate, const std::string& object,
      const std::optional<int>& chapter_number = std::nullopt, const std::string& note = "");
  // A generation's premise lock and facts (map form): the lock only where
  // none is stored unless `replace_lock`, each fact its own rows. Answers the
  // premise lock stored afterwards.
  std::string merge_generated(const std::string& novel_id, const std::string& premise_lock,
                              bool replace_lock, const std::vector<nlohmann::json>& facts);

 private:
  void semantic_pass(const std::string& novel_id, const std::string& query, int k,
                     nlohmann::json& hits);

  persistence::SqliteKnowledgeRepository& repository_;
  TripleSemanticSearch* semantic_;
};

// The knowledge service as the manuscript's micro-beat port.
class KnowledgeMicroBeatStore final : public MicroBeatStore {
 public:
  // `db` must outlive the store.
  explicit KnowledgeMicroBeatStore(persistence::DatabaseConnection& db) : db_(db) {}
  void patch_chapter_micro_beats(const std::string& novel_id, int chapter_number,
                                 const std::string& micro_beats_json) override;

 private:
  persistence::DatabaseConnection& db_;
};

}  // namespace vellumor::application
