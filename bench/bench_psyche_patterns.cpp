// The psyche patterns that read a character's inner life from the author's
// description, on descriptions of 20,000 characters without punctuation.
// Target: all seven readings of one such description under 5 ms at -O2.
//
// Rows: a text made of one repeated character (no trigger word at all), a
// text in which every rule's opening word recurs but no closing word does
// (the backtracking case of a lazy pattern), and the same words as ordinary
// prose with punctuation, for comparison.

#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "application/character/psyche/psyche_patterns.h"

namespace {

namespace psyche = vellumor::application::psyche;

std::string repeated(std::string_view piece, std::size_t characters) {
  // Every piece here is made of three-byte characters.
  const std::size_t piece_characters = piece.size() / 3;
  std::string text;
  for (std::size_t count = 0; count < characters; count += piece_characters) text += piece;
  return text;
}

// Opening words of every rule, never followed by a closing one, no clause
// breaks anywhere.
const std::string& triggers_without_ends() {
  static const std::string text =
      repeated("坚信绝不只有底线是为了以守护却被背负害怕曾被失去阴影是冷沉默他在山中", 20000);
  return text;
}

const std::string& one_character() {
  static const std::string text = repeated("风", 20000);
  return text;
}

const std::string& punctuated() {
  static const std::string text = repeated(
      "他坚信正义终将胜利，绝不背叛朋友。冷面沉默寡言，曾被师兄背叛，害怕失去亲人。", 20000);
  return text;
}

void read_all(benchmark::State& state, const std::string& description) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(psyche::extract_core_belief(description));
    benchmark::DoNotOptimize(psyche::extract_core_motivation(description));
    benchmark::DoNotOptimize(psyche::extract_inner_lack(description));
    benchmark::DoNotOptimize(psyche::extract_taboo(description));
    benchmark::DoNotOptimize(psyche::derive_voice_tag(description, ""));
    benchmark::DoNotOptimize(psyche::extract_wound(description, "NORMAL"));
    benchmark::DoNotOptimize(psyche::role_from_description(description));
  }
}

void BM_PsychePatterns_TriggersWithoutEnds(benchmark::State& state) {
  read_all(state, triggers_without_ends());
}
void BM_PsychePatterns_OneCharacter(benchmark::State& state) { read_all(state, one_character()); }
void BM_PsychePatterns_Punctuated(benchmark::State& state) { read_all(state, punctuated()); }

BENCHMARK(BM_PsychePatterns_TriggersWithoutEnds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsychePatterns_OneCharacter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsychePatterns_Punctuated)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
