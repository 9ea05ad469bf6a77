// The knowledge search over the triple index, kept by the background sync:
// a search never indexes, a saved fact is found once synced, an edited fact
// is answered with its new words and a deleted one never.

#include <algorithm>
#include <atomic>
#include <cmath>

#include <gtest/gtest.h>

#include "application/indexing/triple_index_sync.h"
#include "application/indexing/triple_indexing_service.h"
#include "application/indexing/vector_reembedding.h"
#include "application/knowledge/knowledge_service.h"
#include "domain/ports/embedding_service.h"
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

// The real triple index, with its indexing counted.
class CountingIndex final : public TripleSemanticSearch {
 public:
  explicit CountingIndex(TripleIndexingService& inner) : inner_(inner) {}
  std::vector<SemanticTripleHit> sync_search(const std::string& n, const std::string& q, int limit,
                                             double min_score) override {
    return inner_.sync_search(n, q, limit, min_score);
  }
  int index_triples_batch(const std::string& n,
                          const std::vector<nlohmann::json>& records) override {
    ++batches;
    return inner_.index_triples_batch(n, records);
  }
  std::optional<std::size_t> indexed_count(const std::string& n) override {
    return inner_.indexed_count(n);
  }
  void delete_triple(const std::string& n, const std::string& id) override {
    inner_.delete_triple(n, id);
  }
  int batches = 0;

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
  static KnowledgeTriple fact(const std::string& id, const std::string& s, const std::string& p,
                              const std::string& o) {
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
  void sync_novel() {
    sync.novel_changed("n1");
    sync.wait_idle();
  }
  static std::vector<std::string> ids_of(const nlohmann::json& hits) {
    std::vector<std::string> ids;
    for (const auto& hit : hits)
      ids.push_back(hit["id"].get<std::string>() + ":" +
                    hit["meta"]["match_type"].get<std::string>());
    return ids;
  }

  persistence::SqliteWritesBypass bypass_;
  TempDir vectors_;
  std::shared_ptr<vectors::FileVectorStore> store_ =
      std::make_shared<vectors::FileVectorStore>(vectors_.path());
  std::shared_ptr<TripleIndexingService> triples_ = std::make_shared<TripleIndexingService>(
      store_, std::make_shared<llm::LocalEmbeddingService>());
  CountingIndex index{*triples_};
  TripleIndexSync sync{[this]() -> persistence::DatabaseConnection& { return *db_; },
                       [this] { return triples_; }};
};

// A search re-indexed the whole book inside the request whenever its vector
// pass found nothing, and a new fact stayed unfound until then.
TEST_F(KnowledgeSemanticPassTest, SearchNeverIndexesTheSyncDoes) {
  EXPECT_EQ(ids_of(search("林远持有青锋剑")),
            std::vector<std::string>{});  // nothing indexed, no text hit
  EXPECT_EQ(index.batches, 0);
  EXPECT_EQ(store_->count("novel_n1_triples"), std::nullopt);  // the search created nothing

  sync_novel();
  EXPECT_EQ(ids_of(search("林远持有青锋剑")), std::vector<std::string>{"f1:semantic"});
  EXPECT_EQ(store_->count("novel_n1_triples"), 2u);

  sync_novel();  // nothing changed: nothing embedded again
  save({fact("f1", "林远", "持有", "青锋剑"), fact("f2", "沈月", "来自", "南海渔村"),
        fact("f3", "顾长风", "驻守", "北境雁门关")});
  sync.facts_changed("n1", {"f3"});
  sync.wait_idle();
  EXPECT_EQ(ids_of(search("顾长风驻守北境雁门关")), std::vector<std::string>{"f3:semantic"});
  EXPECT_EQ(store_->count("novel_n1_triples"), 3u);
}

// Scores of 1/(1+d²) never fell under the 0.2 floor for unit vectors, so
// unrelated facts were answered as semantic hits.
TEST_F(KnowledgeSemanticPassTest, FloorAppliesToCosineSimilarity) {
  sync_novel();
  EXPECT_EQ(ids_of(search("毫不相干的问题", 5)), std::vector<std::string>{});
  const auto hits = search("林远持有青锋剑", 5);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0]["id"], "f1");
  EXPECT_GE(hits[0]["meta"]["score"].get<double>(), KnowledgeService::kSemanticMinScore);
  EXPECT_LE(hits[0]["meta"]["score"].get<double>(), 1.0);
}

// An edited fact was answered with the words it was indexed with, and the
// query naming a fact's subject could rank that fact below similar ones.
TEST_F(KnowledgeSemanticPassTest, AnswersFactsAsStoredNowSubjectMatchFirst) {
  sync_novel();
  save({fact("f1", "林远", "持有", "断水刀"),
        fact("f2", "沈月", "来自", "南海渔村")});  // not reported
  auto hits = search("林远持有青锋剑");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["text"], "林远持有断水刀");

  save({fact("f2", "沈月", "来自", "南海渔村"),
        fact("f4", "林远的师父", "是", "沈月")});  // f1 deleted
  EXPECT_EQ(ids_of(search("林远持有青锋剑", 5)), std::vector<std::string>{});
  sync_novel();  // the comparison drops the deleted fact's vector and adds the new one
  std::vector<std::string> indexed;
  const auto points = store_->list_points("novel_n1_triples");
  ASSERT_TRUE(points);
  for (const auto& point : *points) indexed.push_back(point.id);
  std::sort(indexed.begin(), indexed.end());
  EXPECT_EQ(indexed, (std::vector<std::string>{"f2", "f4"}));

  EXPECT_EQ(ids_of(search("沈月", 2)), (std::vector<std::string>{"f2:text", "f4:semantic"}));
}

// The subject lookup picks rows by key, led by the wanted subjects: this
// book's facts under the subject as typed or lower-cased, in saving order,
// each once, never another book's fact of the same id and subject.
TEST_F(KnowledgeSemanticPassTest, SubjectHitsAreThisBooksOwnInSavingOrder) {
  add_novel("n2");
  save({fact("f1", "Lin", "holds", "a sword"), fact("f2", "沈月", "来自", "南海渔村"),
        fact("f3", "lin", "knows", "沈月")});
  StoryKnowledge other("n2");
  other.facts = {fact("f1", "Lin", "guards", "the gate"), fact("f9", "lin", "rides", "north")};
  persistence::SqliteKnowledgeRepository(*db_).save(other);
  const auto hits = search("Lin", 5);
  EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"f1:text", "f3:text"}));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0]["text"], "Linholdsa sword");
}

// A fact saved while vector search was off waited up to two minutes after
// it was turned on: the skipped comparison had counted as done.
TEST_F(KnowledgeSemanticPassTest, WhatWasSavedWhileSearchWasOffIsIndexedAtTheFirstSearchOnceOn) {
  std::atomic<bool> on{false};
  TripleIndexSync gated{
      [this]() -> persistence::DatabaseConnection& { return *db_; },
      [&]() -> std::shared_ptr<TripleIndexingService> { return on ? triples_ : nullptr; }};
  gated.facts_changed("n1", {"f1", "f2"});
  gated.ensure_reconciled("n1");  // a search while off
  gated.wait_idle();
  EXPECT_EQ(store_->count("novel_n1_triples"), std::nullopt);
  on = true;
  gated.ensure_reconciled("n1");  // the first search once on
  gated.wait_idle();
  EXPECT_EQ(store_->count("novel_n1_triples"), 2u);
}

// An embedder of another kind and length: 16 buckets of the text's bytes.
class BucketEmbedder final : public domain::EmbeddingService {
 public:
  domain::EmbeddingVector embed(std::string_view text) override {
    domain::EmbeddingVector vector(16, 0.0);
    for (const unsigned char byte : text) vector[byte % 16] += 1.0;
    double norm = 0.0;
    for (const double value : vector) norm += value * value;
    if (norm > 0) {
      for (double& value : vector) value /= std::sqrt(norm);
    }
    return vector;
  }
  std::vector<domain::EmbeddingVector> embed_batch(const std::vector<std::string>& texts) override {
    std::vector<domain::EmbeddingVector> vectors;
    for (const auto& text : texts) vectors.push_back(embed(text));
    return vectors;
  }
  int get_dimension() const override { return 16; }
};

// After a switch of embedder the old vectors answer no query of the new one:
// every point is embedded again from its text and keeps its id and payload.
TEST_F(KnowledgeSemanticPassTest, AnotherEmbedderRebuildsEveryCollectionFromItsTexts) {
  sync_novel();
  store_->insert("novel_n1_triples", "bare", llm::LocalEmbeddingService().embed("无原文"),
                 nlohmann::ordered_json{{"triple_id", "bare"}});
  auto before = *store_->list_points("novel_n1_triples");
  BucketEmbedder other;
  const ReembedReport report = reembed_collections(*store_, other);
  EXPECT_EQ(report.collections, 1u);
  EXPECT_EQ(report.points, 2u);
  EXPECT_EQ(report.dropped, 1u);
  EXPECT_EQ(report.failed, 0u);
  EXPECT_EQ(store_->count("novel_n1_triples"), 2u);
  for (const auto& point : before) {
    if (point.id == "bare") continue;
    const std::string text = point.payload["text"].get<std::string>();
    const auto hits = store_->search("novel_n1_triples", other.embed(text), 1);
    ASSERT_EQ(hits.size(), 1u) << text;
    EXPECT_EQ(hits[0].id, point.id);
    EXPECT_NEAR(hits[0].score, 1.0, 1e-6);
    EXPECT_EQ(hits[0].payload, point.payload);
  }
}

}  // namespace
}  // namespace vellumor::application
