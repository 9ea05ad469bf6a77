// What the planning streams and the storyline graph cost.
//
// BM_WatchPollCycle: one cycle of the macro progress watch on a plan in
// progress whose model text has grown to ~24 KB with a preview of 3 parts ×
// 3 volumes × 3 acts: the record read, the new tail (one ~80-byte piece per
// cycle), the status check and the node diff, written to a sink that keeps
// nothing (budget: ≤ 1 ms CPU).
// BM_StorylineGraph: merge points and covered chapters of 50 storylines
// spread over 5000 chapters (budget: ≤ 10 ms).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/planning/macro_plan_progress.h"
#include "domain/storyline/storyline_graph.h"
#include "interfaces/api/planning/macro_progress_watch.h"
#include "interfaces/api/streaming/sse_writer.h"

namespace {

using Json = nlohmann::ordered_json;
namespace app = vellumor::application;

class DiscardingSink : public vellumor::http::EventSink {
 public:
  bool write(std::string_view bytes) override {
    written += bytes.size();
    return true;
  }
  bool is_open() const override { return true; }
  std::size_t written = 0;
};

Json preview() {
  Json parts = Json::array();
  for (int p = 0; p < 3; ++p) {
    Json volumes = Json::array();
    for (int v = 0; v < 3; ++v) {
      Json acts = Json::array();
      for (int a = 0; a < 3; ++a)
        acts.push_back({{"title", "幕"}, {"description", std::string(120, 'x')}});
      volumes.push_back({{"title", "卷"}, {"description", std::string(200, 'y')}, {"acts", acts}});
    }
    parts.push_back({{"title", "部"}, {"theme", "主题"}, {"volumes", volumes}});
  }
  return parts;
}

void BM_WatchPollCycle(benchmark::State& state) {
  ::setenv("DISABLE_AUTO_DAEMON", "1", 1);
  const std::string novel = "bench-watch";
  app::initialize_macro_plan_task(novel);
  const std::string piece =
      "{\"title\":\"第一幕：问题出现\",\"description\":\"核心人物面对问题。\"},";
  for (int i = 0; i < 300; ++i) app::append_macro_llm_stream(novel, piece);
  app::set_macro_preview_parts(novel, preview());
  app::update_macro_progress(novel, "running", 1, 9, "模型正在输出叙事结构…");
  app::flush_macro_plan_mirror(novel);

  DiscardingSink sink;
  vellumor::interfaces::streaming::SseWriter out(sink);
  vellumor::interfaces::MacroProgressWatch watch(novel);
  watch.cycle(out);  // the first cycle replays everything; the rest are the steady state
  for (auto _ : state) {
    state.PauseTiming();
    app::append_macro_llm_stream(novel, piece);
    app::flush_macro_plan_mirror(novel);
    state.ResumeTiming();
    benchmark::DoNotOptimize(watch.cycle(out));
  }
  state.counters["bytes_per_cycle"] =
      benchmark::Counter(static_cast<double>(sink.written), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WatchPollCycle)->Unit(benchmark::kMicrosecond);

void BM_StorylineGraph(benchmark::State& state) {
  std::mt19937 random(7);
  std::vector<vellumor::domain::StorylineSpan> spans;
  for (int i = 0; i < 50; ++i) {
    const int start = 1 + static_cast<int>(random() % 4500);
    const int length = 1 + static_cast<int>(random() % 1500);
    spans.push_back({"storyline-" + std::to_string(i), start, std::min(5000, start + length)});
  }
  for (auto _ : state) {
    const auto graph = vellumor::domain::compute_storyline_graph(spans);
    benchmark::DoNotOptimize(graph.total_chapters);
  }
}
BENCHMARK(BM_StorylineGraph)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
