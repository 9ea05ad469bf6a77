/*
 * Turns stored manifests, outlines, chapter texts and progress records into word, character,
 * completion and per-day figures. StatsRepository::get_book_word_figures folds one book's chapters
 * into a single set of figures, and get_book_stats builds on it, while get_global_stats walks the
 * chapters of all books itself. Both take a chapter's words through words_of, so they count alike.
 * Data that cannot be found comes back as nullopt or an empty list, with a warning or info line in
 * the log in several cases.
 */
#include "application/statistics/stats_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "application/statistics/completion_rate.h"
#include "application/statistics/stats_repository.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/word_count.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

// The logger is fetched on the first call and kept. C++ makes this initialization safe when
// several threads arrive at once.
auto& stats_service_log() {
  static auto logger = logging::get_logger("application.statistics");
  return logger;
}

// The count the row keeps, else the text's own.
std::int64_t words_of(const ChapterText& chapter) {
  // Tests whether a count is kept, not how large it is: a kept 0 is returned as 0 and the text is
  // not counted.
  if (chapter.words) return *chapter.words;
  return chapter.content ? text::count_words(*chapter.content) : 0;
}

}  // namespace

std::optional<domain::ChapterWordFigures> StatsRepository::get_book_word_figures(
    const std::string& slug) {
  const auto chapters = get_book_chapter_texts(slug);
  if (!chapters) return std::nullopt;
  domain::ChapterWordFigures figures;
  for (const auto& chapter : *chapters) {
    ++figures.chapters;
    // Chapter 0 and rows without text count as chapters but add no words. Chapters 0, 1 (1200
    // words, accepted), 2 (800 words, a draft) and 3 (no text) give chapters 4, words 2000,
    // written 2, accepted 1.
    if (chapter.number == 0 || !chapter.has_text) continue;
    const std::int64_t words = words_of(chapter);
    figures.words += words;
    // A row marked as having text can still hold no words. It is then neither written nor
    // accepted, so accepted never exceeds written.
    if (words <= 0) continue;
    ++figures.written;
    if (chapter.accepted) ++figures.accepted;
  }
  return figures;
}

// An empty `now` falls back to local_now here, because calling an empty std::function would throw
// in get_writing_progress.
StatsService::StatsService(StatsRepository& repository, std::function<NaiveDateTime()> now)
    : repository_(repository),
      now_(now ? std::move(now) : std::function<NaiveDateTime()>(&local_now)) {
  VLOG_INFO(stats_service_log(), "StatsService initialized");
}

GlobalStats StatsService::get_global_stats() {
  GlobalStats stats;
  for (const auto& manifest : repository_.get_all_book_manifests()) {
    ++stats.total_books;
    stats.add_book_in_stage(manifest.stage.empty() ? "unknown" : manifest.stage);
    const auto chapters = repository_.get_book_chapter_texts(manifest.slug);
    // The book and its stage are already counted, so a book whose chapters cannot be read still
    // shows in those two figures.
    if (!chapters) continue;
    for (const auto& chapter : *chapters) {
      ++stats.total_chapters;
      // The same test as in get_book_word_figures; change both together, or the global words stop
      // matching the sum over the books.
      if (chapter.number == 0 || !chapter.has_text) continue;
      stats.total_words += words_of(chapter);
      // The preference is the reverse of words_of: text at hand is measured, and the row's own
      // character figure serves only when the text is absent.
      stats.total_characters +=
          chapter.content ? static_cast<std::int64_t>(text::code_point_length(*chapter.content))
                          : chapter.characters;
    }
  }
  return stats;
}

std::optional<BookStats> StatsService::get_book_stats(const std::string& slug) {
  const auto manifest = repository_.get_book_manifest(slug);
  if (!manifest) {
    VLOG_WARN(stats_service_log(), "Book not found: {}", slug);
    return std::nullopt;
  }
  // A book with a manifest but no chapter list gives the same nullopt as an unknown slug; only the
  // log tells the two apart.
  const auto figures = repository_.get_book_word_figures(slug);
  if (!figures) {
    VLOG_WARN(stats_service_log(), "Outline not found or invalid for book: {}", slug);
    return std::nullopt;
  }
  BookStats stats;
  stats.slug = slug;
  stats.title = manifest->title;
  stats.total_chapters = figures->chapters;
  stats.total_words = figures->words;
  // Done are the chapters accepted (by the author or the autopilot's audit),
  // as the tree tags them 已收稿: a draft with text is not done.
  stats.completed_chapters = figures->accepted;
  // Outlined chapters without text are no part of what a chapter averages.
  if (figures->written > 0) stats.avg_chapter_words = stats.total_words / figures->written;
  // Must come before the rate below, which measures the completed chapters against this plan.
  stats.planned_chapters = planned_chapter_count(manifest->target_chapters, stats.total_chapters);
  stats.completion_rate = completion_over_plan(stats.completed_chapters, stats.planned_chapters);
  stats.last_updated = timestamps::iso_local_naive();
  stats.check();
  return stats;
}

std::optional<ChapterStats> StatsService::get_chapter_stats(const std::string& slug,
                                                            std::int64_t chapter_number) {
  const auto outline = repository_.get_book_outline(slug);
  if (!outline) return std::nullopt;
  ChapterStats stats;
  stats.chapter_id = chapter_number;
  // This title stays when no outline entry has the number. When several have it, the first one
  // names the chapter.
  stats.title = fmt::format("Chapter {}", chapter_number);
  for (const auto& entry : *outline) {
    if (entry.id == chapter_number) {
      stats.title = entry.title;
      break;
    }
  }
  const auto content = repository_.get_chapter_content(slug, chapter_number);
  // A text that exists but is empty passes this test and gives figures of zero, with has_content
  // false.
  if (!content) {
    VLOG_WARN(stats_service_log(), "Chapter content not found: {}, chapter {}", slug,
              chapter_number);
    return std::nullopt;
  }
  stats.word_count = text::count_words(*content);
  stats.character_count = static_cast<std::int64_t>(text::code_point_length(*content));
  // A paragraph is a line that is not blank: "a\n\nb\n" gives 2, since the empty pieces between
  // and after are skipped.
  for (const auto& line : text::split(*content, "\n")) {
    if (!text::is_blank(line)) ++stats.paragraph_count;
  }
  stats.has_content = stats.word_count > 0 || stats.character_count > 0;
  stats.check();
  return stats;
}

std::vector<WritingProgress> StatsService::get_writing_progress(const std::string& slug, int days) {
  using namespace std::chrono;
  // So 0 gives 30, 7 gives 7 and 1000 gives 365.
  const int window = days <= 0 ? 30 : std::min(days, 365);
  const auto records = repository_.get_chapter_progress_records(slug);
  if (!records) {
    VLOG_INFO(stats_service_log(), "Progress records are not offered for book {}", slug);
    return {};
  }
  if (!records->is_array() || records->empty()) return {};

  // now_ gives local wall-clock time, so sys_days stands for a local calendar day here, not a UTC
  // one. With a window of 7 and today the 10th, first_day is the 4th, and both ends count.
  const sys_days today = floor<std::chrono::days>(now_());
  const sys_days first_day = today - std::chrono::days(window - 1);
  std::map<sys_days, WritingProgress> by_day;
  for (const auto& record : *records) {
    if (!record.is_object()) continue;
    std::optional<NaiveDateTime> written;
    for (const char* key : {"written_at", "updated_at", "created_at"}) {
      auto it = record.find(key);
      // The first key with a usable value decides. If no time can be read from it, the later keys
      // are not tried and the record is skipped.
      if (it == record.end() || !text::is_truthy(*it)) continue;
      written = naive_datetime_of(*it);
      break;
    }
    if (!written) continue;
    const sys_days day = floor<std::chrono::days>(*written);
    if (day < first_day || day > today) continue;

    std::int64_t words = 0;
    auto word_count = record.find("word_count");
    // An integer count is taken as it is, even 0; the content is counted only when there is no
    // such integer.
    if (word_count != record.end() && word_count->is_number_integer()) {
      words = word_count->get<std::int64_t>();
    } else {
      auto content = record.find("content");
      words = content != record.end() && content->is_string()
                  ? text::count_words(content->get<std::string>())
                  : 0;
    }
    if (words <= 0) continue;

    // The day's entry is created on first use, which is why records without words are dropped
    // before this point. Two records of 500 and 700 words on one day give one entry with 1200
    // words and 2 chapters.
    WritingProgress& entry = by_day[day];
    entry.date = naive_iso(day);
    entry.words_written += words;
    entry.chapters_completed += 1;
  }
  std::vector<WritingProgress> progress;
  // std::map iterates by ascending key, which gives the oldest day first without a sort.
  for (auto& [day, entry] : by_day) progress.push_back(std::move(entry));
  return progress;
}

}  // namespace vellumor::application
