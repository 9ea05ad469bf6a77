// Book export. The PDF is drawn from a book of 1 M characters (400 chapters
// of 2,500) and from the long book of 4 M (2,000 chapters of 2,000), handed
// over a chapter at a time the way the export route reads them from the
// database and written to an output that keeps no bytes, so "peak_rss_mb"
// (the process's high-water mark) is the writer's own. Targets: the long
// book's PDF within 4 s, with resident memory that does not grow with the
// book. EPUB and DOCX of the 1 M book, kept in memory, within 2 s each.
// Prose is drawn from 3,500 distinct ideographs in 100-character paragraphs.
//
// Latest run (load average about 38 on 15 cores): PDF of the 1 M book
// 0.68–0.92 s, of the long book 2.5–2.8 s (0.79–0.81 s of the drawing
// thread's CPU, the "CPU" column), peak_rss_mb 49.6–52.7 for either; EPUB
// 122–158 ms, DOCX 198–249 ms.

#include <sys/resource.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/text/code_points.h"
#include "domain/export/export_book.h"
#include "infrastructure/config/environment_views.h"
#include "infrastructure/export/docx_writer.h"
#include "infrastructure/export/epub_writer.h"
#include "infrastructure/export/pdf_writer.h"

namespace {

using namespace vellumor;

constexpr int kParagraph = 100;
// Distinct chapter texts a book cycles through: enough that no cache sees
// the same text twice in a row, few enough to hold no book in memory.
constexpr int kDistinctTexts = 64;

struct BookShape {
  int chapters;
  int characters_per_chapter;
};
constexpr BookShape kMillion{400, 2500};
constexpr BookShape kLong{2000, 2000};

std::vector<std::string> chapter_texts(int characters) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> ideograph(0, 3499);
  std::vector<std::string> texts(kDistinctTexts);
  for (auto& prose : texts) {
    for (int i = 1; i <= characters; ++i) {
      text::append_utf8(prose, static_cast<char32_t>(0x4E00 + ideograph(random)));
      if (i % kParagraph == 0) prose += '\n';
    }
  }
  return texts;
}

// The chapters are made one at a time as the writer asks for them.
domain::ExportBook streamed_book(BookShape shape) {
  domain::ExportBook book{"bench", "长篇", "作者", "一部用于测量导出速度的长篇。", {}, {}};
  book.chapter_source = [shape](const std::function<void(const domain::ExportChapter&)>& visit) {
    const auto texts = chapter_texts(shape.characters_per_chapter);
    for (int number = 1; number <= shape.chapters; ++number) {
      visit({number, "第" + std::to_string(number) + "章",
             texts[static_cast<std::size_t>(number % kDistinctTexts)]});
    }
  };
  return book;
}

const domain::ExportBook& million_character_book() {
  static const domain::ExportBook book = [] {
    domain::ExportBook b{"bench", "百万字长篇", "作者", "一部用于测量导出速度的长篇。", {}, {}};
    const auto texts = chapter_texts(kMillion.characters_per_chapter);
    for (int number = 1; number <= kMillion.chapters; ++number) {
      b.chapters.push_back({number, "第" + std::to_string(number) + "章",
                            texts[static_cast<std::size_t>(number % kDistinctTexts)]});
    }
    return b;
  }();
  return book;
}

class CountingOutput final : public domain::ExportOutput {
 public:
  void write(std::string_view bytes) override { size_ += bytes.size(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ExportPdf(benchmark::State& state) {
  const auto fonts = config::ExportFontEnvironmentSettings::from_env();
  const exporting::PdfBookWriter writer(fonts.cjk_font_paths(), fonts.fallback_font_paths());
  const auto book = streamed_book(state.range(0) == 4 ? kLong : kMillion);
  std::size_t bytes = 0;
  for (auto _ : state) {
    CountingOutput out;
    writer.write_to(book, out);
    bytes = out.size();
  }
  state.counters["file_mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_mb"] = peak_rss_mb();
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

void BM_ExportEpub(benchmark::State& state) { run_writer(state, exporting::EpubBookWriter()); }
void BM_ExportDocx(benchmark::State& state) { run_writer(state, exporting::DocxBookWriter()); }

// The PDFs first, the smaller book before the long one, so each resident
// high-water mark is the PDF's own: the long book's is that of both.
BENCHMARK(BM_ExportPdf)
    ->ArgName("million_chars")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_ExportEpub)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExportDocx)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
