// The rules against machine-sounding prose on the paths a generation takes.
// Targets: one 200-character chunk against a 51-row table under 30 µs; the
// behaviour protocol block under 20 µs; a state lock block of 7 characters
// under 30 µs; a 600-character finale check under 50 µs; a chapter prompt
// with 20,000 characters of context under 1 ms. The /threads:8 rows run the
// same work on eight threads at once (prompt builds with state-vector
// updates, lock blocks, scans) and should stay within twice the figures of
// their single-thread rows.
//
// The scanner rows use the cliche table of the anti-AI audit.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "application/audit/cliche_table.h"
#include "application/chapter_craft/rules/chapter_generation_protocol.h"
#include "application/chapter_craft/rules/character_state_vector_manager.h"
#include "application/chapter_craft/rules/chunked_buffer_scanner.h"
#include "application/chapter_craft/rules/finale_enhancer.h"
#include "application/chapter_craft/rules/rule_parser.h"
#include "application/chapter_craft/rules/stream_ac_scanner.h"
#include "infrastructure/logging/logger.h"

namespace {

using namespace vellumor::application::chapter_craft::rules;

std::string prose(std::size_t characters) {
  static const std::string kSentences[] = {
      "林羽推开院门，雨顺着屋檐往下淌。",
      "他没回头，把账本塞进怀里。",
      "“你真要走？”苏晚问，手指在桌沿上敲了两下。",
      "远处的钟一下一下地响，",
      "灯芯爆了一声，屋里暗了半截。",
      "他的指尖泛白，却什么也没说。",
  };
  std::string text;
  std::size_t count = 0;
  for (std::size_t index = 0; count < characters; ++index) {
    const std::string& sentence = kSentences[index % 6];
    text += sentence;
    count += sentence.size() / 3;
  }
  return text;
}

const std::vector<std::string>& seven_names() {
  static const std::vector<std::string> kNames = {"林羽", "苏晚", "赵四", "小六",
                                                  "老陈", "沈青", "顾川"};
  return kNames;
}

void feed_vectors() {
  static const bool fed = [] {
    auto& vectors = get_character_state_vector_manager();
    for (const auto& name : seven_names()) {
      vectors.update_from_bible("bench-novel", name,
                                {{"physical_state", "左臂有旧伤"},
                                 {"emotional_baseline", "压着火"},
                                 {"voice_print", {{"common_expressions", {"嗯哼", "算了"}}}},
                                 {"nervous_habit", {{"primary", "摸耳垂"}}}});
      vectors.get_or_create("", name);
    }
    return true;
  }();
  benchmark::DoNotOptimize(fed);
}

std::shared_ptr<StreamACScanner> table_scanner() {
  static const std::shared_ptr<StreamACScanner> scanner = [] {
    vellumor::application::audit::install_cliche_table();
    return create_default_scanner();
  }();
  return scanner;
}

void BM_ScanChunk200(benchmark::State& state) {
  const auto scanner = table_scanner();
  const std::string chunk = prose(200);
  for (auto _ : state) benchmark::DoNotOptimize(scanner->scan_chunk(chunk, 4000));
  state.counters["patterns"] = static_cast<double>(scanner->compiled_count());
}
BENCHMARK(BM_ScanChunk200)->Unit(benchmark::kMicrosecond);

void BM_ChunkedStream(benchmark::State& state) {
  const auto scanner = table_scanner();
  const std::string piece = prose(20);
  for (auto _ : state) {
    ChunkedBufferScanner chunks(200, 3, scanner);
    for (int index = 0; index < 10; ++index) benchmark::DoNotOptimize(chunks.append_text(piece));
  }
}
BENCHMARK(BM_ChunkedStream)->Unit(benchmark::kMicrosecond);

void BM_BehaviorProtocolBlock(benchmark::State& state) {
  const RuleParser& parser = get_rule_parser();
  const std::string scene = state.range(0) == 0 ? "default" : "battle";
  for (auto _ : state) benchmark::DoNotOptimize(parser.build_behavior_protocol_block("", scene));
}
BENCHMARK(BM_BehaviorProtocolBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_StateLockBlock7(benchmark::State& state) {
  feed_vectors();
  const RuleParser& parser = get_rule_parser();
  for (auto _ : state)
    benchmark::DoNotOptimize(parser.build_character_state_lock_block("bench-novel", seven_names()));
}
BENCHMARK(BM_StateLockBlock7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateLockBlock7)->Unit(benchmark::kMicrosecond)->Threads(8)->UseRealTime();

void BM_FinaleCheck600(benchmark::State& state) {
  const FinaleEnhancer& enhancer = get_finale_enhancer();
  const std::string finale = prose(590) + "一切才刚刚开始——";
  for (auto _ : state) benchmark::DoNotOptimize(enhancer.enhance_finale(finale, "林羽离城"));
}
BENCHMARK(BM_FinaleCheck600)->Unit(benchmark::kMicrosecond);

ChapterPromptInput prompt_input() {
  ChapterPromptInput input;
  input.character_names = seven_names();
  input.scene_type = "battle";
  input.context = prose(20000);
  input.outline = prose(800);
  input.beat_section = prose(600);
  input.fact_lock = "林羽左手有伤。";
  return input;
}

void BM_BuildPrompt20k(benchmark::State& state) {
  feed_vectors();
  const auto protocol = get_chapter_generation_protocol("gpt-4o");
  const ChapterPromptInput input = prompt_input();
  for (auto _ : state) benchmark::DoNotOptimize(protocol->build_prompt(input));
}
BENCHMARK(BM_BuildPrompt20k)->Unit(benchmark::kMicrosecond);

// Each iteration updates one state vector and builds a prompt over the same
// names: alone, and on eight threads at once.
void BM_BuildPromptWhileUpdating(benchmark::State& state) {
  feed_vectors();
  const auto protocol = get_chapter_generation_protocol("gpt-4o");
  const ChapterPromptInput input = prompt_input();
  auto& vectors = get_character_state_vector_manager();
  int round = state.thread_index();
  for (auto _ : state) {
    vectors.update_from_bible("", seven_names()[round++ % 7],
                              {{"physical_state", "第" + std::to_string(round) + "回"}});
    benchmark::DoNotOptimize(protocol->build_prompt(input));
  }
}
BENCHMARK(BM_BuildPromptWhileUpdating)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BuildPromptWhileUpdating)->Unit(benchmark::kMicrosecond)->Threads(8)->UseRealTime();

void BM_ScanChunk200Threads(benchmark::State& state) {
  const auto scanner = table_scanner();
  const std::string chunk = prose(200);
  for (auto _ : state) benchmark::DoNotOptimize(scanner->scan_chunk(chunk));
}
BENCHMARK(BM_ScanChunk200Threads)->Unit(benchmark::kMicrosecond)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The rules log every vector update and bias build at info level.
  vellumor::logging::get_logger("application.engine.rules")->set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
