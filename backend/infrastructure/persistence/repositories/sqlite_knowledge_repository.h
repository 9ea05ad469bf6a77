#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/knowledge/story_knowledge.h"

namespace vellumor::persistence {

class DatabaseConnection;
class StatementExecutor;

// Side data of triples, grouped by triple id.
struct TripleSideData {
  std::unordered_map<std::string, std::vector<int>> more_chapters;  // ascending
  std::unordered_map<std::string, std::vector<std::string>> tags;   // in tag order
  std::unordered_map<std::string, std::map<std::string, std::string>> attributes;
  std::unordered_map<std::string, std::vector<nlohmann::json>> provenance;  // oldest first
};

// The story knowledge of every novel, stored relationally: one `knowledge`
// row, one `chapter_summaries` row per chapter, one `triples` row per fact with
// its side tables (`triple_more_chapters`, `triple_tags`, `triple_attr`) and
// its evidence in `triple_provenance`. Every triple write of the system goes
// through write_triple_row().
//
// Writes run as one transaction each and return once the writer has committed
// them (so a read right after sees them); a failing transaction changes
// nothing and its error reaches the caller. Every value is bound, id lists
// included (as one JSON array parameter).
//
// Thread safety: any thread; a light object, build one per use.
class SqliteKnowledgeRepository {
 public:
  static constexpr int kDefaultBatchSize = 50;
  static constexpr const char* kRevokeQueueNotReady = "持久化队列未就绪，无法撤销章节推断溯源";

  // `db` must outlive the repository.
  explicit SqliteKnowledgeRepository(DatabaseConnection& db) : db_(db) {}

  // nullopt when the novel has neither a knowledge row nor a fact.
  std::optional<domain::knowledge::StoryKnowledge> get_by_novel_id(const std::string& novel_id);
  // One chapter's summary row, read by number: a long book's other
  // summaries and its facts stay unread. nullopt when there is none.
  std::optional<domain::knowledge::ChapterSummary> get_chapter_summary(const std::string& novel_id,
                                                                       int chapter_number);
  // Replaces premise lock, facts (merge delete keeps inferred, bible and AI
  // facts) and every summary in one transaction.
  void save(const domain::knowledge::StoryKnowledge& knowledge);
  // The same from the plain map form (`premise_lock`, `facts`, `chapters`).
  void save_all(const std::string& novel_id, const nlohmann::json& knowledge);
  void save_knowledge(const std::string& novel_id, const std::string& premise_lock = "");
  void save_chapter_summary(const std::string& knowledge_id, int chapter_number,
                            const std::string& summary);

  // Single-row writes: each touches the novel's knowledge row (created when
  // missing, its premise lock untouched) and the one row it names, in one
  // transaction, so a concurrent write to another row is never undone.
  //
  // Every field of the chapter's summary; an empty sync status is "draft".
  void upsert_chapter_summary(const std::string& novel_id,
                              const domain::knowledge::ChapterSummary& summary);
  // The key events and open threads an extracted chapter state gives: a
  // stored summary keeps its summary, beat sections, micro beats and status,
  // and takes each of the two texts only where its own is empty; a new row
  // is an "auto" row with just the two texts. One statement, so a summary the
  // narrative sync writes at the same time is never undone.
  void merge_chapter_state_summary(const std::string& novel_id, int chapter_number,
                                   const std::string& key_events, const std::string& open_threads);
  // The chapter's micro beats alone (a JSON list); a new summary row is a
  // "draft", a stored one keeps its texts and status.
  void patch_chapter_micro_beats(const std::string& novel_id, int chapter_number,
                                 const nlohmann::json& micro_beats);
  // The fact's row and side rows, as the whole save writes one fact.
  // Throws std::invalid_argument for a blank id.
  void upsert_fact(const std::string& novel_id, const domain::knowledge::KnowledgeTriple& fact);
  // A generation's premise lock and facts (map form), in one transaction: the
  // lock is written only where none is stored unless `replace_lock`, and each
  // fact writes its own rows; every other fact and summary stays as it is.
  // Answers the premise lock stored afterwards.
  std::string merge_generated(const std::string& novel_id, const std::string& premise_lock,
                              bool replace_lock, const std::vector<nlohmann::json>& facts);

  // Provenance modes of save_triple.
  enum class ProvenanceMode { kSkip, kReplace, kAppend };
  // Throws std::invalid_argument for a map without id, subject, predicate or object.
  void save_triple(const std::string& novel_id, const nlohmann::json& triple,
                   const std::vector<nlohmann::json>& provenance_rows = {},
                   ProvenanceMode mode = ProvenanceMode::kSkip);
  // One transaction per slice of `batch_size`, a 10 ms pause between slices.
  void save_triples_batch(
      const std::string& novel_id, const std::vector<nlohmann::json>& triples,
      int batch_size = kDefaultBatchSize,
      const std::map<std::string, std::vector<nlohmann::json>>& provenance_by_id = {});
  // One triple write of a batch: the row, and evidence rows that replace
  // (a new triple) or join (a stored one) its evidence.
  struct TripleWrite {
    nlohmann::json triple;
    std::vector<nlohmann::json> provenance_rows;
    bool replace_provenance = true;
  };
  // A stored triple matched again: 0.1 more confidence (at most 1.0; none
  // stored counts as 1.0), the chapters it lacks, more evidence rows. Its
  // other fields stay as stored.
  struct TripleReinforcement {
    std::string triple_id;
    std::vector<int> chapters;
    std::vector<nlohmann::json> provenance_rows;
  };
  // Every write in one transaction; returns once committed.
  void save_triple_writes(const std::string& novel_id, const std::vector<TripleWrite>& writes,
                          const std::vector<TripleReinforcement>& reinforcements = {});
  void append_triple_provenance_only(const std::string& novel_id, const std::string& triple_id,
                                     const std::vector<nlohmann::json>& rows);

  // Side data of the novel's triples; with `triple_ids`, of those only.
  // Readers that show no evidence leave the provenance rows unread.
  TripleSideData get_triple_side_data(const std::string& novel_id,
                                      const std::vector<std::string>* triple_ids = nullptr,
                                      bool with_provenance = true);
  TripleSideData get_triple_side_data_for_novel(const std::string& novel_id) {
    return get_triple_side_data(novel_id);
  }

  void delete_triple(const std::string& novel_id, const std::string& triple_id);
  std::vector<nlohmann::json> list_triples_by_subject(const std::string& novel_id,
                                                      const std::string& subject);
  std::vector<nlohmann::json> list_triples_by_predicate(const std::string& novel_id,
                                                        const std::string& predicate);
  std::vector<nlohmann::json> list_triples_by_entity_type(const std::string& novel_id,
                                                          const std::string& entity_type);

  std::optional<std::string> find_story_node_id_for_chapter_number(const std::string& novel_id,
                                                                   int chapter_number);
  // Entries {fact, provenance} of the node's chapter-inferred triples.
  std::vector<nlohmann::json> list_chapter_inference_evidence(const std::string& novel_id,
                                                              const std::string& story_node_id);
  // {removed_provenance_triples, deleted_inferred_facts}. Throws
  // std::runtime_error(kRevokeQueueNotReady) when the plan cannot be queued.
  nlohmann::json revoke_chapter_inference_for_story_node(const std::string& novel_id,
                                                         const std::string& story_node_id);
  // "deleted", "not_found" or "not_inferred".
  std::string try_delete_chapter_inferred_triple(const std::string& novel_id,
                                                 const std::string& triple_id);

  // The triple row write inside the caller's transaction: side rows replaced,
  // the row upserted keeping id, novel, created_at and the star.
  // `side_rows_cleared`: the caller already deleted this triple's side rows.
  static void write_triple_row(StatementExecutor& executor, const std::string& novel_id,
                               const nlohmann::json& triple, const std::string& now,
                               bool side_rows_cleared = false);
  // The map forms of a fact and of a summary (chapter number as `chapter_id`).
  static nlohmann::json fact_to_map(const domain::knowledge::KnowledgeTriple& fact);
  static nlohmann::json chapter_to_map(const domain::knowledge::ChapterSummary& chapter);
  static std::string knowledge_id_for(const std::string& novel_id) {
    return novel_id + "-knowledge";
  }

  DatabaseConnection& db() { return db_; }

 private:
  void write_provenance(StatementExecutor& executor, const std::vector<nlohmann::json>& rows,
                        bool replace, const std::string& novel_id, const std::string& triple_id);
  void write_whole(const std::string& novel_id, const std::string& premise_lock,
                   const nlohmann::json& facts, const nlohmann::json& chapters);

  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
