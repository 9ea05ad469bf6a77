#include "infrastructure/vectors/file_vector_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "domain/chapter/chapter_renumber.h"
#include "support/temp_dir.h"

namespace vellumor::vectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The number of vectors the collection's index file holds, dead ones too.
std::size_t index_vectors(const fs::path& folder) {
  return json::parse(read_file(folder / "index.faiss"))["vectors"].size();
}

std::vector<std::string> hit_ids(const std::vector<domain::VectorSearchHit>& hits) {
  std::vector<std::string> ids;
  for (const auto& hit : hits) ids.push_back(hit.id);
  return ids;
}

TEST(FileVectorStoreTest, ScoresLimitsAndFilesAsWritten) {
  TempDir dir;
  FileVectorStore store(dir.path());
  store.create_collection("c", 2);
  EXPECT_TRUE(store.search("c", {0, 0}, 5).empty());  // empty collection
  store.insert("c", "a", {0, 0}, {{"name", "林远"}});
  store.insert("c", "b", {1, 0}, ordered_json::object());
  store.insert("c", "z", {5, 5}, ordered_json::object());
  auto hits = store.search("c", {0, 0}, 10);
  ASSERT_EQ(hit_ids(hits), (std::vector<std::string>{"a", "b", "z"}));  // at most the 3 held
  EXPECT_DOUBLE_EQ(hits[0].score, 1.0);
  EXPECT_DOUBLE_EQ(hits[1].score, 0.5);
  EXPECT_EQ(hits[0].payload["name"], "林远");
  EXPECT_EQ(store.count("c"), 3u);
  EXPECT_EQ(store.count("nope"), std::nullopt);

  EXPECT_EQ(read_file(dir / "c/index.faiss"),
            R"({"dimension": 2, "vectors": [[0.0, 0.0], [1.0, 0.0], [5.0, 5.0]]})");
  const std::string head = "{\n  \"a\": {\n    \"idx\": 0,\n    \"payload\": {\n      \"name\": \"林远\"\n    }\n  },\n";
  EXPECT_EQ(read_file(dir / "c/metadata.json").substr(0, head.size()), head);

  // Another instance reads the same state back.
  FileVectorStore again(dir.path());
  EXPECT_EQ(again.list_collections(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(hit_ids(again.search("c", {0, 0}, 2)), (std::vector<std::string>{"a", "b"}));

  // A query of another length is refused, not compared over the shorter one.
  try {
    store.search("c", {0, 0, 0}, 2);
    FAIL() << "a 3-long query was compared";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to search vectors: vector dimension mismatch: expected 2, got 3");
  }
  try {
    store.insert("missing", "x", {1, 1}, ordered_json::object());
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to insert vector: Collection missing does not exist");
  }
}

TEST(FileVectorStoreTest, CompactionWaitsUntilDeadVectorsOutnumberLiveOnes) {
  TempDir dir;
  FileVectorStore store(dir.path());
  store.create_collection("c", 1);
  for (int i = 0; i < 4; ++i) store.insert("c", "v" + std::to_string(i), {double(i)}, {{"i", i}});
  store.delete_("c", "v0");
  store.delete_("c", "v1");
  EXPECT_EQ(index_vectors(dir / "c"), 4u);  // 2 live of 4: no compaction
  store.delete_("c", "v2");
  EXPECT_EQ(index_vectors(dir / "c"), 1u);
  const auto metadata = json::parse(read_file(dir / "c/metadata.json"));
  EXPECT_EQ(metadata, (json{{"v3", {{"idx", 0}, {"payload", {{"i", 3}}}}}}));
  EXPECT_EQ(hit_ids(store.search("c", {3}, 4)), (std::vector<std::string>{"v3"}));

  // The same id twice: one entry, and the first vector is dead.
  store.insert("c", "v3", {7}, {{"i", 7}});
  EXPECT_EQ(store.count("c"), 1u);
  EXPECT_EQ(index_vectors(dir / "c"), 2u);
  // Deleting every entry keeps the dead vectors.
  store.delete_("c", "v3");
  EXPECT_EQ(index_vectors(dir / "c"), 2u);
  EXPECT_TRUE(store.search("c", {7}, 4).empty());
}

TEST(FileVectorStoreTest, DimensionZeroCollectionTakesTheFirstVectorsLength) {
  TempDir dir;
  FileVectorStore store(dir.path());
  store.create_collection("c", 0);
  store.create_collection("c", 0);
  store.insert("c", "a", domain::EmbeddingVector(1536, 0.5), ordered_json::object());
  EXPECT_EQ(json::parse(read_file(dir / "c/index.faiss"))["dimension"], 1536);
  store.create_collection("c", 0);  // kept
  EXPECT_EQ(store.count("c"), 1u);
  store.create_collection("c", 8);  // another dimension: rebuilt empty
  EXPECT_EQ(store.count("c"), 0u);
}

TEST(FileVectorStoreTest, InvalidNamesAreRefusedAndNothingOutsideIsTouched) {
  TempDir dir;
  const fs::path root = dir / "store";
  dir.write("sibling/keep.txt", "x");
  FileVectorStore store(root);
  for (const std::string name : {"", ".", "..", "../sibling", "a/b", "a..b", "/tmp/x", "中文", "a b"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(store.create_collection(name, 2), std::invalid_argument);
    EXPECT_THROW(store.insert(name, "x", {1, 2}, ordered_json::object()), std::invalid_argument);
    EXPECT_THROW(store.delete_collection(name), std::invalid_argument);
    EXPECT_THROW(store.search(name, {1, 2}, 1), std::invalid_argument);
  }
  try {
    store.delete_collection("..");
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Failed to delete collection: invalid collection name: ..");
  }
  EXPECT_TRUE(fs::exists(dir / "sibling/keep.txt"));
  EXPECT_TRUE(store.list_collections().empty());
}

TEST(FileVectorStoreTest, UnreadableCollectionIsSkippedOthersLoad) {
  TempDir dir;
  {
    FileVectorStore store(dir.path());
    store.create_collection("good", 1);
    store.insert("good", "a", {1}, ordered_json::object());
  }
  dir.write("bad/index.faiss", "{not json");
  dir.write("bad/metadata.json", "{}");
  dir.write("not_a_collection/readme.txt", "x");
  FileVectorStore store(dir.path());
  EXPECT_EQ(store.count("good"), 1u);
  EXPECT_THROW(store.search("bad", {1}, 1), std::runtime_error);
}

TEST(FileVectorStoreTest, RenumberMovesLaterChapterSummaries) {
  struct Case {
    std::vector<int> chapters;
    std::vector<std::string> expected_ids;
    std::vector<int> expected_numbers;
    int expected_changes;
  };
  const Case cases[] = {
      // Chapter 4 moves first and frees its id for chapter 5.
      {{1, 2, 4, 5}, {"n1_ch1_summary", "n1_ch2_summary", "n1_ch3_summary", "n1_ch4_summary"}, {1, 2, 3, 4}, 2},
      // Chapter 3's own entry is still there: every id is taken, payloads only.
      {{1, 2, 3, 4, 5},
       {"n1_ch1_summary", "n1_ch2_summary", "n1_ch3_summary", "n1_ch4_summary", "n1_ch5_summary"},
       {1, 2, 2, 3, 4},
       3},
  };
  for (const auto& row : cases) {
    TempDir dir;
    FileVectorStore store(dir.path());
    store.create_collection("novel_n1_chunks", 1);
    for (int chapter : row.chapters) {
      store.insert("novel_n1_chunks", "n1_ch" + std::to_string(chapter) + "_summary", {double(chapter)},
                   {{"chapter_number", chapter}, {"text", "摘要"}, {"kind", "chapter_summary"}, {"novel_id", "n1"}});
    }
    const auto changed =
        store.renumber_chapter_metadata_for_novel(domain::ChapterRenumberSpec{"n1", 3}, {"novel_n1_chunks", "gone"});
    EXPECT_EQ(changed, row.expected_changes);
    const auto metadata = ordered_json::parse(read_file(dir / "novel_n1_chunks/metadata.json"));
    std::vector<std::string> ids;
    std::vector<int> numbers;
    for (const auto& [id, entry] : metadata.items()) {
      ids.push_back(id);
      numbers.push_back(entry["payload"]["chapter_number"]);
    }
    EXPECT_EQ(ids, row.expected_ids);
    EXPECT_EQ(numbers, row.expected_numbers);
    // The vectors stay with their points: chapter 5's vector is now "ch4".
    auto hits = store.search("novel_n1_chunks", {5.0}, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].payload["chapter_number"], 4);
  }
}

// A save killed after its first file was replaced leaves the folder loadable
// and consistent: the new pair, since both new files were complete.
TEST(FileVectorStoreTest, SaveKilledBetweenItsTwoFilesStillLoads) {
  TempDir dir;
  {
    FileVectorStore store(dir.path());
    store.create_collection("c", 1);
    for (int i = 0; i < 4; ++i) store.insert("c", "v" + std::to_string(i), {double(i)}, {{"i", i}});
    store.delete_("c", "v0");
    store.delete_("c", "v1");
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileVectorStore::Options options;
    options.between_files_of_save = [] { ::_exit(0); };
    FileVectorStore store(dir.path(), options);
    store.delete_("c", "v2");  // compacts: every position moves; killed inside the save
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);  // it died inside the save
  EXPECT_TRUE(fs::exists(dir / "c/save.commit"));

  FileVectorStore store(dir.path());
  EXPECT_EQ(store.count("c"), 1u);
  auto hits = store.search("c", {3}, 4);
  ASSERT_EQ(hit_ids(hits), (std::vector<std::string>{"v3"}));
  EXPECT_DOUBLE_EQ(hits[0].score, 1.0);
  EXPECT_EQ(index_vectors(dir / "c"), 1u);
  EXPECT_FALSE(fs::exists(dir / "c/save.commit"));
  EXPECT_FALSE(fs::exists(dir / "c/metadata.json.tmp"));
}

TEST(FileVectorStoreTest, TwoProcessesInsertingKeepBothVectors) {
  TempDir dir;
  FileVectorStore parent(dir.path());
  parent.create_collection("c", 2);
  constexpr int kPerProcess = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int code = 0;
      try {
        FileVectorStore store(dir.path());
        for (int i = 0; i < kPerProcess; ++i) {
          store.insert("c", "p" + std::to_string(p) + "_" + std::to_string(i), {double(p), double(i)},
                       ordered_json::object());
        }
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The parent's own instance sees the others' changes before it writes.
  parent.insert("c", "parent", {9, 9}, ordered_json::object());
  EXPECT_EQ(parent.count("c"), 2u * kPerProcess + 1);
  EXPECT_EQ(FileVectorStore(dir.path()).count("c"), 2u * kPerProcess + 1);
}

TEST(FileVectorStoreTest, BatchInsertAndCollectionLifecycle) {
  TempDir dir;
  FileVectorStore store(dir.path());
  store.create_collection("b", 1);
  store.create_collection("a", 1);
  store.insert_batch("a", {{"x", {1}, {{"k", 1}}}, {"y", {2}, {{"k", 2}}}, {"x", {3}, {{"k", 3}}}});
  EXPECT_EQ(store.count("a"), 2u);
  EXPECT_EQ(store.list_collections(), (std::vector<std::string>{"b", "a"}));
  store.delete_collection("b");
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_EQ(store.list_collections(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(store.compact_all(), 1);
}

}  // namespace
}  // namespace vellumor::vectors
