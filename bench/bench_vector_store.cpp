// The embedded vector store at book scale. Targets: a top-10 search over
// 50,000 vectors of dimension 512 under 20 ms; a 20-point batch into a
// collection of 20,000 vectors of dimension 384, its atomic save of both
// files included, under 1 s; loading a folder of 20,000 vectors under 1 s.

#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "infrastructure/vectors/file_vector_store.h"

namespace {

using vellumor::vectors::FileVectorStore;

// The constructor only picks a name and leaves creating the folder to the store. In the benchmarks
// it is declared before the store, so it is destroyed after it and deletes the files last.
struct BenchFolder {
  BenchFolder() {
    std::random_device random;
    path = std::filesystem::temp_directory_path() /
           ("vellumor-bench-vectors-" + std::to_string(random()));
  }
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// The generator is taken by reference, so successive calls continue its sequence and give
// different vectors. The result is not normalised: at dimension 512 its length is around 22.6, the
// square root of 512.
vellumor::domain::EmbeddingVector random_vector(std::mt19937& generator, int dimension) {
  std::normal_distribution<double> normal;
  vellumor::domain::EmbeddingVector vector(static_cast<std::size_t>(dimension));
  for (auto& value : vector) value = normal(generator);
  return vector;
}

// Fills `collection` with `count` vectors in batches of 10,000 (one save each).
void fill(FileVectorStore& store, const std::string& collection, int count, int dimension) {
  // The fixed seed makes each run store the same vectors. The collection has to be created with
  // the matching dimension before the first batch.
  std::mt19937 generator(7);
  store.create_collection(collection, dimension);
  for (int start = 0; start < count; start += 10000) {
    std::vector<vellumor::domain::VectorPoint> batch;
    // The min cuts the last batch short: a count of 25000 would give batches of 10000, 10000 and
    // 5000.
    for (int i = start; i < std::min(count, start + 10000); ++i) {
      batch.push_back({"t" + std::to_string(i),
                       random_vector(generator, dimension),
                       {{"triple_id", "t" + std::to_string(i)},
                        {"subject", "林远"},
                        {"chapter_number", i % 1500 + 1}}});
    }
    store.insert_batch(collection, batch);
  }
}

void BM_SearchTop10Of50kDim512(benchmark::State& state) {
  BenchFolder folder;
  FileVectorStore store(folder.path);
  fill(store, "novel_n1_triples", 50000, 512);
  // A seed other than the 7 used by fill() matters here: with the same seed the query would equal
  // the first stored vector.
  std::mt19937 generator(11);
  const auto query = random_vector(generator, 512);
  for (auto _ : state) benchmark::DoNotOptimize(store.search("novel_n1_triples", query, 10));
}
BENCHMARK(BM_SearchTop10Of50kDim512)->Unit(benchmark::kMillisecond);

void BM_Batch20Into20kDim384(benchmark::State& state) {
  BenchFolder folder;
  FileVectorStore store(folder.path);
  fill(store, "novel_n1_triples", 20000, 384);
  std::mt19937 generator(13);
  int round = 0;
  for (auto _ : state) {
    std::vector<vellumor::domain::VectorPoint> batch;
    for (int i = 0; i < 20; ++i) {
      // The round number keeps the ids distinct between iterations, so a batch adds points and
      // does not name earlier ones again. Five rounds grow the collection from 20,000 to 20,100.
      batch.push_back({"new" + std::to_string(round) + "_" + std::to_string(i),
                       random_vector(generator, 384),
                       {{"subject", "沈月"}}});
    }
    ++round;
    store.insert_batch("novel_n1_triples", batch);
  }
}
BENCHMARK(BM_Batch20Into20kDim384)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Load20kDim384(benchmark::State& state) {
  BenchFolder folder;
  {
    // This store goes out of scope before timing starts, leaving just its files to load from.
    FileVectorStore store(folder.path);
    fill(store, "novel_n1_triples", 20000, 384);
  }
  for (auto _ : state) {
    // A new store per iteration starts with nothing in memory. Asking for the count makes it deal
    // with the saved collection even if it loads on first use.
    FileVectorStore store(folder.path);
    benchmark::DoNotOptimize(store.count("novel_n1_triples"));
  }
}
BENCHMARK(BM_Load20kDim384)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
