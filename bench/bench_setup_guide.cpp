// The setup guide's main-plot step.
//
// BM_StreamedOptionExtraction: a 100 KB main-plot answer fed in 16-byte
// pieces through the streamed option extraction (budget: 20 ms for the whole
// answer; each piece scans only the unparsed tail, so the time grows
// linearly with the answer, see the 25/50/100 KB complexity line).
// BM_ProposeMainPlotSession / BM_ProposePlotOutlineSession: the proposing
// routes on a warm database (ensure contract, setup context, a reviewed
// session; no model call). Budget: 50 ms per request.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "application/novels/novel_service.h"
#include "application/planning/setup/main_plot_options.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "interfaces/api/generation/setup_routes.h"
#include "interfaces/app/variable_hub_installation.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/http/request.h"
#include "interfaces/http/router.h"

namespace {

namespace fs = std::filesystem;
namespace setup = vellumor::application::planning::setup;
using Json = nlohmann::ordered_json;

std::string main_plot_answer(std::size_t bytes) {
  std::string answer = "{\"plot_options\": [";
  for (int index = 0; answer.size() < bytes; ++index) {
    Json option = {
        {"id", "option_" + std::to_string(index)},
        {"title", "主线方案"},
        {"logline", std::string(600, 'x')},
        {"sublines",
         Json::array({{{"id", "s"}, {"name", "支线"}, {"description", "含\"引号\"与{括号}"}}})}};
    if (index > 0) answer += ", ";
    answer += option.dump();
  }
  return answer + "]}";
}

void BM_StreamedOptionExtraction(benchmark::State& state) {
  const std::string answer = main_plot_answer(static_cast<std::size_t>(state.range(0)));
  std::size_t options = 0;
  for (auto _ : state) {
    setup::PlotOptionStreamExtractor extractor;
    options = 0;
    for (std::size_t at = 0; at < answer.size(); at += 16) {
      options += extractor.feed(std::string_view(answer).substr(at, 16)).size();
    }
  }
  state.counters["options"] = static_cast<double>(options);
  state.counters["budget_ms"] = 20;
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StreamedOptionExtraction)
    ->Arg(25 << 10)
    ->Arg(50 << 10)
    ->Arg(100 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// A private data folder with the Hub installed and one novel. Writes run
// directly: the bench has no persistence queue.
struct SetupWorld {
  SetupWorld() {
    root = fs::temp_directory_path() /
           ("vellumor-bench-setup-" + std::to_string(std::random_device()()));
    fs::create_directories(root);
    ::setenv("VELLUMOR_PROD_DATA_DIR", root.c_str(), 1);
    ::setenv("DISABLE_AUTO_DAEMON", "1", 1);
    for (const char* name :
         {"LLM_PROVIDER", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY"})
      ::unsetenv(name);
    vellumor::interfaces::install_variable_hub();
    vellumor::application::CreateNovelInput input;
    input.novel_id = "bench-setup";
    input.title = "雾港";
    input.premise = "少年在雾港追查父亲失踪的真相。";
    vellumor::interfaces::providers::manuscript().novels().create_novel(input);
    vellumor::http::RouteGroup group("/novels");
    vellumor::interfaces::register_setup_routes(group);
    router.mount("/api/v1", group);
  }
  ~SetupWorld() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
  vellumor::persistence::SqliteWritesBypass direct;
  vellumor::http::Router router;
};

SetupWorld& world() {
  static SetupWorld instance;
  return instance;
}

void propose(benchmark::State& state, const std::string& route) {
  SetupWorld& setup_world = world();
  for (auto _ : state) {
    vellumor::http::Request request;
    request.method = "POST";
    request.path = "/api/v1/novels/bench-setup/setup/" + route;
    vellumor::http::Response response = setup_world.router.dispatch(request);
    if (response.status != 200)
      state.SkipWithError(("status " + std::to_string(response.status)).c_str());
    benchmark::DoNotOptimize(response.body);
  }
  state.counters["budget_ms"] = 50;
}

void BM_ProposeMainPlotSession(benchmark::State& state) {
  propose(state, "suggest-main-plot-options");
}
BENCHMARK(BM_ProposeMainPlotSession)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ProposePlotOutlineSession(benchmark::State& state) {
  propose(state, "generate-plot-outline");
}
BENCHMARK(BM_ProposePlotOutlineSession)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
