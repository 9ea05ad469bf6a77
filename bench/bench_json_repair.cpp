// Reading JSON out of model answers.
//
// BM_ParseFencedBrokenAnswer: a 20 KB answer as models write them (reasoning
// block, chatter, a json fence, typographic quotes, trailing commas, a cut-off
// tail) through parse_llm_json_to_dict. Target: under 1 ms per answer; the
// counter `budget_share` is the time per answer divided by 1 ms (shown with
// an "s" suffix by the library: read 0.7s as 70 % of the budget).
//
// BM_Adversarial*: inputs built to make a backtracking scanner quadratic, at
// 25, 50 and 100 KB. The reported complexity should come out as O(N).
#include <benchmark/benchmark.h>

#include <string>

#include "infrastructure/llm_json/json_repairer.h"
#include "infrastructure/llm_json/llm_json_parse.h"
#include "infrastructure/llm_json/reasoning_cleanup.h"

namespace {

using vellumor::llm_json::parse_llm_json_to_dict;
using vellumor::llm_json::repair_almost_json;
using vellumor::llm_json::strip_reasoning_artifacts;

std::string fenced_broken_answer(std::size_t target_bytes) {
  std::string answer =
      "<think>\n用户需要人物列表，我按 JSON "
      "输出。\n</think>\n好的，下面是整理后的人物设定：\n```json\n"
      "{“title”: “雪夜长歌”, \"characters\": [\n";
  for (int index = 0; answer.size() < target_bytes; ++index) {
    answer += "  {\"name\": \"角色" + std::to_string(index) +
              "\", 'role': '配角', \"bio\": \"他说“今夜的雪下得格外大”，然后推门而出。\", "
              "\"tags\": [\"冷静\", \"倔强\",], \"age\": " +
              std::to_string(18 + index % 40) + ",},\n";
  }
  answer += "  {\"name\": \"未完";  // cut off inside the last item
  return answer;
}

void BM_ParseFencedBrokenAnswer(benchmark::State& state) {
  const std::string answer = fenced_broken_answer(20 * 1024);
  for (auto _ : state) {
    auto parsed = parse_llm_json_to_dict(answer);
    if (!parsed.value) state.SkipWithError("the answer did not parse");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
  state.counters["budget_share"] = benchmark::Counter(
      0.001, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseFencedBrokenAnswer)->Unit(benchmark::kMicrosecond);

std::string repeat_to(const std::string& piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

// Quotes each followed by blanks: every quote makes the repairer look ahead.
void BM_AdversarialQuotes(benchmark::State& state) {
  const std::string input =
      "{\"a\": \"" + repeat_to("x\"    ", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(repair_almost_json(input));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AdversarialQuotes)->Arg(25 << 10)->Arg(50 << 10)->Arg(100 << 10)->Complexity();

// Closers of the wrong kind inside one long array: each "}" closes an inner
// array and an object, and the stray "}" that follows is dropped.
void BM_AdversarialBrackets(benchmark::State& state) {
  std::string input = "[";
  input.append(repeat_to("{\"k\": [1}}, ", static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(repair_almost_json(input));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AdversarialBrackets)->Arg(25 << 10)->Arg(50 << 10)->Arg(100 << 10)->Complexity();

// Opening reasoning markers without a closing one, and comment markers that
// almost match.
void BM_AdversarialReasoningMarkers(benchmark::State& state) {
  const std::string input = repeat_to("<think <!-- reaso **end thinking <think>",
                                      static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(strip_reasoning_artifacts(input));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AdversarialReasoningMarkers)
    ->Arg(25 << 10)
    ->Arg(50 << 10)
    ->Arg(100 << 10)
    ->Complexity();

// The whole parse path on an answer that never parses: many almost-array keys,
// fences and braces.
void BM_AdversarialWholeParse(benchmark::State& state) {
  const std::string input = repeat_to("\"characters\": \"[{\" ``` { \"locations\" : [ 1, ",
                                      static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_llm_json_to_dict(input));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AdversarialWholeParse)->Arg(25 << 10)->Arg(50 << 10)->Arg(100 << 10)->Complexity();

}  // namespace

BENCHMARK_MAIN();
