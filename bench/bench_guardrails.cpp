// The rule-based quality check: a realistic 10k-character chapter (target:
// median under 3 ms, p99 under 10 ms) and an adversarial 20k-character text
// without a line feed, full of the openings of the lazy patterns (under 50 ms).

#include <string>

#include <benchmark/benchmark.h>

#include "engine/runtime/guardrails/quality_guardrail.h"

namespace {

using namespace vellumor::engine::guardrails;
using vellumor::engine::CharacterMask;

std::string chapter_text(std::size_t characters) {
  const std::string paragraphs[] = {
      "林舟推开房门，雨声顺着屋檐落下。他没有回头，只把那本账本塞进怀里。",
      "“你真的要走？”沈青问道，手指在桌沿上轻轻敲着。",
      "月光映照湖面，微风飘过树梢，远处的钟声一下一下地荡开。",
      "他忽然停下脚步，意识到那封信的落款并不是父亲的笔迹。",
      "宗主亲临山门，众长老却各怀心思，无人肯先开口。",
  };
  std::string text;
  std::size_t count = 0;
  for (std::size_t index = 0; count < characters; ++index) {
    const std::string& paragraph = paragraphs[index % 5];
    text += paragraph;
    text += "\n\n";
    // Every character in these paragraphs takes three bytes in UTF-8, so a third of the size is
    // the character count; the 2 stands for the line feeds. The first paragraph is 99 bytes, 33 +
    // 2 = 35. An ASCII letter added to a paragraph would be counted too low.
    count += paragraph.size() / 3 + 2;
  }
  return text;
}

std::string adversarial_text() {
  std::string text;
  // Five characters repeated 4,000 times give 20,000 characters, or 60,000 bytes, with no break at
  // which a pattern could stop early.
  for (int index = 0; index < 4000; ++index) text += "从不仅宗主";
  return text;
}

// Takes the text by value and moves it in. The two names have to be spelled alike in the name
// list, the masks and the scene, so that the checks refer to the same people.
QualityCheckInput input_of(std::string text) {
  QualityCheckInput input;
  input.text = std::move(text);
  input.chapter_goal = "第12章（保存后自动）";
  input.character_names = std::vector<std::string>{"林舟", "沈青"};
  CharacterMask lin;
  lin.name = "林舟";
  lin.core_belief = "绝不轻信他人";
  CharacterMask shen;
  shen.name = "沈青";
  shen.voice_style = "话多";
  input.character_masks = MaskMap{{"林舟", lin}, {"沈青", shen}};
  input.scene_info = {{"viewpoint_character", "林舟"}, {"characters_present", {"林舟", "沈青"}}};
  return input;
}

void BM_CheckChapter10k(benchmark::State& state) {
  QualityGuardrail guardrail;
  const auto input = input_of(chapter_text(10000));
  for (auto _ : state) benchmark::DoNotOptimize(guardrail.check(input));
}
// Five repetitions are run and only their aggregates, such as the mean and median, are printed.
BENCHMARK(BM_CheckChapter10k)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_CheckAdversarial20k(benchmark::State& state) {
  QualityGuardrail guardrail;
  const auto input = input_of(adversarial_text());
  for (auto _ : state) benchmark::DoNotOptimize(guardrail.check(input));
}
BENCHMARK(BM_CheckAdversarial20k)->Unit(benchmark::kMillisecond);

// Each dimension alone on the 10k chapter, to see where the time goes.
void BM_Dimension(benchmark::State& state) {
  const auto input = input_of(chapter_text(10000));
  const std::string& text = input.text;
  for (auto _ : state) {
    // The benchmark argument picks the dimension. Each guardrail is constructed inside the loop,
    // so its construction counts in the figure, unlike in the whole-check benchmarks above.
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(LanguageStyleGuardrail().check(text));
        break;
      case 1:
        // input_of always fills in the masks, so the dereference has a value here.
        benchmark::DoNotOptimize(
            CharacterConsistencyGuardrail().check(text, *input.character_masks));
        break;
      case 2:
        benchmark::DoNotOptimize(PlotDensityGuardrail().check(text));
        break;
      case 3:
        benchmark::DoNotOptimize(ViewpointGuardrail().check(text, input.scene_info));
        break;
      case 4:
        benchmark::DoNotOptimize(RhythmGuardrail().check(text));
        break;
      default:
        benchmark::DoNotOptimize(
            MacroPacingGuardrail().check(text, input.chapter_goal, input.scene_info));
        break;
    }
  }
}
// Runs once for each argument from 0 to 5, with 5 handled by the default branch. A further
// dimension needs its own case as well as a higher bound; with the bound alone, the default would
// be timed twice.
BENCHMARK(BM_Dimension)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
