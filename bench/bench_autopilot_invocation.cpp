// The autopilot's invocation plans on real files.
// - The search for the next chapter to write on a book of 2,000 chapter nodes
//   and rows, with the last chapter unwritten: the node list and the row
//   statuses are one statement each (target < 5 ms CPU per search).
// - One model call through the invocation orchestrator: prepare and complete
//   with a model that answers at once, every record (session, attempt,
//   decision, commit) saved. Targets: under 5 ms CPU per call, and the
//   resident memory after 1,000 calls within 2 MB of that after 10 (the
//   orchestrator keeps no record beyond its call).

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "application/ai/invocation/adoption_commit_service.h"
#include "application/ai/invocation/continuation_registry.h"
#include "application/ai/variables/hub_invocation_port.h"
#include "domain/novel/novel.h"
#include "domain/ports/llm_service.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/invocation_orchestrator.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_definition_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/prompts/template/prompt_template_engine.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"

namespace {

using namespace vellumor;
using nlohmann::json;

// Serves as the size of the book, as the number of its one draft chapter and as the answer the
// search must give.
constexpr int kChapters = 2000;

struct Book {
  std::filesystem::path dir;
  std::unique_ptr<persistence::DatabaseConnection> db;
};

// The static is filled by the lambda on the first call only, so later benchmark calls reuse the
// same file. The fill therefore has to leave the book in a state that the search can read again
// and again.
Book& book() {
  static Book made = [] {
    Book b;
    b.dir = std::filesystem::temp_directory_path() /
            fmt::format("vellumor-bench-next-chapter-{}", ::getpid());
    std::filesystem::create_directories(b.dir);
    b.db = std::make_unique<persistence::DatabaseConnection>(
        (b.dir / "vellumor.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                              "infrastructure" / "persistence" / "database");
    auto& connection = b.db->get_connection();
    connection.execute("BEGIN", json::array());
    connection.execute(
        "INSERT INTO novels (id, title, autopilot_status) VALUES ('n1', 'bench', 'running')",
        json::array());
    connection.execute(
        "INSERT INTO story_nodes (id, novel_id, node_type, number, title) VALUES ('a1', 'n1', "
        "'act', 1, '幕')",
        json::array());
    // Each chapter gets a story node and a chapter row with the same id and number, such as c7 and
    // 7. The nodes hang under act a1, and order_index follows the number.
    for (int number = 1; number <= kChapters; ++number) {
      const std::string id = fmt::format("c{}", number);
      connection.execute(
          "INSERT INTO story_nodes (id, novel_id, parent_id, node_type, number, title, "
          "order_index) VALUES (?, 'n1', "
          "'a1', 'chapter', ?, '章', ?)",
          json::array({id, number, number}));
      // Only number 2,000 is a draft; 1 to 1,999 are completed. The first unwritten chapter is
      // thus the last one, and a search that goes in order has to pass all the others.
      connection.execute(
          "INSERT INTO chapters (id, novel_id, number, status, content) VALUES (?, 'n1', ?, ?, ?)",
          json::array(
              {id, number, number == kChapters ? "draft" : "completed", std::string(200, 'x')}));
    }
    connection.execute("COMMIT", json::array());
    return b;
  }();
  return made;
}

// Times the search alone: the book, the repository and the host are made before the loop. The
// novel object carries the id n1, which must match the rows that book() inserted.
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
    // An empty result or any number but 2,000 marks the run as failed, so a fast but wrong search
    // does not pass as a good time.
    if (!next || next->number != kChapters) state.SkipWithError("wrong chapter");
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_FindNextUnwrittenChapter)->Unit(benchmark::kMillisecond);

// Answers with a fixed text and fixed token counts, without waiting or network access, so the
// measured time is that of the code around the model.
class InstantModel final : public domain::LLMService {
 public:
  domain::GenerationResult generate(const domain::Prompt&,
                                    const domain::GenerationConfig&) override {
    return domain::GenerationResult("渡口的灯亮了一夜。", domain::TokenUsage(10, 10));
  }
  void stream_generate(const domain::Prompt&, const domain::GenerationConfig&,
                       const domain::TextSink& sink) override {
    sink("渡口的灯亮了一夜。");
  }
};

// Makes missing parent folders first, since ofstream does not create them. The temporary stream
// closes at the end of its statement, so the text is written out before the function returns.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A data folder with one small prompt node and its DIRECT definition.
struct Plane {
  std::filesystem::path dir;
  std::unique_ptr<persistence::DatabaseConnection> db;
  // Held by value, with its address given to the registry and the commit service. Plane cannot be
  // copied or moved, because it has unique_ptr members and its own destructor, so that address
  // holds for its whole life.
  infrastructure::prompts::PromptTemplateEngine engine;
  std::unique_ptr<infrastructure::prompts::PromptManager> manager;
  std::unique_ptr<infrastructure::prompts::PromptRegistry> registry;
  std::unique_ptr<persistence::SqliteVariableHubRepository> hub_store;
  std::unique_ptr<application::HubInvocationPort> hub;
  application::invocation::ContinuationRegistry continuations;
  std::unique_ptr<application::invocation::AdoptionCommitService> commits;
  std::unique_ptr<engine::autopilot::InvocationOrchestrator> orchestrator;

  // Builds from the bottom up, because each part takes pointers or references to earlier ones:
  // package files, database, manager, registry, hub, commit service, and the orchestrator last.
  // Changing the order would hand a null pointer to a later part.
  Plane() {
    dir = std::filesystem::temp_directory_path() /
          fmt::format("vellumor-bench-orchestrator-{}", ::getpid());
    write_file(dir / "packages" / "bundle_meta.yaml", "version: \"1.0.0\"\nname: \"bench\"\n");
    write_file(dir / "packages" / "nodes" / "bench-node" / "package.yaml",
               "id: bench-node\nname: \"bench-node\"\n");
    write_file(dir / "packages" / "nodes" / "bench-node" / "system.md", "你是写作助手。");
    write_file(dir / "packages" / "nodes" / "bench-node" / "user.md",
               "写第{{ chapter_number }}章：{{ outline }}");
    db = std::make_unique<persistence::DatabaseConnection>(
        (dir / "data" / "vellumor.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) /
                                                     "backend" / "infrastructure" / "persistence" /
                                                     "database");
    manager = std::make_unique<infrastructure::prompts::PromptManager>(db.get(), dir / "packages");
    registry = std::make_unique<infrastructure::prompts::PromptRegistry>(manager.get(), &engine);
    hub_store = std::make_unique<persistence::SqliteVariableHubRepository>(*db);
    hub = std::make_unique<application::HubInvocationPort>(*hub_store);
    commits = std::make_unique<application::invocation::AdoptionCommitService>(
        application::invocation::CommitDependencies{.db = db.get(),
                                                    .hub = hub.get(),
                                                    .prompt_manager = manager.get(),
                                                    .registry = registry.get(),
                                                    .engine = &engine,
                                                    .continuations = &continuations});
    // Lives until the constructor ends, so the definition, the novel row and the construction of
    // the orchestrator all fall within its scope; call() runs outside it.
    persistence::SqliteWritesBypass direct;
    // Ties the operation bench.op to the node bench-node, the same pair that call() puts into its
    // intent. The names must be changed together.
    persistence::SqliteInvocationDefinitionRepository(*db).upsert(
        domain::InvocationDefinition{.operation = "bench.op", .node_key = "bench-node"});
    auto& connection = db->get_connection();
    connection.execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')",
                       nlohmann::json::array());
    // Ends the insert's work before the first call, which refers to this novel as n1.
    connection.commit();
    engine::autopilot::OrchestratorSetup setup;
    setup.llm_service = std::make_shared<InstantModel>();
    setup.database = db.get();
    setup.hub = hub.get();
    setup.registry = registry.get();
    setup.commits = commits.get();
    // Accepts and drops whatever is published, so delivery adds nothing to the measured cost.
    setup.publisher.emplace([](const std::string&, const runtime::Json&) { return true; });
    orchestrator = std::make_unique<engine::autopilot::InvocationOrchestrator>(std::move(setup));
  }
  // Releases users before what they use: the orchestrator points to the commit service and
  // registry, the registry to the manager, and the manager to the database. The database must be
  // closed before its folder is removed. The error_code overload keeps a failed removal from
  // throwing out of the destructor.
  ~Plane() {
    orchestrator.reset();
    commits.reset();
    registry.reset();
    manager.reset();
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Runs one whole request and returns true only when its status is "completed"; any other status
  // counts as failure. The chapter number goes into both the context and the explicit variables.
  // The latter carry the two names used in user.md, so chapter 3 gives "写第3章：林舟在渡口等信。".
  bool call(int chapter) {
    engine::pipeline::AutopilotInvocationIntent intent;
    intent.novel_id = "n1";
    intent.stage = "writing";
    intent.operation = "bench.op";
    intent.node_key = "bench-node";
    intent.context = nlohmann::ordered_json{{"novel_id", "n1"}, {"chapter_number", chapter}};
    intent.explicit_variables =
        nlohmann::ordered_json{{"outline", "林舟在渡口等信。"}, {"chapter_number", chapter}};
    intent.policy_hint = domain::InvocationPolicy::kDirect;
    return orchestrator->request(intent).status == "completed";
  }
};

// Reads the second field of Linux's statm, the resident pages, and converts it to KiB: with
// 4,096-byte pages, 5,000 pages give 5,000 × 4 = 20,000. The first field is read only to step over
// it. If the file cannot be opened, the result is 0.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Each run gets a fresh Plane, built outside the timed loop. Chapter numbers rise from 1, so no
// two calls in a run send the same intent.
void BM_PrepareAndCompleteDirect(benchmark::State& state) {
  Plane plane;
  int chapter = 0;
  long after_ten = 0;
  for (auto _ : state) {
    if (!plane.call(++chapter)) state.SkipWithError("call did not complete");
    // The baseline is taken after ten calls so that one-time allocations of the first calls do not
    // count as growth.
    if (chapter == 10) after_ten = resident_kib();
  }
  // Read while the Plane still exists, so anything it retains is included. With 40,000 KiB after
  // ten calls and 41,200 at the end, the counter shows 1,200, within the 2,048 KiB target. It
  // stays 0 if no baseline was taken, as in a run of fewer than ten calls.
  state.counters["rss_growth_kib"] =
      after_ten > 0 ? static_cast<double>(resident_kib() - after_ten) : 0.0;
}
// The fixed count makes the memory figure comparable between runs: it always spans the 990 calls
// after the tenth, whatever the speed of the machine.
BENCHMARK(BM_PrepareAndCompleteDirect)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1000)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
