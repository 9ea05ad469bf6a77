#include "application/novels/record_answer_cache.h"

namespace vellumor::application {

RecordAnswerCache::RecordAnswerCache(std::size_t budget_bytes) : budget_bytes_(budget_bytes) {}

std::string RecordAnswerCache::key_of(std::string_view novel_id, RecordForm form) {
  std::string key(novel_id);
  key += form == RecordForm::kSummary ? "\x1fs" : "\x1fw";
  return key;
}

std::optional<std::string> RecordAnswerCache::find(std::string_view novel_id, RecordForm form, std::int64_t version) {
  const std::string key = key_of(novel_id, form);
  std::lock_guard lock(mu_);
  const auto found = by_key_.find(key);
  if (found == by_key_.end()) return std::nullopt;
  if (found->second->version != version) {
    // Committed since: the kept answer will never be sent again.
    bytes_ -= found->second->answer.size();
    entries_.erase(found->second);
    by_key_.erase(found);
    return std::nullopt;
  }
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->answer;
}

void RecordAnswerCache::keep(std::string_view novel_id, RecordForm form, std::int64_t version, std::string answer) {
  std::string key = key_of(novel_id, form);
  std::lock_guard lock(mu_);
  if (const auto found = by_key_.find(key); found != by_key_.end()) {
    bytes_ -= found->second->answer.size();
    entries_.erase(found->second);
    by_key_.erase(found);
  }
  if (answer.size() > budget_bytes_ / 10) return;
  bytes_ += answer.size();
  entries_.push_front(Entry{key, version, std::move(answer)});
  by_key_.emplace(std::move(key), entries_.begin());
  while (bytes_ > budget_bytes_) {
    const Entry& oldest = entries_.back();
    bytes_ -= oldest.answer.size();
    by_key_.erase(oldest.key);
    entries_.pop_back();
  }
}

std::size_t RecordAnswerCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

RecordAnswerCache& record_answer_cache() {
  static RecordAnswerCache cache;
  return cache;
}

}  // namespace vellumor::application
