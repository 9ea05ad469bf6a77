// The cleaning and the stop-reason reading every model answer passes.
//
// BM_CleanWholeAnswer / BM_CleanProseAnswer: a 10,000-character chapter
// answer with a think block, a courtesy line, template tokens and a sign-off,
// cleaned whole. BM_CleanStreamedAnswer: the same answer cleaned piece by
// piece (40-byte pieces, as a stream delivers it). BM_ReadStopReasons: the
// stop reason read from every event of that answer's Chat Completions
// stream (with its usage chunk), the usage taken and the end checked.
// BM_RefusalCheck: the refusal reading of the gate on that answer whole, and
// BM_RefusalCheckShort on a one-sentence refusal. The counter `share_of_1ms` is the time per answer against one
// millisecond (shown with an "s" suffix by the library: 0.05s is 5 %); a
// model takes seconds to write such an answer, so any share far below 1 is
// nothing measurable.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text/code_points.h"
#include "infrastructure/llm/answer_end.h"
#include "infrastructure/llm/refusal_text.h"
#include "infrastructure/llm_json/answer_cleaning.h"

namespace {

using namespace vellumor;

std::string chapter_answer(std::size_t characters) {
  std::string answer = "<think>\n先梳理人物动机，再安排场景的起伏。\n</think>\n\n好的，下面是第1章正文：\n\n";
  const std::string paragraph = "　　夜色压着城墙，沈舟提灯走过长街，风从北面来，带着雪的味道。他停在城门下，回头看了一眼来路。\n\n";
  while (text::code_point_length(answer) < characters) answer += paragraph;
  answer += "（本章完）\n希望你喜欢！<|im_end|>\n<|endoftext|>";
  return answer;
}

void share_counter(benchmark::State& state) {
  state.counters["share_of_1ms"] =
      benchmark::Counter(0.001, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CleanWholeAnswer(benchmark::State& state) {
  const std::string answer = chapter_answer(10000);
  for (auto _ : state) benchmark::DoNotOptimize(llm_json::clean_answer(answer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
  share_counter(state);
}
BENCHMARK(BM_CleanWholeAnswer)->Unit(benchmark::kMicrosecond);

void BM_CleanProseAnswer(benchmark::State& state) {
  const std::string answer = chapter_answer(10000);
  for (auto _ : state) benchmark::DoNotOptimize(llm_json::clean_prose_answer(answer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
  share_counter(state);
}
BENCHMARK(BM_CleanProseAnswer)->Unit(benchmark::kMicrosecond);

void BM_CleanStreamedAnswer(benchmark::State& state) {
  const std::string answer = chapter_answer(10000);
  for (auto _ : state) {
    llm_json::StreamingAnswerCleaner cleaner;
    std::size_t passed = 0;
    for (std::size_t at = 0; at < answer.size(); at += 40) passed += cleaner.feed(answer.substr(at, 40)).size();
    passed += cleaner.finish().size();
    benchmark::DoNotOptimize(passed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
  share_counter(state);
}
BENCHMARK(BM_CleanStreamedAnswer)->Unit(benchmark::kMicrosecond);

void BM_ReadStopReasons(benchmark::State& state) {
  const std::string answer = chapter_answer(10000);
  std::vector<nlohmann::json> events;
  for (std::size_t at = 0; at < answer.size(); at += 40) {
    events.push_back({{"choices", nlohmann::json::array({{{"index", 0}, {"delta", {{"content", answer.substr(at, 40)}}},
                                                          {"finish_reason", nullptr}}})}});
  }
  events.push_back({{"choices", nlohmann::json::array({{{"index", 0}, {"delta", nlohmann::json::object()},
                                                        {"finish_reason", "stop"}}})}});
  events.push_back({{"choices", nlohmann::json::array()}, {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 7000}}}});
  for (auto _ : state) {
    llm::StreamEnd end;
    for (const auto& event : events) end.see(event);
    end.see_done_marker();
    end.require_complete(answer);
    benchmark::DoNotOptimize(end.usage());
  }
  share_counter(state);
}
BENCHMARK(BM_ReadStopReasons)->Unit(benchmark::kMicrosecond);

void BM_RefusalCheck(benchmark::State& state) {
  const std::string answer = llm_json::clean_prose_answer(chapter_answer(10000));
  for (auto _ : state) benchmark::DoNotOptimize(llm::reads_as_refusal(answer));
  share_counter(state);
}
BENCHMARK(BM_RefusalCheck)->Unit(benchmark::kMicrosecond);

void BM_RefusalCheckShort(benchmark::State& state) {
  const std::string answer = "抱歉，我无法协助完成这个请求。";
  for (auto _ : state) benchmark::DoNotOptimize(llm::reads_as_refusal(answer));
  share_counter(state);
}
BENCHMARK(BM_RefusalCheckShort)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
