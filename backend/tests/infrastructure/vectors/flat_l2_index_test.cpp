#include "infrastructure/vectors/flat_l2_index.h"

#include <random>

#include <gtest/gtest.h>

#include "infrastructure/vectors/file_vector_store.h"
#include "support/temp_dir.h"

namespace vellumor::vectors {
namespace {

// A vector as the built-in embedder makes them: a few non-zero reals. Few
// distinct values, none exact in binary: many distances are equal in exact
// arithmetic and differ only in how the 32-bit sums round, where a filter
// without a bound on that rounding would drop one of the nearest.
std::vector<float> mostly_zero_vector(std::mt19937& random, int dimension, int non_zero) {
  constexpr float kValues[] = {0.1F, 0.3F, 0.7F, -0.2F, -0.6F, 1.1F};
  std::vector<float> vector(static_cast<std::size_t>(dimension), 0.0F);
  std::uniform_int_distribution<int> dim(0, dimension - 1);
  std::uniform_int_distribution<std::size_t> value(0, std::size(kValues) - 1);
  for (int i = 0; i < non_zero; ++i)
    vector[static_cast<std::size_t>(dim(random))] = kValues[value(random)];
  return vector;
}

void expect_same_answers(const FlatL2Index& index, std::mt19937& random,
                         std::span<const std::uint8_t> live, const std::string& stage) {
  for (int query_idx = 0; query_idx < 40; ++query_idx) {
    // Mostly short queries, some touching every dimension (the full scan).
    const int non_zero = query_idx % 10 == 9 ? index.dimension() * 4 : 1 + query_idx % 8;
    const auto query = mostly_zero_vector(random, index.dimension(), non_zero);
    for (std::int64_t k : {1, 6, 40, 100000}) {
      const auto fast = index.search(query, k, live);
      const auto full = index.search_exhaustive(query, k, live);
      ASSERT_EQ(fast.size(), full.size()) << stage << " query " << query_idx << " k " << k;
      for (std::size_t i = 0; i < fast.size(); ++i) {
        ASSERT_EQ(fast[i].position, full[i].position)
            << stage << " query " << query_idx << " k " << k << " rank " << i;
        ASSERT_EQ(fast[i].distance, full[i].distance)
            << stage << " query " << query_idx << " k " << k << " rank " << i;
      }
    }
  }
}

TEST(FlatL2IndexTest, SparseVectorsAnswerExactlyAsTheFullScanThroughDeletesAndAppends) {
  std::mt19937 random(7);
  constexpr int kDimension = 48;
  FlatL2Index index(kDimension);
  // More than one block of columns, with repeated vectors.
  std::vector<std::vector<float>> made;
  for (int i = 0; i < 5000; ++i) {
    std::vector<float> vector = i % 7 == 3 ? made[static_cast<std::size_t>(i / 2)]
                                           : mostly_zero_vector(random, kDimension, 1 + i % 6);
    made.push_back(std::move(vector));
    index.add(made.back());
  }
  const std::size_t vector_bytes = 5000u * kDimension * sizeof(float);
  expect_same_answers(index, random, {}, "all live");
  // The columns were built, and take at most half the vectors' memory.
  EXPECT_GT(index.size_bytes(), vector_bytes);
  EXPECT_LE(index.size_bytes(), vector_bytes + vector_bytes / 2);

  std::vector<std::uint8_t> live(5000 / 8 + 1, 0xFF);
  for (std::int64_t position = 0; position < 5000; position += 3) {
    live[static_cast<std::size_t>(position / 8)] &=
        static_cast<std::uint8_t>(~(1U << (position % 8)));
  }
  expect_same_answers(index, random, live, "every third deleted");

  // Appended after the columns were built: compared one by one, then
  // covered by columns built again.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) index.add(mostly_zero_vector(random, kDimension, 3));
    live.assign(static_cast<std::size_t>(index.ntotal() / 8 + 1), 0xFF);
    live[0] = 0xFE;  // the first position deleted
    expect_same_answers(index, random, live, "appended round " + std::to_string(round));
  }
}

TEST(FlatL2IndexTest, DenseVectorsKeepNoColumns) {
  std::mt19937 random(11);
  FlatL2Index index(16);
  std::normal_distribution<float> value;
  for (int i = 0; i < 1000; ++i) {
    std::vector<float> vector(16);
    for (auto& real : vector) real = value(random);
    index.add(vector);
  }
  std::vector<float> query(16, 0.0F);
  query[3] = 1.0F;
  EXPECT_EQ(index.search(query, 5).front().position,
            index.search_exhaustive(query, 5).front().position);
  EXPECT_EQ(index.size_bytes(), 1000u * 16 * sizeof(float));
}

std::vector<std::string> ids_found(const std::vector<domain::VectorSearchHit>& hits) {
  std::vector<std::string> ids;
  for (const auto& hit : hits) ids.push_back(hit.id);
  return ids;
}

// Each collection is its own index: the same ids and vectors in two books
// never answer for each other, and a deleted or added vector shows in the
// very next search once the columns exist.
TEST(FlatL2IndexTest, SearchesOfOneCollectionSeeItsOwnDeletesAndAddsOnly) {
  TempDir dir;
  FileVectorStore store(dir.path());
  std::mt19937 random(3);
  constexpr int kDimension = 32;
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 600; ++i) vectors.push_back(mostly_zero_vector(random, kDimension, 4));
  for (const char* book : {"novel_a_triples", "novel_b_triples"}) {
    store.create_collection(book, kDimension);
    std::vector<domain::VectorPoint> points;
    for (int i = 0; i < 600; ++i) {
      points.push_back({"p" + std::to_string(i),
                        domain::EmbeddingVector(vectors[static_cast<std::size_t>(i)].begin(),
                                                vectors[static_cast<std::size_t>(i)].end()),
                        {{"book", book}}});
    }
    store.insert_batch(book, points);
  }
  const domain::EmbeddingVector query(vectors[5].begin(), vectors[5].end());
  const auto before = store.search("novel_a_triples", query, 6);
  ASSERT_EQ(before.front().id, "p5");
  for (const auto& hit : before) EXPECT_EQ(hit.payload["book"], "novel_a_triples");

  store.delete_("novel_a_triples", "p5");
  for (const auto& hit : store.search("novel_a_triples", query, 600)) {
    EXPECT_NE(hit.id, "p5");
    EXPECT_EQ(hit.payload["book"], "novel_a_triples");
  }
  const auto other = store.search("novel_b_triples", query, 6);
  ASSERT_EQ(other.front().id, "p5");
  for (const auto& hit : other) EXPECT_EQ(hit.payload["book"], "novel_b_triples");

  store.insert("novel_a_triples", "added", query, {{"book", "novel_a_triples"}});
  EXPECT_EQ(store.search("novel_a_triples", query, 1).front().id, "added");
  EXPECT_EQ(ids_found(store.search("novel_b_triples", query, 1)), std::vector<std::string>{"p5"});
  // Re-inserting an id moves it: the old vector never answers.
  store.insert("novel_a_triples", "p6", query, {{"book", "novel_a_triples"}, {"moved", true}});
  int sixes = 0;
  for (const auto& hit : store.search("novel_a_triples", query, 700))
    sixes += hit.id == "p6" ? 1 : 0;
  EXPECT_EQ(sixes, 1);
}

}  // namespace
}  // namespace vellumor::vectors
