#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// A book's read answers kept with the database version they were read at
// (DatabaseConnection::data_version): while the version stays, nothing was
// committed since, so the answer is still the file's and is sent again
// without a query. The newest answers are kept within a budget of bytes;
// one larger than a tenth of it is not kept.
//
// Thread safety: every operation may be called from any thread.
namespace vellumor::application {

inline constexpr std::size_t kRecordAnswerCacheBytes = 8u << 20;

enum class RecordForm { kSummary, kWhole };

class RecordAnswerCache {
 public:
  explicit RecordAnswerCache(std::size_t budget_bytes = kRecordAnswerCacheBytes);

  // The answer kept for the book and form at exactly `version`, else nullopt
  // (one kept at another version is dropped: it can never be sent again).
  std::optional<std::string> find(std::string_view novel_id, RecordForm form, std::int64_t version);
  // Keeps `answer` as read at `version`, in place of what the pair held.
  void keep(std::string_view novel_id, RecordForm form, std::int64_t version, std::string answer);

  std::size_t bytes() const;

 private:
  struct Entry {
    std::string key;
    std::int64_t version;
    std::string answer;
  };
  static std::string key_of(std::string_view novel_id, RecordForm form);

  const std::size_t budget_bytes_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_; most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;  // guarded by mu_
  std::size_t bytes_ = 0;                                                // guarded by mu_
};

// The backend process's cache of book reads.
RecordAnswerCache& record_answer_cache();

}  // namespace vellumor::application
