// The storyline graph's merge points for 50 storylines spread over a
// 5,000-chapter book, long lines overlapping (target <= 10 ms per graph).

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "domain/storyline/storyline_graph.h"

namespace {

using vellumor::domain::StorylineSpan;

std::vector<StorylineSpan> book_spans(long long chapters, int storylines) {
  std::vector<StorylineSpan> spans;
  for (int index = 0; index < storylines; ++index) {
    const long long start = 1 + (chapters * index) / storylines;
    // Every third line runs to the end of the book; the others span a fifth of it.
    const long long end = index % 3 == 0 ? chapters : std::min(chapters, start + chapters / 5);
    spans.push_back(StorylineSpan{"line-" + std::to_string(index), start, end});
  }
  return spans;
}

void BM_StorylineGraph(benchmark::State& state) {
  const auto spans = book_spans(state.range(0), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(vellumor::domain::compute_storyline_graph(spans));
}
BENCHMARK(BM_StorylineGraph)->Args({5000, 50})->Args({1000000, 50})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
