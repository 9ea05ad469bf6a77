/*
 * Remembers loaded documents in two caches of one class, one for each loader. A lookup searches
 * under the lock, loads without it on a miss, then searches again under the lock before it stores
 * the result. Documents are handed out as shared pointers to const, so callers can read them
 * without the lock.
 */
#include "application/taxonomy/taxonomy_cache.h"

#include <functional>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace vellumor::application {

using nlohmann::ordered_json;

namespace {

using Document = std::shared_ptr<const ordered_json>;

// Bundle id → document, most recently used first. A handful of entries, so a
// list scan beats any index.
class LruDocuments {
 public:
  explicit LruDocuments(std::size_t limit) : limit_(limit) {}

  Document get_or_load(std::string_view id,
                       const std::function<ordered_json(std::string_view)>& load) {
    if (Document found = find(id)) return found;
    // If the loader throws, the exception leaves from here with the lock free and entries_
    // untouched.
    auto loaded = std::make_shared<const ordered_json>(load(id));
    std::lock_guard lock(mu_);
    // Another thread may have stored this id while we read the file.
    if (Document found = find_locked(id)) return found;
    entries_.emplace_front(std::string(id), loaded);
    // Each insertion adds one entry, so removing one from the back, the least recently used, is
    // enough to keep the limit.
    if (entries_.size() > limit_) entries_.pop_back();
    return loaded;
  }

  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  Document find(std::string_view id) {
    std::lock_guard lock(mu_);
    return find_locked(id);
  }

  // The caller must hold mu_, even for a pure lookup, because a hit reorders the list.
  Document find_locked(std::string_view id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == id) {
        // Moves the node to the front without copying the id or the document.
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    }
    return nullptr;
  }

  // Immutable after construction.
  const std::size_t limit_;
  // Guarded by mu_.
  std::mutex mu_;
  std::list<std::pair<std::string, Document>> entries_;
};

LruDocuments& taxonomy_documents() {
  static LruDocuments cache(kTaxonomyBundleCacheLimit);
  return cache;
}

// Separate from the taxonomy cache, so loading documents of one kind never evicts the other.
LruDocuments& opening_profile_documents() {
  static LruDocuments cache(kOpeningProfileCacheLimit);
  return cache;
}

}  // namespace

Document get_builtin_cn_bundle_cached(std::string_view bundle_id) {
  return taxonomy_documents().get_or_load(
      bundle_id, [](std::string_view id) { return load_taxonomy_bundle_dict(id); });
}

Document get_opening_profile_bundle_cached(std::string_view bundle_id) {
  return opening_profile_documents().get_or_load(
      bundle_id, [](std::string_view id) { return load_opening_profile_bundle_dict(id); });
}

// Each cache is cleared under its own lock, one after the other. Documents that callers still hold
// stay valid.
void clear_taxonomy_caches_for_test() {
  taxonomy_documents().clear();
  opening_profile_documents().clear();
}

}  // namespace vellumor::application
