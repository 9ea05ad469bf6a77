/*
 * Drives whole-chapter indexing and character indexing over a real file vector store in a
 * temporary folder, with the local embedder. The tests index short Chinese texts, search them back
 * by wording, delete a point and look again. Store and embedder are shared by the fixture, so what
 * a service writes can also be counted directly in the store.
 */
#include "application/indexing/chapter_store_indexing.h"

#include <gtest/gtest.h>

#include "domain/bible/bible_entries.h"
#include "domain/ports/chapter_summarizer.h"
#include "infrastructure/llm/embeddings/local_embedding_service.h"
#include "infrastructure/vectors/file_vector_store.h"
#include "support/temp_dir.h"

namespace vellumor::application {
namespace {

class FirstSentence final : public domain::ChapterSummarizer {
 public:
  std::string summarize(std::string_view content, int) override {
    // The full stop "。" takes three bytes in UTF-8, so + 3 keeps it: "林远上山。他找到了剑。" gives "林远上山。".
    // The text must contain one, because the cut is measured from its position.
    return std::string(content.substr(0, content.find("。") + 3));
  }
};

class ChapterStoreIndexingTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<vectors::FileVectorStore> store =
      std::make_shared<vectors::FileVectorStore>(dir.path());
  std::shared_ptr<domain::EmbeddingService> embedder =
      std::make_shared<llm::LocalEmbeddingService>();
};

TEST_F(ChapterStoreIndexingTest, WholeChaptersGoToTheSharedCollectionByTheirSummary) {
  IndexingService service(store, embedder, std::make_shared<FirstSentence>());
  // Nothing makes the collection: the store refuses the insert.
  EXPECT_THROW(service.index_chapter("n1", 1, "林远上山。他找到了剑。"), std::runtime_error);
  store->create_collection(IndexingService::kCollection, embedder->get_dimension());
  service.index_chapter("n1", 1, "林远上山。他找到了剑。");
  service.index_chapter("n1", 2, "沈月出海。");
  auto hits = service.search_chapters("林远上山。", 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "n1_1");
  // ordered_json compares members in sequence, so this fixes the order of the payload keys as well
  // as their values.
  EXPECT_EQ(hits[0].payload,
            (nlohmann::ordered_json{
                {"novel_id", "n1"}, {"chapter_number", 1}, {"summary", "林远上山。"}}));
  service.delete_chapter("n1", 1);
  EXPECT_EQ(store->count("chapters"), 1u);
}

TEST_F(ChapterStoreIndexingTest, CharactersBySimilarityWithoutThemselves) {
  CharacterIndexer indexer(store, embedder);
  indexer.initialize_collection();
  const domain::bible::Character lin(domain::CharacterId("c1"), "林远", "少年剑客，性情沉稳");
  const domain::bible::Character shen(domain::CharacterId("c2"), "沈月", "少年剑客，性情跳脱");
  const domain::bible::Character blank(domain::CharacterId("c3"), "无名", "  ");
  indexer.batch_index_characters({&lin, &shen});
  try {
    indexer.index_character(blank);
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "角色描述为空，无法编入索引；请先填写角色描述");
  }
  EXPECT_THROW(indexer.search_by_description(" "), std::invalid_argument);
  EXPECT_EQ(indexer.search_by_description("林远: 少年剑客，性情沉稳", 1).at(0).id, "c1");
  // Two are asked for and two points exist, yet one comes back, because c1 is left out of its own
  // results.
  auto similar = indexer.find_similar_characters("c1", 2);
  ASSERT_EQ(similar.size(), 1u);
  EXPECT_EQ(similar[0].id, "c2");
  indexer.delete_character("c2");
  EXPECT_TRUE(indexer.find_similar_characters("c1", 2).empty());
}

}  // namespace
}  // namespace vellumor::application
