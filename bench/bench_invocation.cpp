// The control plane's own cost around a model call. A DIRECT invocation
// answered by the keyless mock runs publish → definition load → variables →
// compile → call → accept → commit (claimed and stored) → session, attempt
// and decision saved on a real database file; the mock answers at once, so
// the figure is the overhead a real call adds to the model's time (budget:
// 20 ms). The second figure is the canonical text and digest of a 100 KB
// variable plan, as every stored plan and snapshot hash needs (budget: 1 ms).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "application/ai/invocation/ai_invocation_gateway.h"
#include "application/ai/invocation/continuation_registry.h"
#include "common/json/canonical_text.h"
#include "infrastructure/llm/providers/mock_provider.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/invocation_json_forms.h"
#include "infrastructure/persistence/repositories/sqlite_adoption_repository.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_definition_repository.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_session_repository.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/prompts/template/prompt_template_engine.h"
#include "tests/application/ai/invocation/fake_variable_hub.h"

namespace {

namespace fs = std::filesystem;
namespace invocation = vellumor::application::invocation;
namespace persistence = vellumor::persistence;
namespace prompts = vellumor::infrastructure::prompts;
using namespace vellumor::domain;
using nlohmann::json;

// Creates the missing parent folders first, because an ofstream does not make them. Binary mode
// keeps the UTF-8 bytes and "\n" as given. The stream is a temporary, so the file is flushed and
// closed when the statement ends, before a later reader opens it.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A data folder with a one-node prompt package, removed at the end.
struct Workspace {
  Workspace() {
    // The random suffix gives each run its own folder, so two runs at once do not share a database
    // file.
    root = fs::temp_directory_path() /
           ("vellumor-bench-invocation-" + std::to_string(std::random_device()()));
    write_file(root / "packages" / "bundle_meta.yaml", "version: \"1.0.0\"\nname: \"bench\"\n");
    write_file(root / "packages" / "nodes" / "bench-node" / "package.yaml",
               "id: bench-node\nname: \"bench\"\n");
    write_file(root / "packages" / "nodes" / "bench-node" / "system.md", "你是长篇小说的执笔者。");
    write_file(
        root / "packages" / "nodes" / "bench-node" / "user.md",
        "【前章结尾】{{ previous_ending }}\n【本章细纲】{{ chapter_outline }}\n请写出本章正文。");
  }
  // The error_code overload reports a failed removal through its argument, where the other
  // overload would throw out of a destructor and end the process.
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
};

// The workspace is declared first and so destroyed last: its folder is removed only after the
// connection to the database file inside it is gone. The objects below hold references or pointers
// to the ones above them, so the order of declaration is also the order of dependence.
void BM_DirectInvocationOverhead(benchmark::State& state) {
  Workspace workspace;
  persistence::DatabaseConnection db(
      (workspace.root / "data" / "vellumor.db").string(),
      fs::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" / "database");
  prompts::PromptTemplateEngine engine;
  prompts::PromptManager manager(&db, workspace.root / "packages");
  prompts::PromptRegistry registry(&manager, &engine);
  // Nothing reads this variable, so only its construction and destruction count. It needs a name
  // to live until the function ends; an unnamed temporary would be gone at the semicolon.
  persistence::SqliteWritesBypass direct;
  FakeVariableHub hub;
  invocation::ContinuationRegistry continuations;
  vellumor::llm::MockProvider mock;
  persistence::SqliteInvocationDefinitionRepository definitions(db);
  invocation::InvocationDefinitionService definition_service(definitions);
  invocation::LibraryPromptAssembler assembler(hub, &registry, &engine);
  invocation::AdoptionCommitService commits({.db = &db,
                                             .hub = &hub,
                                             .prompt_manager = &manager,
                                             .registry = &registry,
                                             .engine = &engine,
                                             .continuations = &continuations});
  // The designated initialisers must follow the order in which the fields are declared. The same
  // hub and commit service are used throughout the loop, so their state carries over from one
  // iteration to the next.
  invocation::AIInvocationGateway gateway({.definition_service = &definition_service,
                                           .hub = &hub,
                                           .prompt_assembler = &assembler,
                                           .llm_service = &mock,
                                           .commit_service = &commits});
  persistence::SqliteInvocationSessionRepository sessions(db);
  persistence::SqliteInvocationAttemptRepository attempts(db);
  persistence::SqliteAdoptionRepository adoption(db);
  // Built once and reused by each iteration. The two variable names are the placeholders of
  // user.md, and the node key is the id of the package that Workspace writes.
  const InvocationRequest request{
      .operation = "bench.direct",
      .node_key = "bench-node",
      .variables = {{"previous_ending", "门在身后合上。"},
                    {"chapter_outline", "主人公在雨夜出城，途中遇到拦路的旧识。"}},
      .context = {{"novel_id", "bench"}, {"chapter_number", 7}}};
  // The binding set id is given to set_bindings in the loop as well, so the definition and the hub
  // speak of the same set.
  const InvocationDefinition definition{.operation = "bench.direct",
                                        .node_key = "bench-node",
                                        .input_binding_set_id = "bench-node:input:v1"};
  registry.get_node("bench-node");  // seeding happens once per process, not per call
  for (auto _ : state) {
    // Bindings and definition are written again in each iteration, inside the timed part, so their
    // cost belongs to the figure. Each alias equals a variable name of the request; only the
    // outline is marked as required here.
    hub.set_bindings(
        definition.input_binding_set_id, definition.node_key, "input",
        {VariableBinding{.alias = "previous_ending", .variable_key = "chapter.previous.ending"},
         VariableBinding{
             .alias = "chapter_outline", .variable_key = "chapter.outline", .required = true}});
    definitions.upsert(definition);
    InvocationResult result = gateway.invoke(request);
    sessions.save(result.session);
    attempts.save(*result.attempt);
    adoption.save_decision(*result.decision);
    if (result.commit->status != AdoptionCommitStatus::kSucceeded)
      state.SkipWithError("commit did not succeed");
  }
  // A constant shown beside the measured time for comparison; no code here checks the time against
  // it.
  state.counters["budget_ms"] = 20;
}
BENCHMARK(BM_DirectInvocationOverhead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Adds aliases until an estimated size reaches the wanted one. The paragraph is 86 bytes in UTF-8,
// so 24 copies pass 2000 and make 2064. Each round then counts 2364, and 100 KB (102400) takes 44
// rounds, since 43 give only 101652.
VariablePlan plan_of_size(std::size_t bytes) {
  VariablePlan plan;
  const std::string paragraph =
      "雨夜里，城门在身后合上，他没有回头。The lamp swung, 1.5 steps away.\n";
  std::string text;
  int alias_index = 0;
  std::size_t size = 0;
  while (size < bytes) {
    const std::string alias = "alias_" + std::to_string(alias_index++);
    text.clear();
    while (text.size() < 2000) text += paragraph;
    plan.aliases[alias] = text;
    plan.bindings.push_back(VariableBinding{.alias = alias, .variable_key = "chapter." + alias});
    plan.snapshot_items.push_back(
        json{{"alias", alias}, {"value", text.substr(0, 200)}, {"weight", 0.25}});
    // The fixed 300 is added for what a round stores besides its alias text, so the sum is an
    // estimate and not the length of the serialised plan.
    size += text.size() + 300;
  }
  return plan;
}

void BM_CanonicalHashOf100KbPlan(benchmark::State& state) {
  const VariablePlan plan = plan_of_size(100 * 1024);
  const json form = persistence::variable_plan_to_dict(plan);
  // Measured on the real canonical text, because plan_of_size only estimates. It runs before the
  // loop and so stays out of the time.
  std::size_t text_bytes = vellumor::json_text::canonical_text(form).size();
  for (auto _ : state) {
    // The conversion of the plan to JSON is timed together with the hash. DoNotOptimize keeps the
    // compiler from dropping a result nobody reads.
    benchmark::DoNotOptimize(
        vellumor::json_text::stable_hash(persistence::variable_plan_to_dict(plan)));
  }
  state.counters["plan_kb"] = static_cast<double>(text_bytes) / 1024.0;
  state.counters["budget_ms"] = 1;
}
BENCHMARK(BM_CanonicalHashOf100KbPlan)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
