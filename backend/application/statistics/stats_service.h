#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "application/statistics/naive_datetime.h"
#include "application/statistics/stats_records.h"

namespace vellumor::application {

class StatsRepository;

// The writing statistics, computed on every call from the stored books;
// nothing is cached. Words follow text::count_words, as every other length
// the author sees. The global figures read each book's chapters in one read,
// never one read per chapter.
//
// Thread safety: any thread; keeps no state between calls.
class StatsService {
 public:
  // `repository` must outlive the service. `now` gives the local wall-clock
  // time (default: the system's).
  explicit StatsService(StatsRepository& repository, std::function<NaiveDateTime()> now = {});

  GlobalStats get_global_stats();
  // nullopt when no book has the slug.
  std::optional<BookStats> get_book_stats(const std::string& slug);
  // nullopt when the book or the chapter's text is missing.
  std::optional<ChapterStats> get_chapter_stats(const std::string& slug,
                                                std::int64_t chapter_number);
  // Words and chapters per day over the last `days` days (1..365; 0 or less
  // gives 30), today included; only days that got a chapter, oldest first.
  std::vector<WritingProgress> get_writing_progress(const std::string& slug, int days = 30);

 private:
  StatsRepository& repository_;
  std::function<NaiveDateTime()> now_;
};

}  // namespace vellumor::application
