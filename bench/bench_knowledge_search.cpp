// The knowledge search of a long book: 20,000 facts, indexed by the built-in
// embedder (384 dimensions) into the embedded vector store. Targets: adding
// or deleting one fact and having the search reflect it within 100 ms; a
// search's p99 within 20 ms while 8 clients search at once. The backend's
// memory after searching 10 such books is measured by
// bench/knowledge_search_rss.sh, which has this program prepare the books:
//
//   bench_knowledge_search --prepare-books <data-folder> [books]

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <time.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "application/indexing/triple_index_sync.h"
#include "application/indexing/triple_indexing_service.h"
#include "application/knowledge/knowledge_service.h"
#include "infrastructure/llm/embeddings/local_embedding_service.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "infrastructure/vectors/file_vector_store.h"

namespace {

namespace fs = std::filesystem;
using namespace vellumor;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kFacts = 20000;

fs::path asset_dir() {
  return fs::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" / "database";
}

json fact(int index) {
  return {{"id", fmt::format("f-{:05d}", index)},
          {"subject", fmt::format("角色{}", index % 500)},
          {"predicate", index % 3 == 0 ? "敌对" : "同盟"},
          {"object", fmt::format("角色{}", (index + 7) % 500)},
          {"chapter_id", 1 + index % 1500},
          {"description", fmt::format("第{}次交锋，两人在宗门大比中结下恩怨", index)},
          {"confidence", 0.8}};
}

json facts(int count) {
  json list = json::array();
  for (int index = 0; index < count; ++index) list.push_back(fact(index));
  return list;
}

// The sentence the index holds for fact `index` (its facts are characters).
std::string indexed_sentence(int index) {
  json record = fact(index);
  record["subject_type"] = "character";
  record["object_type"] = "character";
  return application::TripleIndexingService::triple_sentence(record);
}

// A data folder as the backend keeps it: the database and, under
// "vectors", the books' triple collections, indexed by the background sync.
struct Library {
  Library(fs::path data_dir, int books) : dir(std::move(data_dir)) {
    fs::create_directories(dir);
    db = std::make_unique<persistence::DatabaseConnection>((dir / "vellumor.db").string(),
                                                           asset_dir());
    store = std::make_shared<vectors::FileVectorStore>(dir / "vectors");
    index = std::make_shared<application::TripleIndexingService>(
        store, std::make_shared<llm::LocalEmbeddingService>());
    sync = std::make_unique<application::TripleIndexSync>(
        [this]() -> persistence::DatabaseConnection& { return *db; }, [this] { return index; });
    persistence::SqliteWritesBypass direct_writes;
    for (int book = 1; book <= books; ++book) {
      const std::string novel_id = "n" + std::to_string(book);
      db->get_connection().execute("INSERT INTO novels (id, title) VALUES (?, ?)",
                                   json::array({novel_id, "bench"}));
      db->get_connection().commit();
      persistence::SqliteKnowledgeRepository(*db).save_all(novel_id, {{"facts", facts(kFacts)}});
      sync->novel_changed(novel_id);
      sync->wait_idle();
      store->flush();
    }
  }

  fs::path dir;
  std::unique_ptr<persistence::DatabaseConnection> db;
  std::shared_ptr<vectors::FileVectorStore> store;
  std::shared_ptr<application::TripleIndexingService> index;
  std::unique_ptr<application::TripleIndexSync> sync;
};

struct TempLibrary {
  TempLibrary()
      : path(fs::temp_directory_path() /
             ("vellumor-bench-knowledge-search-" + std::to_string(std::random_device()()))) {
    library = std::make_unique<Library>(path, 1);
  }
  ~TempLibrary() {
    library.reset();
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
  std::unique_ptr<Library> library;
};

TempLibrary& shared_library() {
  static TempLibrary library;
  return library;
}

bool store_holds(Library& library, const std::string& id, const std::string& sentence) {
  for (const auto& hit : library.index->sync_search("n1", sentence, 3, 0.2)) {
    if (hit.payload.value("triple_id", "") == id) return true;
  }
  return false;
}

// One fact written as a save would write it, reported, and searched until
// found: the time from the save to the first search that answers it.
void BM_AddOneFactUntilFound(benchmark::State& state) {
  Library& library = *shared_library().library;
  persistence::SqliteWritesBypass direct_writes;
  int round = 0;
  for (auto _ : state) {
    const std::string id = fmt::format("new-{}", round);
    const std::string object = fmt::format("新地点{}号", round++);
    library.db->get_connection().execute(
        "INSERT INTO triples (id, novel_id, subject, predicate, object) VALUES (?, 'n1', '顾长风', "
        "'驻守', ?)",
        json::array({id, object}));
    library.db->get_connection().commit();
    library.sync->facts_changed("n1", {id});
    library.sync->wait_idle();
    if (!store_holds(library, id, "顾长风驻守" + object))
      state.SkipWithError("the new fact was not found");
  }
}
BENCHMARK(BM_AddOneFactUntilFound)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// One fact deleted as a save would, reported, and searched by its own
// sentence: the time from the delete to the first search that no longer
// answers it.
void BM_DeleteOneFactUntilGone(benchmark::State& state) {
  Library& library = *shared_library().library;
  persistence::SqliteWritesBypass direct_writes;
  int round = 0;
  for (auto _ : state) {
    const int index = 100 + round++;
    const std::string id = fmt::format("f-{:05d}", index);
    const std::string sentence = indexed_sentence(index);
    state.PauseTiming();
    if (!store_holds(library, id, sentence))
      state.SkipWithError("the fact was not found before its delete");
    state.ResumeTiming();
    library.db->get_connection().execute("DELETE FROM triples WHERE novel_id = 'n1' AND id = ?",
                                         json::array({id}));
    library.db->get_connection().commit();
    library.sync->facts_changed("n1", {id});
    library.sync->wait_idle();
    if (store_holds(library, id, sentence)) state.SkipWithError("the deleted fact was still found");
  }
}
BENCHMARK(BM_DeleteOneFactUntilGone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// 8 clients each run the whole knowledge search (subject lookup, vector
// pass, text pass when needed) 50 times; p99 and p50 over all 400, in wall
// time and in the searching thread's CPU time (which other programs on a
// busy machine do not inflate). Each client first searches once untimed: a
// server thread opens its database connection once, not per request.
//
// Figures (20,000 facts, 384 dimensions, built-in embedder), old and new
// run back to back on a machine shared with other builds:
//   first: p50 48-158 ms, p99 244-594 ms; about 20 ms of CPU per search.
//     The subject lookup and the fetch of the vector hits' facts each walked
//     the book's whole date index (about 74% of the CPU), and the packaged
//     FAISS scanned the vectors one real at a time (about 24%).
//   then:  p50 2-12 ms, p99 31-83 ms; CPU per search p50 1.6-2.0 ms, p99
//     3.2-5.7 ms (at load 14-40 on 8 cores).
//   on 15 cores at load 14-17, three runs each, the store saved first:
//     with every vector compared: p50 9.3-9.8 ms, p99 26-29 ms; CPU p50
//     5.3-5.5 ms, p99 6.4-6.9 ms (the scan read the whole 30 MB matrix, 70%
//     of the CPU).
//     through the sparse columns: p50 1.0-1.1 ms, p99 13.0-13.5 ms; CPU p50
//     1.0 ms, p99 1.4-1.5 ms. The first search after the collection was read
//     again builds the columns, about 20 ms (FirstSearchAfterLoad: 115-139
//     ms before, 134-163 ms after); they take 11 MB beside the vectors' 31.
//   The wall-time tail is preemption by the other programs.
void BM_KnowledgeSearchP99At8Clients(benchmark::State& state) {
  Library& library = *shared_library().library;
  // The deletes above are saved first: a save holds the book's searches
  // while it writes (see the README), which is not what this measures.
  library.store->flush();
  constexpr int kClients = 8;
  constexpr int kPerClient = 50;
  std::vector<double> all_ms;
  std::vector<double> all_cpu_ms;
  for (auto _ : state) {
    std::vector<std::vector<double>> per_client(kClients);
    std::vector<std::vector<double>> cpu_per_client(kClients);
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
      clients.emplace_back([&, client] {
        persistence::SqliteKnowledgeRepository repository(*library.db);
        application::KnowledgeService service(repository, library.index.get());
        benchmark::DoNotOptimize(service.search_knowledge("n1", "角色0敌对角色7", 6));
        for (int i = 0; i < kPerClient; ++i) {
          const std::string query =
              fmt::format("角色{}敌对角色{}", (client * 37 + i) % 500, (client * 37 + i + 7) % 500);
          const auto started = Clock::now();
          const double cpu_started = thread_cpu_ms();
          benchmark::DoNotOptimize(service.search_knowledge("n1", query, 6));
          cpu_per_client[client].push_back(thread_cpu_ms() - cpu_started);
          per_client[client].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        }
      });
    }
    for (auto& client : clients) client.join();
    for (const auto& list : per_client) all_ms.insert(all_ms.end(), list.begin(), list.end());
    for (const auto& list : cpu_per_client)
      all_cpu_ms.insert(all_cpu_ms.end(), list.begin(), list.end());
  }
  const auto percentile = [](std::vector<double>& values, std::size_t per_hundred) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * per_hundred / 100)];
  };
  state.counters["p50_ms"] = percentile(all_ms, 50);
  state.counters["p99_ms"] = percentile(all_ms, 99);
  state.counters["cpu_p50_ms"] = percentile(all_cpu_ms, 50);
  state.counters["cpu_p99_ms"] = percentile(all_cpu_ms, 99);
}
BENCHMARK(BM_KnowledgeSearchP99At8Clients)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A book's first search once its collection left memory (the store lets go
// of one nobody used for a few seconds): the files read again and, by this
// search, the index's sparse columns built.
void BM_FirstSearchAfterLoad(benchmark::State& state) {
  Library& library = *shared_library().library;
  library.store->flush();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_shared<vectors::FileVectorStore>(library.dir / "vectors");
    application::TripleIndexingService index(store, std::make_shared<llm::LocalEmbeddingService>());
    state.ResumeTiming();
    benchmark::DoNotOptimize(index.sync_search("n1", "角色3敌对角色10", 6, 0.2));
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstSearchAfterLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--prepare-books") == 0) {
    const int books = argc >= 4 ? std::atoi(argv[3]) : 10;
    Library library(argv[2], books);
    std::cout << "prepared " << books << " books of " << kFacts << " facts in " << argv[2] << "\n";
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
