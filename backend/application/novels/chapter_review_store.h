#pragma once

#include <optional>
#include <string>

#include "application/novels/chapter_dto.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::application {

// The author's review sign-off per novel and chapter number.
class ChapterReviewStore {
 public:
  virtual ~ChapterReviewStore() = default;
  // The stored review, or nullopt.
  virtual std::optional<ChapterReviewDTO> get(const std::string& novel_id, int chapter_number) = 0;
  // Inserts the review, or updates status, memo and update time of the stored
  // one (its creation time stays); returns the review as stored.
  virtual ChapterReviewDTO upsert(const std::string& novel_id, int chapter_number,
                                  const std::string& status, const std::string& memo) = 0;
};

// Table `chapter_reviews` over the database handle. A missing status reads
// "draft", a missing memo ""; an unreadable creation time reads as now, an
// unreadable update time as the creation time.
class SqliteChapterReviewStore final : public ChapterReviewStore {
 public:
  // `db` must outlive the store.
  explicit SqliteChapterReviewStore(persistence::DatabaseConnection& db);

  std::optional<ChapterReviewDTO> get(const std::string& novel_id, int chapter_number) override;
  // Off the writer thread the write is queued; the answer is built from the
  // stored creation time and the new values.
  ChapterReviewDTO upsert(const std::string& novel_id, int chapter_number,
                          const std::string& status, const std::string& memo) override;

 private:
  persistence::DatabaseConnection& db_;
};

}  // namespace vellumor::application
