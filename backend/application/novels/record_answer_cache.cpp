/*
 * Keeps read answers in one recency list, with an index per form pointing into it. Lookups,
 * replacements and evictions change list, index and byte count together under one mutex.
 */
#include "application/novels/record_answer_cache.h"

#include <utility>

namespace vellumor::application {

RecordAnswerCache::RecordAnswerCache(std::size_t budget_bytes) : budget_bytes_(budget_bytes) {}

void RecordAnswerCache::drop(Index::iterator found) {
  // The iterator is copied first because erasing `found` from the index invalidates it; the size
  // must be read before the entry goes.
  const auto entry = found->second;
  bytes_ -= entry->answer->size();
  index_of(entry->form).erase(found);
  entries_.erase(entry);
}

KeptAnswer RecordAnswerCache::find(std::string_view novel_id, RecordForm form,
                                   std::int64_t version) {
  std::lock_guard lock(mu_);
  Index& index = index_of(form);
  const auto found = index.find(novel_id);
  if (found == index.end()) return nullptr;
  if (found->second->version != version) {
    // Committed since: the kept answer will never be sent again.
    drop(found);
    return nullptr;
  }
  // Splicing moves the node without invalidating the iterator stored in the index.
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->answer;
}

void RecordAnswerCache::keep(std::string_view novel_id, RecordForm form, std::int64_t version,
                             KeptAnswer answer) {
  if (!answer) return;
  std::lock_guard lock(mu_);
  Index& index = index_of(form);
  if (const auto found = index.find(novel_id); found != index.end()) drop(found);
  // Checked after the old answer was dropped, so an oversized one still clears its predecessor.
  if (answer->size() > budget_bytes_ / 10) return;
  bytes_ += answer->size();
  entries_.push_front(Entry{std::string(novel_id), form, version, std::move(answer)});
  index.emplace(entries_.front().novel_id, entries_.begin());
  // The new entry is at most a tenth of the budget, so eviction from the back stops before
  // reaching it.
  while (bytes_ > budget_bytes_) {
    Index& oldest_index = index_of(entries_.back().form);
    drop(oldest_index.find(entries_.back().novel_id));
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
