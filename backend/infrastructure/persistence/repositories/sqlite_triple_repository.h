#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/bible/triple.h"
#include "domain/knowledge/story_knowledge.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"

namespace vellumor::persistence {

// The knowledge-graph view of the `triples` rows. Every write maps the Triple
// to a triple map and goes through the knowledge repository's row write; every
// read maps a row back with the side data of the rows it read (never of the
// whole novel). Star and delete answer whether a row existed and changed, and
// return once the change is committed.
//
// Thread safety: any thread; build one per use. `db` must outlive it.
class SqliteTripleRepository {
 public:
  static constexpr const char* kBibleLocationAttrKey = "bible_location_id";
  static constexpr const char* kContainmentPredicate = "位于";
  static constexpr const char* kBibleAnchorPredicate = "地图地点";

  explicit SqliteTripleRepository(DatabaseConnection& db) : db_(db), knowledge_(db) {}

  const std::string& db_path() const;
  SqliteKnowledgeRepository& knowledge_repository() { return knowledge_; }

  // The write mapping and the read mapping of a row (with its side data).
  static nlohmann::json to_triple_map(const domain::bible::Triple& triple);
  static domain::bible::Triple from_row(const nlohmann::json& row, const TripleSideData& side);
  // The stored text of a source type, and the type a stored text reads as.
  static std::string stored_source(domain::bible::SourceType source);
  static domain::bible::SourceType read_source(const std::optional<std::string>& stored);

  void persist_triple_sync(const std::string& novel_id, const domain::bible::Triple& triple);
  domain::bible::Triple save(const domain::bible::Triple& triple);
  domain::bible::Triple update(domain::bible::Triple triple);
  // "tp-" + 32 hex digits per record; provenance replaced (an empty list keeps it).
  domain::bible::Triple save_with_provenance(
      const domain::bible::Triple& triple,
      const std::vector<domain::knowledge::TripleProvenanceRecord>& records);
  void append_provenance_for_triple(
      const domain::bible::Triple& triple,
      const std::vector<domain::knowledge::TripleProvenanceRecord>& records);
  // Triples of one novel with their evidence, in one transaction: a new one
  // replaces its evidence rows, a stored one (`is_new` false) gains them.
  struct InferredWrite {
    domain::bible::Triple triple;
    std::vector<domain::knowledge::TripleProvenanceRecord> records{};
    bool is_new = true;
  };
  // A stored triple an inference matched again (see TripleReinforcement).
  struct Reinforcement {
    std::string triple_id;
    std::vector<std::string> related_chapters;  // numeric ones are added
    std::vector<domain::knowledge::TripleProvenanceRecord> records;
  };
  void save_inferred_batch(const std::string& novel_id, const std::vector<InferredWrite>& writes,
                           const std::vector<Reinforcement>& reinforcements = {});
  std::vector<domain::bible::Triple> save_batch(const std::vector<domain::bible::Triple>& triples,
                                                int batch_size = 50);

  // Triple ids are per novel: every write names the novel whose row it means.
  bool star_triple_sync(const std::string& novel_id, const std::string& triple_id, bool starred);
  bool delete_triple_sync(const std::string& novel_id, const std::string& triple_id);
  bool delete_(const std::string& novel_id, const std::string& triple_id) {
    return delete_triple_sync(novel_id, triple_id);
  }
  int delete_by_novel(const std::string& novel_id);

  // Newest first.
  std::vector<domain::bible::Triple> get_by_novel_sync(const std::string& novel_id);
  // The novel's triple of that id.
  std::optional<domain::bible::Triple> get_by_id(const std::string& novel_id,
                                                 const std::string& triple_id);
  // The novels that hold a triple of that id (for routes that name none).
  std::vector<std::string> novels_with_triple(const std::string& triple_id);
  // Subject key or object key in `entity_ids`; by confidence, then newest.
  std::vector<domain::bible::Triple> get_by_entity_ids_sync(
      const std::string& novel_id, const std::vector<std::string>& entity_ids);
  std::vector<domain::bible::Triple> search_by_predicate_sync(
      const std::string& novel_id, const std::vector<std::string>& predicates,
      const std::vector<std::string>& subject_ids = {}, int limit = 50);
  // Chapters max(1, chapter - range) .. chapter; latest chapter first.
  std::vector<domain::bible::Triple> get_recent_triples_sync(const std::string& novel_id,
                                                             int chapter_number,
                                                             int chapter_range = 5, int limit = 20);
  // Triples of any novel whose attribute "source_story_node_id" is
  // `chapter_id` or whose chapter number as text is; newest first.
  std::vector<domain::bible::Triple> get_by_chapter(const std::string& chapter_id);
  std::vector<domain::bible::Triple> get_by_source_type(const std::string& novel_id,
                                                        domain::bible::SourceType source,
                                                        double min_confidence = 0.0);
  std::vector<domain::bible::Triple> get_by_subject(const std::string& novel_id,
                                                    const std::string& subject_type,
                                                    const std::string& subject_id);
  std::vector<domain::bible::Triple> get_by_object(const std::string& novel_id,
                                                   const std::string& object_type,
                                                   const std::string& object_id);
  std::optional<domain::bible::Triple> find_by_relation(
      const std::string& novel_id, const std::string& subject_type, const std::string& subject_id,
      const std::string& predicate, const std::string& object_type, const std::string& object_id);

  // find_by_relation for many relations at once (three queries whatever
  // their number): the id of the stored triple of each relation key that
  // has one.
  std::map<domain::bible::Triple::RelationKey, std::string> find_relation_ids(
      const std::string& novel_id, const std::vector<domain::bible::Triple::RelationKey>& keys);

  std::vector<std::string> get_starred_triple_ids_sync(const std::string& novel_id);
  std::optional<nlohmann::json> get_containment_meta_by_bible_location_id(
      const std::string& novel_id, const std::string& bible_location_id);
  std::vector<nlohmann::json> list_bible_generated_containment_with_location_ids(
      const std::string& novel_id);
  std::vector<nlohmann::json> list_bible_generated_anchor_with_location_ids(
      const std::string& novel_id);

 private:
  std::vector<domain::bible::Triple> read(const std::string& novel_id, const std::string& where,
                                          const nlohmann::json& params,
                                          const std::string& order_and_limit);
  std::vector<nlohmann::json> bible_location_pairs(const std::string& novel_id,
                                                   const char* predicate);
  // to_triple_map, with a subject or object that has no label of its own
  // named after the bible character or location its id names: a stored
  // fact never shows an internal id where a name belongs.
  nlohmann::json named_triple_map(const domain::bible::Triple& triple);
  std::optional<std::string> entity_name(const std::string& novel_id, const std::string& entity_id);

  DatabaseConnection& db_;
  SqliteKnowledgeRepository knowledge_;
};

}  // namespace vellumor::persistence
