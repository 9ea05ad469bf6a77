// The knowledge search over the triple index: indexing happens only while
// the index lacks the novel's triples, and a deleted fact is never answered.

#include <gtest/gtest.h>

#include "application/indexing/triple_indexing_service.h"
#include "application/knowledge/knowledge_service.h"
#include "infrastructure/llm/embeddings/local_embedding_service.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "infrastructure/vectors/file_vector_store.h"
#include "support/temp_dir.h"

namespace vellumor::application {
namespace {

using domain::knowledge::KnowledgeTriple;
using domain::knowledge::StoryKnowledge;

// The real triple index, with its indexing and deletions counted.
class CountingIndex final : public TripleSemanticSearch {
 public:
  explicit CountingIndex(TripleIndexingService& inner) : inner_(inner) {}
  std::vector<SemanticTripleHit> sync_search(const std::string& n, const std::string& q, int limit,
                                             double min_score) override {
    return inner_.sync_search(n, q, limit, min_score);
  }
  int index_triples_batch(const std::string& n, const std::vector<nlohmann::json>& records) override {
    ++batches;
    return inner_.index_triples_batch(n, records);
  }
  std::optional<std::size_t> indexed_count(const std::string& n) override { return inner_.indexed_count(n); }
  void delete_triple(const std::string& n, const std::string& id) override {
    deleted.push_back(id);
    inner_.delete_triple(n, id);
  }
  int batches = 0;
  std::vector<std::string> deleted;

 private:
  TripleIndexingService& inner_;
};

class KnowledgeSemanticPassTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
    save({fact("f1", "林远", "持有", "青锋剑"), fact("f2", "沈月", "来自", "南海渔村")});
  }
  static KnowledgeTriple fact(const std::string& id, const std::string& s, const std::string& p, const std::string& o) {
    KnowledgeTriple triple;
    triple.id = id;
    triple.subject = s;
    triple.predicate = p;
    triple.object = o;
    return triple;
  }
  void save(std::vector<KnowledgeTriple> facts) {
    StoryKnowledge knowledge("n1");
    knowledge.facts = std::move(facts);
    persistence::SqliteKnowledgeRepository(*db_).save(knowledge);
  }
  nlohmann::json search(const std::string& query, int k = 1) {
    persistence::SqliteKnowledgeRepository repository(*db_);
    return KnowledgeService(repository, &index).search_knowledge("n1", query, k)["hits"];
  }

  persistence::SqliteWritesBypass bypass_;
  TempDir vectors_;
  std::shared_ptr<vectors::FileVectorStore> store_ = std::make_shared<vectors::FileVectorStore>(vectors_.path());
  TripleIndexingService triples_{store_, std::make_shared<llm::LocalEmbeddingService>()};
  CountingIndex index{triples_};
};

TEST_F(KnowledgeSemanticPassTest, IndexesOnceAndNeverAnswersADeletedFact) {
  auto hits = search("林远持有青锋剑");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], "f1");
  EXPECT_EQ(hits[0]["meta"]["match_type"], "semantic");
  EXPECT_EQ(index.batches, 1);
  EXPECT_EQ(store_->count("novel_n1_triples"), 2u);

  search("毫不相干的问题");  // the index is complete: no second indexing
  search("沈月");
  EXPECT_EQ(index.batches, 1);

  save({fact("f2", "沈月", "来自", "南海渔村")});  // f1 deleted
  hits = search("林远持有青锋剑", 5);
  for (const auto& hit : hits) EXPECT_NE(hit["id"], "f1");
  EXPECT_EQ(index.deleted, std::vector<std::string>{"f1"});
  EXPECT_EQ(store_->count("novel_n1_triples"), 1u);
  EXPECT_EQ(index.batches, 1);
}

}  // namespace
}  // namespace vellumor::application
