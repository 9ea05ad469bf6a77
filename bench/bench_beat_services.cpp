// Beat services per chapter, within the engine's 50 ms CPU budget:
//   - synchronous plan of a 13-item outline, its projection into 12 beats
//     and 12 card renders (target under 100 µs);
//   - coherence analysis and instructions for a 1500-character beat (under
//     200 µs);
//   - one beat through the conductor and the four middlewares (under 300 µs,
//     so a 12-beat chapter spends under 5 ms).
// None of the inputs depends on the book: a chapter of a 2,000-chapter book
// costs the same, which the "chapter_number" argument shows.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "application/chapter_craft/dag/plan/outline_planner.h"
#include "application/chapter_craft/services/beat_card_renderer.h"
#include "application/chapter_craft/services/beat_coherence.h"
#include "application/chapter_craft/services/beat_middlewares.h"
#include "application/chapter_craft/services/beat_projection.h"
#include "application/chapter_craft/services/chapter_conductor.h"

namespace {

using namespace vellumor::application::chapter_craft;

std::string thirteen_item_outline() {
  std::string outline;
  for (int item = 1; item <= 13; ++item) {
    outline += std::to_string(item) + ". 林舟在藏经阁外与沈青对峙，夜雨未歇，第" +
               std::to_string(item) + "次交锋后发现玉佩上的裂痕。\n";
  }
  return outline;
}

std::string beat_text(std::size_t characters) {
  const std::string sentences[] = {
      "林舟说道：“你早就知道玉佩的来历。”",
      "沈青站起身，走到窗边，雨声打在屋顶上。",
      "他心想，这一次绝不能再让她离开客栈。",
      "大厅里忽然安静下来，烛火摇晃，众人屏住了呼吸。",
  };
  std::string text;
  std::size_t count = 0;
  for (std::size_t index = 0; count < characters; ++index) {
    text += sentences[index % 4];
    count += sentences[index % 4].size() / 3;
  }
  return text;
}

void BM_PlanProjectAndRenderCards(benchmark::State& state) {
  const std::string outline = thirteen_item_outline();
  PlanRequest request;
  request.chapter_number = state.range(0);
  for (auto _ : state) {
    const auto plan = build_chapter_execution_plan_sync(outline, request);
    BeatProjectionOptions options;
    options.outline = outline;
    auto beats = beats_from_execution_plan(plan, options);
    for (auto& beat : beats) {
      beat.card_prompt_block = BeatCardPromptRenderer::render(
          make_minimal_card(beat.description, beat.focus, beat.target_words));
    }
    benchmark::DoNotOptimize(beats);
  }
}
BENCHMARK(BM_PlanProjectAndRenderCards)->Arg(1)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_CoherenceOf1500CharacterBeat(benchmark::State& state) {
  const BeatCoherenceEnhancer enhancer;
  const std::string text = beat_text(1500);
  for (auto _ : state) {
    const BeatContext context = enhancer.analyze_beat_context(text, "dialogue");
    benchmark::DoNotOptimize(enhancer.generate_coherence_instructions(text, "", context, 3, 12));
  }
}
BENCHMARK(BM_CoherenceOf1500CharacterBeat)->Unit(benchmark::kMicrosecond);

void BM_OneBeatThroughConductorAndMiddlewares(benchmark::State& state) {
  const auto chain = init_beat_middlewares();
  const std::string text = beat_text(600);
  Beat beat;
  beat.description = "林舟逼问玉佩来历";
  beat.focus = "dialogue";
  beat.target_words = 600;
  for (auto _ : state) {
    state.PauseTiming();
    ChapterConductor conductor(7200, 12);
    BeatMiddlewareContext context;
    context.novel_id = "n1";
    context.chapter_number = static_cast<int>(state.range(0));
    context.total_beats = 12;
    context.beat = &beat;
    run_post_beat_chain(chain, text, context);  // a previous beat to be coherent with
    context.beat_index = 5;
    state.ResumeTiming();
    const ConductorSignal signal = conductor.get_signal(5);
    const int target = conductor.allocate_beat(beat.target_words, beat.focus);
    context.phase = std::string(to_text(signal.phase));
    context.original_adjusted_target = target;
    auto [prompt, adjusted] = run_pre_beat_chain(
        chain, signal.beat_instruction + "\n\n林舟逼问玉佩来历", target, context);
    run_post_beat_chain(chain, text, context);
    conductor.report_actual(600);
    benchmark::DoNotOptimize(prompt);
    benchmark::DoNotOptimize(adjusted);
  }
}
BENCHMARK(BM_OneBeatThroughConductorAndMiddlewares)
    ->Arg(1)
    ->Arg(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
