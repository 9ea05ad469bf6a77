#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// A book's read answers kept with the database version they were read at
// (DatabaseConnection::data_version): while the version stays, nothing was
// committed since, so the answer is still the file's and is sent again
// without a query. The newest answers are kept within a budget of bytes;
// one larger than a tenth of it is not kept. A kept answer is shared, never
// copied: it stays whole for whoever is still sending it after it was
// dropped.
//
// Thread safety: every operation may be called from any thread.
namespace vellumor::application {

inline constexpr std::size_t kRecordAnswerCacheBytes = 8u << 20;

enum class RecordForm { kSummary, kWhole };

using KeptAnswer = std::shared_ptr<const std::string>;

class RecordAnswerCache {
 public:
  explicit RecordAnswerCache(std::size_t budget_bytes = kRecordAnswerCacheBytes);

  // The answer kept for the book and form at exactly `version`, else null
  // (one kept at another version is dropped: it can never be sent again).
  // Allocates nothing.
  KeptAnswer find(std::string_view novel_id, RecordForm form, std::int64_t version);
  // Keeps `answer` as read at `version`, in place of what the pair held.
  void keep(std::string_view novel_id, RecordForm form, std::int64_t version, KeptAnswer answer);

  std::size_t bytes() const;

 private:
  struct Entry {
    std::string novel_id;
    RecordForm form;
    std::int64_t version;
    KeptAnswer answer;
  };
  // Book ids as keys, looked up without a copy of the id.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept {
      return std::hash<std::string_view>{}(id);
    }
  };
  using Index =
      std::unordered_map<std::string, std::list<Entry>::iterator, IdHash, std::equal_to<>>;

  Index& index_of(RecordForm form) { return form == RecordForm::kSummary ? summaries_ : wholes_; }
  void drop(Index::iterator found);  // REQUIRES: mu_ held; `found` in its form's index

  const std::size_t budget_bytes_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_; most recently used first
  Index summaries_;           // guarded by mu_
  Index wholes_;              // guarded by mu_
  std::size_t bytes_ = 0;     // guarded by mu_
};

// The backend process's cache of book reads.
RecordAnswerCache& record_answer_cache();

}  // namespace vellumor::application
