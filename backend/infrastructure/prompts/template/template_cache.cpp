/*
 * Looks a text up under the lock, builds it with the lock released on a miss, then takes the lock
 * again to store the result, so the second locked section cannot assume the map is as the first
 * one left it.
 */
#include "infrastructure/prompts/template/template_cache.h"

namespace vellumor::infrastructure::prompts {

TemplateCache::TemplateCache(std::size_t capacity, std::size_t max_text_bytes)
    : capacity_(capacity), max_text_bytes_(max_text_bytes) {}

std::shared_ptr<const PreparedTemplate> TemplateCache::get(std::string_view text,
                                                           const Builder& build) {
  const bool cacheable = capacity_ > 0 && text.size() <= max_text_bytes_;
  std::string key;
  if (cacheable) {
    key.assign(text);
    std::lock_guard lock(mu_);
    if (auto hit = entries_.find(key); hit != entries_.end()) {
      hit->second.last_used = ++clock_;
      return hit->second.prepared;
    }
  }
  auto prepared = std::make_shared<const PreparedTemplate>(build(text));
  if (!cacheable) return prepared;

  std::lock_guard lock(mu_);
  // The key is looked up again because another thread may have stored the same text during the
  // build; that entry is replaced and needs no eviction.
  if (entries_.size() >= capacity_ && entries_.find(key) == entries_.end()) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    entries_.erase(oldest);
  }
  entries_[std::move(key)] = Entry{prepared, ++clock_};
  return prepared;
}

std::size_t TemplateCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vellumor::infrastructure::prompts
