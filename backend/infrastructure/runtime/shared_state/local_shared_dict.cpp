/*
 * Keeps each value as shared JSON behind one mutex, so that a reader can copy it after the lock is
 * gone. get() takes a second reference to the value; merge() and the list operations therefore
 * build a changed copy and swap it into the map, leaving what a reader may hold untouched. edit()
 * alone may change a value in place, after checking that the map's reference is the sole one. The
 * operations do not call one another, since the mutex is not recursive.
 */
#include "infrastructure/runtime/shared_state/local_shared_dict.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "common/time/timestamps.h"

namespace vellumor::runtime {

std::optional<Json> LocalSharedDict::get(std::string_view key) {
  std::shared_ptr<Json> value;
  {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    value = it->second;
  }
  return *value;
}

void LocalSharedDict::set(std::string_view key, Json value) {
  // Built before the lock is taken, so the allocation holds up no other thread.
  auto stored = std::make_shared<Json>(std::move(value));
  std::shared_ptr<Json> replaced;  // freed after the lock is let go
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    values_.emplace(std::string(key), std::move(stored));
  } else {
    replaced = std::exchange(it->second, std::move(stored));
  }
}

bool LocalSharedDict::erase(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  values_.erase(it);
  return true;
}

// The map is ordered, so keys with one prefix stand together: the scan starts at the first key not
// below the prefix and stops at the first that does not begin with it. Prefix "novel:1" finds
// "novel:1" and "novel:1:chapters", but "novel:10" as well.
std::vector<std::string> LocalSharedDict::keys(std::string_view prefix) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto it = values_.lower_bound(prefix); it != values_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.push_back(it->first);
  }
  return out;
}

bool LocalSharedDict::merge(std::string_view key, const Json& fields, const MergeOptions& options) {
  const double now = timestamps::epoch_seconds();
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    if (!options.create_if_missing) return false;
    it = values_.emplace(std::string(key), std::make_shared<Json>(Json::object())).first;
  }
  if (!it->second->is_object()) return false;
  Json target = *it->second;
  const auto guarded = [&options](const std::string& name) {
    return std::find(options.guarded_fields.begin(), options.guarded_fields.end(), name) !=
           options.guarded_fields.end();
  };
  const auto held = target.find(options.guard_key);
  // Decided once from the stored map, before the overlay, so a new `guard_key` value inside
  // `fields` cannot alter the verdict. If the map holds 2 under the guard key and `guard_value` is
  // 1, the guarded names are skipped and the others still written.
  const bool guard_holds =
      options.guard_key.empty() || held == target.end() || *held == options.guard_value;
  if (fields.is_object()) {
    for (const auto& [name, value] : fields.items()) {
      if (!guard_holds && guarded(name)) continue;
      target[name] = value;
    }
  }
  // The stamps follow the overlay, so they win over a `novel_id` or `_updated_at` in `fields`.
  // They are written even when `fields` is not a map.
  if (options.stamp_novel_id) target["novel_id"] = *options.stamp_novel_id;
  if (options.stamp_updated_at) target["_updated_at"] = now;
  it->second = std::make_shared<Json>(std::move(target));
  return true;
}

bool LocalSharedDict::list_add(std::string_view key, std::string_view item) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->second->is_array()) {
    // An absent or unreadable list counts as empty.
    values_.insert_or_assign(std::string(key),
                             std::make_shared<Json>(Json::array({std::string(item)})));
    return true;
  }
  const Json& current = *it->second;
  if (std::find(current.begin(), current.end(), Json(std::string(item))) != current.end())
    return false;
  Json list = current;
  list.push_back(std::string(item));
  it->second = std::make_shared<Json>(std::move(list));
  return true;
}

bool LocalSharedDict::list_remove(std::string_view key, std::string_view item) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->second->is_array()) return false;
  Json list = *it->second;
  auto found = std::find(list.begin(), list.end(), Json(std::string(item)));
  if (found == list.end()) return false;
  list.erase(found);
  it->second = std::make_shared<Json>(std::move(list));
  return true;
}

bool LocalSharedDict::edit(std::string_view key, const std::function<void(Json&)>& change) {
  std::shared_ptr<Json> replaced;  // freed after the lock is let go
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  // Readers gain references only under mu_, so a count of 1 cannot rise while the lock is held. A
  // reader letting go just after a 2 was seen costs no more than a needless copy.
  if (it->second.use_count() == 1) {
    // The last reader's release of its reference comes before this change.
    std::atomic_thread_fence(std::memory_order_acquire);
    change(*it->second);
    return true;
  }
  auto copy = std::make_shared<Json>(*it->second);
  change(*copy);
  replaced = std::exchange(it->second, std::move(copy));
  return true;
}

std::size_t LocalSharedDict::size() {
  std::lock_guard lock(mu_);
  return values_.size();
}

}  // namespace vellumor::runtime
