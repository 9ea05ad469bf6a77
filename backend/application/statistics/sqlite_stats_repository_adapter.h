#pragma once

#include "application/statistics/stats_repository.h"
#include "infrastructure/persistence/repositories/book_stats_reads.h"

namespace vellumor::application {

// The statistics reads over tables `novels` (with the explicit stages of
// `novel_stages`) and `chapters` (persistence::BookStatsReads). Reads run on the calling thread's
// own connection; a failing read is logged as an error and answers empty.
//
// Thread safety: any thread; keeps no state.
class SqliteStatsRepositoryAdapter final : public StatsRepository {
 public:
  // `db` must outlive the adapter.
  explicit SqliteStatsRepositoryAdapter(persistence::DatabaseConnection& db);

  std::vector<BookManifest> get_all_book_manifests() override;
  std::optional<BookManifest> get_book_manifest(const std::string& slug) override;
  std::optional<std::vector<OutlineEntry>> get_book_outline(const std::string& slug) override;
  std::optional<std::vector<ChapterText>> get_book_chapter_texts(const std::string& slug) override;
  // From the sums kept per book and status (persistence::read_chapter_word_figures).
  std::optional<domain::ChapterWordFigures> get_book_word_figures(const std::string& slug) override;
  std::optional<std::string> get_chapter_content(const std::string& slug,
                                                 std::int64_t chapter_number) override;
  std::optional<nlohmann::json> get_chapter_progress_records(const std::string& slug) override;

 private:
  persistence::DatabaseConnection& db_;
  persistence::BookStatsReads reads_;
};

}  // namespace vellumor::application
