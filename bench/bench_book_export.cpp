// Book export of a 1,000,000-character book (400 chapters of 2,500
// characters drawn from 3,500 distinct ideographs, in 100-character
// paragraphs). Targets: PDF within 10 s and 300 MB resident (the
// "peak_rss_mb" counter, the process's high-water mark); EPUB and DOCX
// within 2 s each.

#include <sys/resource.h>

#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "common/text/code_points.h"
#include "domain/export/export_book.h"
#include "infrastructure/config/environment_views.h"
#include "infrastructure/export/docx_writer.h"
#include "infrastructure/export/epub_writer.h"
#include "infrastructure/export/pdf_writer.h"

namespace {

using namespace vellumor;

constexpr int kChapters = 400;
constexpr int kCharactersPerChapter = 2500;
constexpr int kParagraph = 100;

const domain::ExportBook& million_character_book() {
  static const domain::ExportBook book = [] {
    domain::ExportBook b{"bench", "百万字长篇", "作者", "一部用于测量导出速度的长篇。", {}};
    std::mt19937 random(7);
    std::uniform_int_distribution<int> ideograph(0, 3499);
    for (int number = 1; number <= kChapters; ++number) {
      std::string prose;
      for (int i = 1; i <= kCharactersPerChapter; ++i) {
        text::append_utf8(prose, static_cast<char32_t>(0x4E00 + ideograph(random)));
        if (i % kParagraph == 0) prose += '\n';
      }
      b.chapters.push_back({number, "第" + std::to_string(number) + "章", std::move(prose)});
    }
    return b;
  }();
  return book;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void run_writer(benchmark::State& state, const domain::BookFileWriter& writer) {
  const auto& book = million_character_book();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string file = writer.write(book);
    bytes = file.size();
    benchmark::DoNotOptimize(file.data());
  }
  state.counters["file_mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_ExportPdf(benchmark::State& state) {
  run_writer(state, exporting::PdfBookWriter(config::ExportFontEnvironmentSettings::from_env().cjk_font_paths()));
}
void BM_ExportEpub(benchmark::State& state) { run_writer(state, exporting::EpubBookWriter()); }
void BM_ExportDocx(benchmark::State& state) { run_writer(state, exporting::DocxBookWriter()); }

// The PDF first, so its resident high-water mark is its own.
BENCHMARK(BM_ExportPdf)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExportEpub)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExportDocx)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
