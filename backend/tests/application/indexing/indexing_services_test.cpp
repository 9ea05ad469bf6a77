/*
 * Exercises triple and chapter indexing over a real file store wrapped in a counter, so the tests
 * can check both what was stored and how often the store was asked. Both services share that store
 * and one embedder, and each keeps its own collection per book, such as novel_n1_triples and
 * novel_n1_chunks. Tests that read metadata.json flush the inner store first. The last test runs
 * the renumbering step over points that both services wrote.
 */
#include <gtest/gtest.h>

#include <iterator>

#include "application/indexing/chapter_indexing_service.h"
#include "application/indexing/indexing_services.h"
#include "application/indexing/triple_indexing_service.h"
#include "application/indexing/vector_chapter_renumbering.h"
#include "infrastructure/llm/embeddings/local_embedding_service.h"
#include "infrastructure/vectors/file_vector_store.h"
#include "support/temp_dir.h"

namespace vellumor::application {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The real file store, with the calls that matter counted.
class CountingStore final : public domain::VectorStore {
 public:
  explicit CountingStore(const fs::path& folder) : inner(folder) {}
  void insert(std::string_view c, std::string_view id, const domain::EmbeddingVector& v,
              const nlohmann::ordered_json& p) override {
    // Counted before forwarding, so even an insert the store refuses is counted. A count of 0
    // therefore means that no write was attempted.
    ++writes;
    inner.insert(c, id, v, p);
  }
  void insert_batch(std::string_view c, const std::vector<domain::VectorPoint>& points) override {
    // A batch counts as one write whatever its size, which tells one batch of two points from two
    // single inserts.
    ++writes;
    inner.insert_batch(c, points);
  }
  std::vector<domain::VectorSearchHit> search(std::string_view c, const domain::EmbeddingVector& v,
                                              int limit) override {
    // Keeps the limit as the service passed it, which can differ from the one the test gave to the
    // service.
    asked_limits.push_back(limit);
    return inner.search(c, v, limit);
  }
  void delete_(std::string_view c, std::string_view id) override { inner.delete_(c, id); }
  void create_collection(std::string_view c, int d) override { inner.create_collection(c, d); }
  void delete_collection(std::string_view c) override { inner.delete_collection(c); }
  std::vector<std::string> list_collections() override { return inner.list_collections(); }
  std::optional<std::size_t> count(std::string_view c) override { return inner.count(c); }
  std::optional<int> renumber_chapter_metadata_for_novel(
      const domain::ChapterRenumberSpec& spec, const std::vector<std::string>& names) override {
    return inner.renumber_chapter_metadata_for_novel(spec, names);
  }

  // Public because the tests call flush() on it directly; CountingStore forwards no such call.
  vectors::FileVectorStore inner;
  int writes = 0;
  std::vector<int> asked_limits;
};

class IndexingServicesTest : public ::testing::Test {
 protected:
  // Declared before the store, since members are built in this order and the store needs
  // dir.path(). They are destroyed in reverse, so the folder outlives the fixture's hold on the
  // store.
  TempDir dir;
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>(dir.path());
  std::shared_ptr<domain::EmbeddingService> embedder =
      std::make_shared<llm::LocalEmbeddingService>();
  TripleIndexingService triples{store, embedder};
  ChapterIndexingService chapters{store, embedder};

  json triple(const std::string& id, const std::string& subject, const std::string& predicate,
              const std::string& object, const std::string& subject_type = "character",
              const std::string& object_type = "item") {
    return {{"id", id},         {"subject", subject},           {"predicate", predicate},
            {"object", object}, {"subject_type", subject_type}, {"object_type", object_type}};
  }
};

TEST_F(IndexingServicesTest, TripleSentences) {
  struct Case {
    json triple;
    std::string sentence;
  };
  // The first row's empty description adds neither words nor a second space. The second row has no
  // subject_type, so only the object gets a label. The third lacks a predicate, and that alone
  // makes the whole sentence empty.
  const Case cases[] = {
      {{{"subject", "林远"},
        {"predicate", "拥有"},
        {"object", "青锋剑"},
        {"subject_type", "character"},
        {"object_type", "item"},
        {"description", ""}},
       "林远拥有青锋剑 角色:林远 道具:青锋剑"},
      {{{"subject", "林远"},
        {"predicate", "住在"},
        {"object", "青州"},
        {"description", "自幼"},
        {"object_type", "location"}},
       "林远住在青州 自幼 地点:青州"},
      {{{"subject", "林远"}, {"predicate", ""}, {"object", "青州"}, {"subject_type", "faction"}},
       ""},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(TripleIndexingService::triple_sentence(row.triple), row.sentence)
        << row.triple.dump();
  }
}

TEST_F(IndexingServicesTest, BatchIndexesOnceAndSearchOverFetchesTwiceTheLimit) {
  std::vector<json> batch = {
      triple("t1", "林远", "拥有", "青锋剑"), triple("t2", "沈月", "守护", "玉佩"),
      triple("t3", "林远", "", "青州", "faction", "faction")};  // blank: not counted
  // Only this record names a chapter. The value comes back below as chapter_number 7, so
  // first_appearance feeds that payload field.
  batch[1]["first_appearance"] = 7;
  EXPECT_EQ(triples.index_triples_batch("n1", batch), 2);
  EXPECT_EQ(store->writes, 1);
  EXPECT_EQ(store->count("novel_n1_triples"), 2u);

  // The query is t1's indexed sentence word for word, hence the score of 1.0 below.
  auto hits = triples.search_triples("n1", "林远拥有青锋剑 角色:林远 道具:青锋剑", 5, 0.5);
  // The caller wants 5 and the store is asked for 2 * 5 = 10. The store's search takes no score
  // floor and no type, so the service drops hits afterwards and needs spare candidates.
  EXPECT_EQ(store->asked_limits, std::vector<int>{10});
  ASSERT_EQ(hits.size(), 1u);  // the other sentence scores below the floor
  EXPECT_EQ(hits[0].id, "t1");
  EXPECT_DOUBLE_EQ(hits[0].score, 1.0);
  EXPECT_EQ(hits[0].payload["text"], "林远拥有青锋剑 角色:林远 道具:青锋剑");
  // No record in the batch sets a confidence, so 1.0 is the default.
  EXPECT_EQ(hits[0].payload["confidence"], 1.0);

  // A floor of 0.0 lets both sentences through, and the closer one, t2, must come first.
  auto all = triples.search_triples("n1", "沈月守护玉佩", 5, 0.0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].payload["chapter_number"], 7);
  EXPECT_TRUE(
      triples.search_triples("n1", "沈月守护玉佩", 5, 0.0, std::string("location")).empty());

  triples.delete_triple("n1", "t1");
  EXPECT_EQ(store->count("novel_n1_triples"), 1u);
}

// A search is a read: a book never indexed finds nothing and gets no storage.
TEST_F(IndexingServicesTest, SearchOfAMissingCollectionCreatesNothing) {
  EXPECT_TRUE(triples.search_triples("n2", "林远").empty());
  // nullopt means that the collection does not exist, whereas an empty collection would count 0.
  EXPECT_EQ(store->count("novel_n2_triples"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "novel_n2_triples"));
}

TEST_F(IndexingServicesTest, ChapterSummaryReplacesItsPoint) {
  chapters.index_chapter_summary("n1", 3, "第一稿");
  // Both drafts get the id n1_ch3_summary, so the second overwrites the first. Three index calls
  // thus leave two points.
  chapters.index_chapter_summary("n1", 3, "第二稿");
  chapters.index_bible_snippet("n1", 3, "青州多雨", std::string("s1"));
  // The file is read from disk next, so pending changes must be written out before that.
  store->inner.flush();
  const auto metadata =
      nlohmann::ordered_json::parse(read_file(dir / "novel_n1_chunks/metadata.json"));
  ASSERT_EQ(metadata.size(), 2u);
  EXPECT_EQ(metadata["n1_ch3_summary"]["payload"],
            (nlohmann::ordered_json{{"chapter_number", 3},
                                    {"text", "第二稿"},
                                    {"kind", "chapter_summary"},
                                    {"novel_id", "n1"}}));
  EXPECT_TRUE(metadata.contains("n1_ch3_bible_s1"));
}

TEST_F(IndexingServicesTest, BadInputIsRefusedAndNothingIsWritten) {
  struct Case {
    // Held as a function so that the call runs inside the loop's try block and not while the table
    // is built.
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {[&] { chapters.index_chapter_summary("n1", 0, "摘要"); },
       "章节号须从 1 起，请选择一个已有的章节后再试"},
      {[&] { chapters.index_chapter_summary("", 1, "摘要"); },
       "书的编号为空：请求没有指明是哪本书，请从书库重新打开这本书后再试"},
      {[&] { chapters.index_chapter_summary("n1", 1, "  \n"); },
       "章节摘要为空，无法编入索引；请先生成或填写本章摘要"},
      {[&] { chapters.index_bible_snippet("n1", 1, ""); },
       "设定片段为空，无法编入索引；请先填写设定内容"},
      {[&] { chapters.index_chapter_summary("../x", 1, "摘要"); },
       "书的编号「../x」无效，请从书库重新打开这本书后再试"},
      {[&] {
         // Predicate and object are missing too, yet the message speaks of the missing id, so the
         // id is checked before them.
         triples.index_triple("n1", json{{"subject", "林远"}});
       },
       "这条知识三元组没有编号，无法编入索引；请刷新知识面板后重试"},
      {[&] { triples.search_triples("n1", " "); }, "检索内容为空，请输入要查找的内容后再试"},
  };
  for (const auto& row : cases) {
    try {
      row.call();
      ADD_FAILURE() << "accepted: " << row.message;
    } catch (const std::invalid_argument& error) {
      // row.message is a std::string, so the texts are compared and not the pointers.
      EXPECT_EQ(error.what(), row.message);
    }
  }
  EXPECT_EQ(store->writes, 0);
  // No collection may be left behind either, so the input has to be checked before a collection is
  // created.
  EXPECT_TRUE(store->list_collections().empty());
  // Nothing under the test's own folder; a look beside it would judge
  // whatever else the machine keeps there.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir.path()),
                          fs::recursive_directory_iterator()),
            0);
}

TEST_F(IndexingServicesTest, ChapterDeleteRenumbersThePoints) {
  // Chapter 3 has no point, standing for the chapter being deleted. Its number is free, so chapter
  // 4 can move down to 3.
  for (int chapter : {1, 2, 4})
    chapters.index_chapter_summary("n1", chapter, "第" + std::to_string(chapter) + "章");
  auto with_chapter = triple("t1", "林远", "拥有", "青锋剑");
  with_chapter["chapter_number"] = 4;
  triples.index_triple("n1", with_chapter);
  // The step takes a function that hands out the store, not the store itself. That function may
  // return null, as the call at the end of this test does.
  VectorChapterRenumbering step([this] { return std::shared_ptr<domain::VectorStore>(store); });
  step.on_chapter_deleted("n1", 3);
  store->inner.flush();
  const auto chunks =
      nlohmann::ordered_json::parse(read_file(dir / "novel_n1_chunks/metadata.json"));
  // The text still says 4, which shows that this is the old chapter 4 point under a new id.
  // Renumbering changes the id and leaves the indexed words alone.
  EXPECT_EQ(chunks["n1_ch3_summary"]["payload"]["text"], "第4章");
  EXPECT_FALSE(chunks.contains("n1_ch4_summary"));
  const auto facts =
      nlohmann::ordered_json::parse(read_file(dir / "novel_n1_triples/metadata.json"));
  // A triple's id holds no chapter number, so t1 keeps its key and only the number in its payload
  // goes from 4 to 3.
  EXPECT_EQ(facts["t1"]["payload"]["chapter_number"], 3);

  // No store: the step does nothing and never throws.
  VectorChapterRenumbering([] {
    return std::shared_ptr<domain::VectorStore>();
  }).on_chapter_deleted("n1", 1);
  // With either dependency null the factory returns null, so callers must check the result before
  // using it.
  EXPECT_EQ(make_triple_indexing_service(nullptr, embedder), nullptr);
  EXPECT_EQ(make_chapter_indexing_service(store, nullptr), nullptr);
}

}  // namespace
}  // namespace vellumor::application
