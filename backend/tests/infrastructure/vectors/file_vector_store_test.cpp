#include "infrastructure/vectors/file_vector_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "domain/chapter/chapter_renumber.h"
#include "infrastructure/vectors/collection_files.h"
#include "infrastructure/vectors/flat_l2_index.h"
#include "support/temp_dir.h"

namespace vellumor::vectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The number of vectors the collection's index file holds, dead ones too.
std::size_t index_vectors(const fs::path& folder) {
  return static_cast<std::size_t>(read_index_file(folder / "index.faiss").index.ntotal());
}

// What a folder's files are now: a save replaces them.
std::optional<FilesSignature> files_of(const fs::path& folder) { return files_signature(folder); }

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

  store.flush();
  const auto index = read_index_file(dir / "c/index.faiss").index;
  ASSERT_EQ(index.ntotal(), 3);
  EXPECT_EQ(std::vector<float>(index.data().begin(), index.data().end()),
            (std::vector<float>{0, 0, 1, 0, 5, 5}));
  if (!FlatL2Index::uses_faiss()) {
    EXPECT_EQ(read_file(dir / "c/index.faiss"),
              R"({"dimension": 2, "vectors": [[0.0, 0.0], [1.0, 0.0], [5.0, 5.0]]})");
  }
  const std::string head =
      "{\n  \"a\": {\n    \"idx\": 0,\n    \"payload\": {\n      \"name\": \"林远\"\n    }\n  },\n";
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
    EXPECT_STREQ(error.what(),
                 "Failed to search vectors: vector dimension mismatch: expected 2, got 3");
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
  store.flush();
  EXPECT_EQ(index_vectors(dir / "c"), 4u);  // 2 live of 4: no compaction
  store.delete_("c", "v2");
  store.flush();
  EXPECT_EQ(index_vectors(dir / "c"), 1u);
  const auto metadata = json::parse(read_file(dir / "c/metadata.json"));
  EXPECT_EQ(metadata, (json{{"v3", {{"idx", 0}, {"payload", {{"i", 3}}}}}}));
  EXPECT_EQ(hit_ids(store.search("c", {3}, 4)), (std::vector<std::string>{"v3"}));

  // The same id twice: one entry, and the first vector is dead.
  store.insert("c", "v3", {7}, {{"i", 7}});
  EXPECT_EQ(store.count("c"), 1u);
  store.flush();
  EXPECT_EQ(index_vectors(dir / "c"), 2u);
  // Deleting every entry keeps the dead vectors.
  store.delete_("c", "v3");
  store.flush();
  EXPECT_EQ(index_vectors(dir / "c"), 2u);
  EXPECT_TRUE(store.search("c", {7}, 4).empty());
}

TEST(FileVectorStoreTest, DimensionZeroCollectionTakesTheFirstVectorsLength) {
  TempDir dir;
  FileVectorStore store(dir.path());
  store.create_collection("c", 0);
  store.create_collection("c", 0);
  store.insert("c", "a", domain::EmbeddingVector(1536, 0.5), ordered_json::object());
  store.flush();
  EXPECT_EQ(read_index_file(dir / "c/index.faiss").index.dimension(), 1536);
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
  for (const std::string name :
       {"", ".", "..", "../sibling", "a/b", "a..b", "/tmp/x", "中文", "a b"}) {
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
      {{1, 2, 4, 5},
       {"n1_ch1_summary", "n1_ch2_summary", "n1_ch3_summary", "n1_ch4_summary"},
       {1, 2, 3, 4},
       2},
      // The deleted chapter's own summary goes with it (nothing deleted is
      // found again), and the later ones take the freed ids.
      {{1, 2, 3, 4, 5},
       {"n1_ch1_summary", "n1_ch2_summary", "n1_ch3_summary", "n1_ch4_summary"},
       {1, 2, 3, 4},
       3},
  };
  for (const auto& row : cases) {
    TempDir dir;
    FileVectorStore store(dir.path());
    store.create_collection("novel_n1_chunks", 1);
    for (int chapter : row.chapters) {
      store.insert("novel_n1_chunks", "n1_ch" + std::to_string(chapter) + "_summary",
                   {double(chapter)},
                   {{"chapter_number", chapter},
                    {"text", "摘要"},
                    {"kind", "chapter_summary"},
                    {"novel_id", "n1"}});
    }
    const auto changed = store.renumber_chapter_metadata_for_novel(
        domain::ChapterRenumberSpec{"n1", 3}, {"novel_n1_chunks", "gone"});
    EXPECT_EQ(changed, row.expected_changes);
    store.flush();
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
  // A triple of the deleted chapter is a fact of the story: it stays, renumbered.
  TempDir dir;
  FileVectorStore store(dir.path());
  store.create_collection("novel_n1_triples", 1);
  store.insert("novel_n1_triples", "t3", {3.0},
               {{"chapter_number", 3}, {"triple_id", "t3"}, {"text", "甲认识乙"}});
  EXPECT_EQ(store.renumber_chapter_metadata_for_novel(domain::ChapterRenumberSpec{"n1", 3},
                                                      {"novel_n1_triples"}),
            1);
  EXPECT_EQ(store.search("novel_n1_triples", {3.0}, 1).at(0).id, "t3");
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
    store.delete_("c", "v2");  // compacts: every position moves
    store.flush();             // killed inside the save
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
  parent.insert("c", "parent_early", {8, 8},
                ordered_json::object());  // unsaved while the others write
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
          store.insert("c", "p" + std::to_string(p) + "_" + std::to_string(i),
                       {double(p), double(i)}, ordered_json::object());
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
  // The parent's own instance sees the others' changes before it writes, and
  // keeps its own unsaved one on top.
  parent.insert("c", "parent", {9, 9}, ordered_json::object());
  EXPECT_EQ(parent.count("c"), 2u * kPerProcess + 2);
  parent.flush();
  EXPECT_EQ(FileVectorStore(dir.path()).count("c"), 2u * kPerProcess + 2);
}

TEST(FileVectorStoreTest, BatchInsertAndCollectionLifecycle) {
  TempDir dir;
  FileVectorStore store(dir.path());
  store.create_collection("b", 1);
  store.create_collection("a", 1);
  store.insert_batch("a", {{"x", {1}, {{"k", 1}}}, {"y", {2}, {{"k", 2}}}, {"x", {3}, {{"k", 3}}}});
  EXPECT_EQ(store.count("a"), 2u);
  EXPECT_EQ(store.list_collections(), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(store.has_collection("b"));
  EXPECT_FALSE(store.has_collection("zz"));
  EXPECT_FALSE(store.has_collection(".."));
  store.delete_collection("b");
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_FALSE(store.has_collection("b"));
  EXPECT_EQ(store.list_collections(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(store.compact_all(), 1);
  // Each name is answered as the listing would: by the files, whoever removed them.
  fs::remove_all(dir / "a");
  EXPECT_FALSE(store.has_collection("a"));
  EXPECT_TRUE(store.list_collections().empty());
}

// Reads used to write: a search re-indexed, dropped stale vectors or
// compacted, rewriting whole files on a request that only asked.
TEST(FileVectorStoreTest, ReadsNeverWriteAndChangesAreSavedBeforeTheStoreCloses) {
  TempDir dir;
  {
    FileVectorStore store(dir.path());
    store.create_collection("c", 2);
    store.insert_batch("c", {{"a", {1, 0}, {{"k", 1}}}, {"b", {0, 1}, {{"k", 2}}}});
    store.delete_("c", "b");
  }  // closing saves what was still in memory
  FileVectorStore store(dir.path());
  EXPECT_EQ(store.count("c"), 1u);
  const auto before = files_of(dir / "c");
  ASSERT_TRUE(before);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hit_ids(store.search("c", {1, 0}, 5)), (std::vector<std::string>{"a"}));
    EXPECT_EQ(store.count("c"), 1u);
    EXPECT_EQ(store.list_points("c")->size(), 1u);
  }
  store.flush();
  EXPECT_EQ(files_of(dir / "c"), before);
}

// Every collection ever searched stayed in memory: ten long books held
// hundreds of megabytes.
TEST(FileVectorStoreTest, OnlyRecentlyUsedCollectionsStayInMemory) {
  TempDir dir;
  FileVectorStore::Options options;
  options.resident_budget_bytes = 1;  // room for the one in use only
  FileVectorStore store(dir.path(), options);
  for (const std::string name : {"a", "b", "c"}) {
    store.create_collection(name, 2);
    store.insert(name, name + "1", {1, 2}, {{"name", name}});
  }
  store.flush();
  for (const std::string name : {"a", "b", "c", "a"}) {
    SCOPED_TRACE(name);
    const auto hits = store.search(name, {1, 2}, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].payload["name"], name);  // read again from its files when needed
    EXPECT_EQ(store.resident_count(), 1u);
  }
}

// After a crowd of saves, the books it touched stayed in memory for good,
// within the budget but long after anyone used them.
TEST(FileVectorStoreTest, ACollectionNobodyUsesLeavesMemoryAndIsReadAgainWhenNeeded) {
  TempDir dir;
  FileVectorStore::Options options;
  options.resident_idle_ms = 20;
  options.save_quiet_ms = 10;
  FileVectorStore store(dir.path(), options);
  store.create_collection("a", 2);
  store.insert("a", "a1", {1, 2}, {{"name", "a"}});
  ASSERT_EQ(store.resident_count(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (store.resident_count() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(store.resident_count(), 0u);
  EXPECT_EQ(store.slot_count(), 0u);               // nor does its empty slot stay
  const auto hits = store.search("a", {1, 2}, 1);  // saved before it left
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].payload["name"], "a");
}

// The books digested after a crowd of saves each add their chapters' points:
// with the store's own budget they no longer all stay in memory (sixteen
// books of about a megabyte each, which the earlier 64 MB budget all kept).
TEST(FileVectorStoreTest, TheDefaultBudgetKeepsOnlyAFewBooksInMemory) {
  TempDir dir;
  FileVectorStore store(dir.path());
  constexpr int kBooks = 16;
  constexpr int kPoints = 256;
  constexpr int kDimension = 1024;  // 4 KB of floats a point: about 1 MB a book
  for (int book = 0; book < kBooks; ++book) {
    const std::string name = "book" + std::to_string(book);
    store.create_collection(name, kDimension);
    std::vector<vellumor::domain::VectorPoint> points;
    for (int point = 0; point < kPoints; ++point) {
      vellumor::domain::EmbeddingVector vector(kDimension, 0.0);
      vector[point % kDimension] = 1.0;
      points.push_back(
          {name + "-" + std::to_string(point), std::move(vector), {{"chapter", point}}});
    }
    store.insert_batch(name, points);
    store.flush();
  }
  for (int book = 0; book < kBooks; ++book) {
    vellumor::domain::EmbeddingVector query(kDimension, 0.0);
    query[3] = 1.0;
    ASSERT_EQ(hit_ids(store.search("book" + std::to_string(book), query, 1)),
              std::vector<std::string>{"book" + std::to_string(book) + "-3"});
  }
  EXPECT_LE(store.resident_count(), static_cast<std::size_t>(kBooks / 2));
  EXPECT_GE(store.resident_count(), 1u);
}

// A folder written before the store kept FAISS's index form (JSON text) is
// read as it is and written in this build's form at its next save.
TEST(FileVectorStoreTest, OlderJsonIndexIsReadAndConvertedOnSave) {
  TempDir dir;
  dir.write("c/index.faiss", R"({"dimension": 2, "vectors": [[1.0, 0.0], [0.0, 1.0]]})");
  dir.write("c/metadata.json",
            R"({"x": {"idx": 0, "payload": {"n": 1}}, "y": {"idx": 1, "payload": {"n": 2}}})");
  FileVectorStore store(dir.path());
  const auto hits = store.search("c", {0, 1}, 1);
  ASSERT_EQ(hit_ids(hits), std::vector<std::string>{"y"});
  EXPECT_EQ(hits[0].payload["n"], 2);
  store.flush();
  const auto file = read_index_file(dir / "c/index.faiss");
  EXPECT_FALSE(file.in_older_form);
  EXPECT_EQ(file.index.ntotal(), 2);
  EXPECT_EQ(read_file(dir / "c/index.faiss").front() == '{', !FlatL2Index::uses_faiss());
  EXPECT_EQ(FileVectorStore(dir.path()).count("c"), 2u);
}

// Unit vectors: a score 1 / (1 + d²) reads back as the cosine 1 − d²/2, so a
// floor on similarity means what it says (orthogonal texts score 0, not 1/3).
TEST(FileVectorStoreTest, ScoresConvertToCosineSimilarity) {
  TempDir dir;
  FileVectorStore store(dir.path());
  store.create_collection("c", 2);
  store.insert("c", "same", {1, 0}, ordered_json::object());
  store.insert("c", "orthogonal", {0, 1}, ordered_json::object());
  store.insert("c", "opposite", {-1, 0}, ordered_json::object());
  const auto hits = store.search("c", {1, 0}, 3);
  ASSERT_EQ(hit_ids(hits), (std::vector<std::string>{"same", "orthogonal", "opposite"}));
  EXPECT_DOUBLE_EQ(store.cosine_similarity(hits[0].score), 1.0);
  EXPECT_NEAR(store.cosine_similarity(hits[1].score), 0.0, 1e-9);
  EXPECT_NEAR(store.cosine_similarity(hits[2].score), -1.0, 1e-9);
}

// A novel id of 300 characters made a folder name the file system refused,
// and the error text carried the data folder's absolute path.
TEST(FileVectorStoreTest, OverlongNamesAreRefusedAndErrorsNameNoFolderPath) {
  TempDir dir;
  FileVectorStore store(dir / "store");
  const std::string overlong = "novel_" + std::string(300, 'a') + "_triples";
  EXPECT_THROW(store.create_collection(overlong, 2), std::invalid_argument);
  try {
    store.search("missing", {1, 2}, 1);
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).find(dir.path().string()), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace vellumor::vectors
