// What the review panel's poll costs while a session waits or generates.
//
// BM_SessionPoll: the GET route's work for a session awaiting pre-call
// review whose definition has 20 input bindings with stored values: Hub
// refresh (resolve and re-render) plus the reads of session, attempt,
// decision and commit on a real database file (budget: p95 < 5 ms).
// BM_PartialAttemptSave: one save of a growing attempt text (~6 KB), as the
// background attempt does at most every 0.35 s (budget: p95 < 1 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/ai/invocation/contracts/invocation_contract_registry.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "interfaces/api/ai_invocations/ai_invocation_handlers.h"
#include "interfaces/app/variable_hub_installation.h"

namespace {

namespace fs = std::filesystem;
namespace ai = vellumor::interfaces::ai_invocations;
namespace invocation = vellumor::application::invocation;
using Json = nlohmann::ordered_json;

constexpr int kBindings = 20;

// Takes the samples by value, so sorting leaves the caller's order alone. The index is cut down to
// a whole number and capped at the last sample: with 10 samples and 0.95, 9.5 becomes 9, the
// largest. No samples give 0.
double percentile_ms(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(fraction * samples.size()))];
}

// The process's data folder in a fresh temp folder, the Hub installed, and
// one reviewed chapter session with 20 bound, stored input values.
struct PollWorld {
  PollWorld() {
    root = fs::temp_directory_path() /
           ("vellumor-bench-poll-" + std::to_string(std::random_device()()));
    fs::create_directories(root);
    ::setenv("VELLUMOR_PROD_DATA_DIR", root.c_str(), 1);
    ::setenv("DISABLE_AUTO_DAEMON", "1", 1);
    // The environment is settled before the first application call below. Removing these variables
    // keeps the settings of the caller's shell out of the measurement.
    for (const char* name :
         {"LLM_PROVIDER", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY"})
      ::unsetenv(name);
    vellumor::interfaces::install_variable_hub();
    const auto definition = invocation::ensure_invocation_contract("chapter.generate.prose",
                                                                   "chapter-prose-generation");
    auto& hub = invocation::variable_hub_port();
    auto bindings = hub.get_bindings(definition.input_binding_set_id, definition.node_key,
                                     invocation::kInputDirection);
    {
      // Limited to this block, so the bypass covers the seeding writes and has ended by the time
      // the session is created.
      vellumor::persistence::SqliteWritesBypass direct;
      // Tops the contract's own bindings up to 20. If it brings 6, the loop adds bench_value_6 to
      // bench_value_19; if it brings 20 or more, nothing is added.
      for (int index = static_cast<int>(bindings.size()); index < kBindings; ++index) {
        const std::string alias = "bench_value_" + std::to_string(index);
        bindings.push_back({.alias = alias,
                            .variable_key = "bench." + alias,
                            .scope = "novel",
                            .display_name = alias});
      }
      hub.set_bindings(definition.input_binding_set_id, definition.node_key,
                       invocation::kInputDirection, bindings);
      for (const auto& binding : bindings) {
        if (binding.variable_key.empty()) continue;
        invocation::HubValueWrite write;
        write.key = binding.variable_key;
        write.value = std::string(200, 'x');
        // These keys must name the same novel and chapter as the context of the session created
        // below, or the values stored here would belong to another context. Scopes other than
        // "novel" are stored under chapter 1.
        write.context_key =
            binding.scope == "novel" ? "novel_id:bench-n" : "novel_id:bench-n|chapter_number:1";
        write.scope = binding.scope;
        hub.set_value(write);
      }
    }
    const Json created =
        ai::create_invocation_answer({{"operation", "chapter.generate.prose"},
                                      {"node_key", "chapter-prose-generation"},
                                      {"variables", Json::object()},
                                      {"context", {{"novel_id", "bench-n"}, {"chapter_number", 1}}},
                                      {"policy", "FULL_INTERACTIVE"},
                                      {"config", Json::object()},
                                      {"metadata", Json::object()}});
    // Both benchmarks use this id: one polls the session, the other saves an attempt that belongs
    // to it.
    session_id = created["session"]["id"];
  }
  ~PollWorld() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
  std::string session_id;
};

// Built on the first call and kept until the program exits. The library may call a benchmark
// function several times while it looks for a suitable number of passes, and all those calls share
// this one session.
PollWorld& world() {
  static PollWorld instance;
  return instance;
}

// Takes its own time for each poll, because the library reports an average and the budget is a
// 95th percentile. The session is fetched before the loop, so building the world is not timed.
void BM_SessionPoll(benchmark::State& state) {
  const std::string id = world().session_id;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Json answer = ai::read_session(id);
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    benchmark::DoNotOptimize(answer);
  }
  state.counters["p95_ms"] = percentile_ms(samples, 0.95);
  // The budget is only shown beside the measured value; exceeding it does not fail the run.
  state.counters["budget_p95_ms"] = 5;
}
BENCHMARK(BM_SessionPoll)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Saves one attempt over and over under the same id while its text grows, as happens during
// streaming.
void BM_PartialAttemptSave(benchmark::State& state) {
  ai::InvocationRepositories repositories;
  vellumor::domain::InvocationAttempt attempt{
      .id = "bench-attempt",
      .session_id = world().session_id,
      .status = vellumor::domain::InvocationAttemptStatus::kRunning,
      .prompt_snapshot = {.prompt = vellumor::domain::Prompt("系统。", "用户。")}};
  const std::string piece = "雨夜的城门口，守门人举灯照向车帘。";
  std::vector<double> samples;
  for (auto _ : state) {
    // The piece has 17 characters, or 51 bytes in UTF-8, so the text grows from 51 to 6,018 bytes
    // over 118 saves and then starts again. The samples therefore cover short texts as well as
    // full ones.
    if (attempt.content.size() > 6000) attempt.content.clear();
    attempt.content += piece;
    // The clock starts after the text has been extended, so the sample holds the save alone.
    const auto start = std::chrono::steady_clock::now();
    ai::save_attempt(repositories, attempt);
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.counters["p95_ms"] = percentile_ms(samples, 0.95);
  state.counters["budget_p95_ms"] = 1;
}
// The library's own times appear in microseconds here, while the two counters stay in
// milliseconds.
BENCHMARK(BM_PartialAttemptSave)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
