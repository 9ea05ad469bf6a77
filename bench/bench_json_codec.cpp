// Reading request bodies and writing answers as JSON text.
//
// BM_Parse* read a chapter save body (about 2,000 Chinese characters of
// content, ~6 KB) and a ten-chapter novel record (~60 KB) into ordered JSON;
// BM_Dump* write them back in the compact form of HTTP answers. Each comes in
// two variants: `Fast` (json_read::parse_ordered / json_text::dump_compact)
// and `Library` (the JSON library's own parse and dump), so the gap is the
// saving per request. Bytes per second are of the JSON text.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/json/compact_dump.h"
#include "common/json/json_reader.h"

namespace {

using nlohmann::ordered_json;

// About `characters` code points of prose in paragraphs, with the quotes,
// commas and line breaks of real chapters.
std::string chapter_text(std::size_t characters) {
  const std::string sentences[] = {
      "夜色沉沉，江面上的雾气一层层漫上来。",
      "“走吧，”他低声说，“天亮之前必须过江。”",
      "舟子没有答话，只把竹篙往水里一点。",
      "远处传来几声犬吠，又很快被风吹散了。",
  };
  std::string text;
  std::size_t count = 0;
  for (std::size_t idx = 0; count < characters; ++idx) {
    text += sentences[idx % 4];
    count += 18;
    if (idx % 5 == 4) text += "\n\n";
  }
  return text;
}

std::string chapter_save_body() {
  return ordered_json{
      {"title", "第十二章 夜渡"}, {"content", chapter_text(2000)}, {"status", "draft"}}
      .dump();
}

std::string novel_record() {
  ordered_json chapters = ordered_json::array();
  for (int number = 1; number <= 10; ++number) {
    chapters.push_back({{"id", "ch-" + std::to_string(number) + "-4f1c9a"},
                        {"number", number},
                        {"title", "第" + std::to_string(number) + "章"},
                        {"content", chapter_text(2000)},
                        {"word_count", 2000}});
  }
  return ordered_json{{"id", "novel-7d2e"},         {"title", "笺舟夜渡"},
                      {"author", "佚名"},           {"target_chapters", 120},
                      {"stage", "writing"},         {"premise", chapter_text(120)},
                      {"chapters", chapters},       {"total_word_count", 20000},
                      {"slug", "novel-7d2e"},       {"has_bible", true},
                      {"has_outline", true},        {"autopilot_status", "stopped"},
                      {"auto_approve_mode", false}, {"target_words_per_chapter", 2500}}
      .dump();
}

template <typename Parse>
void run_parse(benchmark::State& state, const std::string& text, Parse parse) {
  for (auto _ : state) {
    ordered_json value = parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <typename Dump>
void run_dump(benchmark::State& state, const std::string& text, Dump dump) {
  const ordered_json value = ordered_json::parse(text);
  for (auto _ : state) {
    std::string out = dump(value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

ordered_json fast_parse(const std::string& text) {
  return vellumor::json_read::parse_ordered(text);
}
ordered_json library_parse(const std::string& text) { return ordered_json::parse(text); }
std::string fast_dump(const ordered_json& value) {
  return vellumor::json_text::dump_compact(value);
}
std::string library_dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void BM_ParseChapterSaveFast(benchmark::State& state) {
  run_parse(state, chapter_save_body(), fast_parse);
}
void BM_ParseChapterSaveLibrary(benchmark::State& state) {
  run_parse(state, chapter_save_body(), library_parse);
}
void BM_ParseNovelRecordFast(benchmark::State& state) {
  run_parse(state, novel_record(), fast_parse);
}
void BM_ParseNovelRecordLibrary(benchmark::State& state) {
  run_parse(state, novel_record(), library_parse);
}
void BM_DumpChapterSaveFast(benchmark::State& state) {
  run_dump(state, chapter_save_body(), fast_dump);
}
void BM_DumpChapterSaveLibrary(benchmark::State& state) {
  run_dump(state, chapter_save_body(), library_dump);
}
void BM_DumpNovelRecordFast(benchmark::State& state) { run_dump(state, novel_record(), fast_dump); }
void BM_DumpNovelRecordLibrary(benchmark::State& state) {
  run_dump(state, novel_record(), library_dump);
}

BENCHMARK(BM_ParseChapterSaveFast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseChapterSaveLibrary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseNovelRecordFast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseNovelRecordLibrary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DumpChapterSaveFast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DumpChapterSaveLibrary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DumpNovelRecordFast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DumpNovelRecordLibrary)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
