// The autopilot's search for the next chapter to write on a book of 2,000
// chapter nodes and rows, on a real file, with the last chapter unwritten:
// the node list and the row statuses are one statement each (target < 5 ms
// CPU per search).

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "domain/novel/novel.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"

namespace {

using namespace vellumor;
using nlohmann::json;

constexpr int kChapters = 2000;

struct Book {
  std::filesystem::path dir;
  std::unique_ptr<persistence::DatabaseConnection> db;
};

Book& book() {
  static Book made = [] {
    Book b;
    b.dir = std::filesystem::temp_directory_path() / fmt::format("vellumor-bench-next-chapter-{}", ::getpid());
    std::filesystem::create_directories(b.dir);
    b.db = std::make_unique<persistence::DatabaseConnection>(
        (b.dir / "vellumor.db").string(),
        std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" / "database");
    auto& connection = b.db->get_connection();
    connection.execute("BEGIN", json::array());
    connection.execute("INSERT INTO novels (id, title, autopilot_status) VALUES ('n1', 'bench', 'running')", json::array());
    connection.execute("INSERT INTO story_nodes (id, novel_id, node_type, number, title) VALUES ('a1', 'n1', 'act', 1, '幕')",
                       json::array());
    for (int number = 1; number <= kChapters; ++number) {
      const std::string id = fmt::format("c{}", number);
      connection.execute(
          "INSERT INTO story_nodes (id, novel_id, parent_id, node_type, number, title, order_index) VALUES (?, 'n1', "
          "'a1', 'chapter', ?, '章', ?)",
          json::array({id, number, number}));
      connection.execute("INSERT INTO chapters (id, novel_id, number, status, content) VALUES (?, 'n1', ?, ?, ?)",
                         json::array({id, number, number == kChapters ? "draft" : "completed", std::string(200, 'x')}));
    }
    connection.execute("COMMIT", json::array());
    return b;
  }();
  return made;
}

void BM_FindNextUnwrittenChapter(benchmark::State& state) {
  Book& b = book();
  engine::autopilot::DaemonDependencies deps;
  deps.story_node_repo = std::make_shared<persistence::SqliteStoryNodeRepository>(*b.db);
  engine::autopilot::DaemonHostIo io;
  io.database = b.db.get();
  io.shared_dict = std::make_shared<runtime::LocalSharedDict>();
  io.push_command = [](std::string_view, const json&) { return true; };
  engine::autopilot::DaemonHost host(deps, io);
  const domain::Novel novel(domain::NovelId("n1"), "bench", "bench", kChapters);
  for (auto _ : state) {
    auto next = host.find_next_unwritten_chapter(novel);
    if (!next || next->number != kChapters) state.SkipWithError("wrong chapter");
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_FindNextUnwrittenChapter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
