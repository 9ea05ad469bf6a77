// The cleaning and the stop-reason reading every model answer passes.
//
// BM_CleanWholeAnswer / BM_CleanProseAnswer: a 10,000-character chapter
// answer with a think block, a courtesy line, template tokens and a sign-off,
// cleaned whole. BM_CleanStreamedAnswer: the same answer cleaned piece by
// piece (40-byte pieces, as a stream delivers it). BM_ReadStopReasons/N: the
// stop reason read from every event of that answer's stream in one vendor's
// wire format (0 Chat Completions with its usage chunk, 1 Responses, 2
// Anthropic Messages, 3 Gemini), the usage taken and the end checked.
// BM_RefusalCheck: the refusal reading of the gate on that answer whole, and
// BM_RefusalCheckShort on a one-sentence refusal. The counter `share_of_1ms` is the time per answer
// against one millisecond (shown with an "s" suffix by the library: 0.05s is 5 %); a model takes
// seconds to write such an answer, so any share far below 1 is nothing measurable.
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
  std::string answer =
      "<think>\n先梳理人物动机，再安排场景的起伏。\n</think>\n\n好的，下面是第1章正文：\n\n";
  const std::string paragraph =
      "　　夜色压着城墙，沈舟提灯走过长街，风从北面来，带着雪的味道。他停在城门下，回头看了一眼来路"
      "。\n\n";
  while (text::code_point_length(answer) < characters) answer += paragraph;
  answer += "（本章完）\n希望你喜欢！<|im_end|>\n<|endoftext|>";
  return answer;
}

void share_counter(benchmark::State& state) {
  state.counters["share_of_1ms"] = benchmark::Counter(
      0.001, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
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
    for (std::size_t at = 0; at < answer.size(); at += 40)
      passed += cleaner.feed(answer.substr(at, 40)).size();
    passed += cleaner.finish().size();
    benchmark::DoNotOptimize(passed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
  share_counter(state);
}
BENCHMARK(BM_CleanStreamedAnswer)->Unit(benchmark::kMicrosecond);

// The events of the answer's stream in one vendor's wire format, in 40-byte
// text pieces, with its stop and usage where the vendor sends them.
enum class Wire { kChat, kResponses, kAnthropic, kGemini };
using nlohmann::json;

std::vector<json> stream_events(Wire wire, const std::string& answer) {
  std::vector<json> events;
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < answer.size(); at += 40) pieces.push_back(answer.substr(at, 40));
  switch (wire) {
    case Wire::kChat:
      for (const auto& piece : pieces) {
        events.push_back({{"choices", json::array({{{"index", 0},
                                                    {"delta", {{"content", piece}}},
                                                    {"finish_reason", nullptr}}})},
                          {"usage", nullptr}});
      }
      events.push_back(
          {{"choices",
            json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})}});
      events.push_back({{"choices", json::array()},
                        {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 7000}}}});
      break;
    case Wire::kResponses:
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        events.push_back(
            {{"type", "response.output_text.delta"}, {"sequence_number", i}, {"delta", pieces[i]}});
      }
      events.push_back({{"type", "response.completed"},
                        {"sequence_number", pieces.size()},
                        {"response",
                         {{"status", "completed"},
                          {"usage", {{"input_tokens", 900}, {"output_tokens", 7000}}}}}});
      break;
    case Wire::kAnthropic:
      events.push_back({{"type", "message_start"},
                        {"message", {{"usage", {{"input_tokens", 900}, {"output_tokens", 1}}}}}});
      events.push_back({{"type", "content_block_start"},
                        {"index", 0},
                        {"content_block", {{"type", "text"}, {"text", ""}}}});
      for (const auto& piece : pieces) {
        events.push_back({{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", {{"type", "text_delta"}, {"text", piece}}}});
      }
      events.push_back({{"type", "content_block_stop"}, {"index", 0}});
      events.push_back({{"type", "message_delta"},
                        {"delta", {{"stop_reason", "end_turn"}}},
                        {"usage", {{"output_tokens", 7000}}}});
      events.push_back({{"type", "message_stop"}});
      break;
    case Wire::kGemini:
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        json candidate = {
            {"content", {{"role", "model"}, {"parts", json::array({{{"text", pieces[i]}}})}}}};
        json event = {{"candidates", json::array()}};
        if (i + 1 == pieces.size()) {
          candidate["finishReason"] = "STOP";
          event["usageMetadata"] = {{"promptTokenCount", 900}, {"candidatesTokenCount", 7000}};
        }
        event["candidates"].push_back(std::move(candidate));
        events.push_back(std::move(event));
      }
      break;
  }
  return events;
}

// Arg: the wire format (0 Chat Completions, 1 Responses, 2 Anthropic, 3 Gemini).
void BM_ReadStopReasons(benchmark::State& state) {
  const std::string answer = chapter_answer(10000);
  const auto wire = static_cast<Wire>(state.range(0));
  const std::vector<json> events = stream_events(wire, answer);
  for (auto _ : state) {
    llm::StreamEnd end;
    for (const auto& event : events) end.see(event);
    if (wire == Wire::kChat) end.see_done_marker();
    end.require_complete(answer);
    benchmark::DoNotOptimize(end.usage());
  }
  share_counter(state);
}
BENCHMARK(BM_ReadStopReasons)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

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
