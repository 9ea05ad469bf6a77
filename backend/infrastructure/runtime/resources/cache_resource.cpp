/*
 * Keeps JSON values in a map beside the time each was stored, and counts hits, misses and
 * evictions. Expiry is lazy: no thread sweeps, so old entries go when get meets them, when set
 * finds the map full, or when cleanup_expired is called. Public operations take the non-recursive
 * mutex themselves, while remove_expired relies on its caller holding it.
 */
#include "infrastructure/runtime/resources/cache_resource.h"

#include <algorithm>

#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::runtime {

namespace {

auto cache_resource_log() {
  static auto log = logging::get_logger("infrastructure.runtime.resources");
  return log;
}

}  // namespace

CacheResource::CacheResource(std::string name, double ttl_seconds, std::size_t max_size,
                             Clock clock)
    : name_(std::move(name)),
      ttl_seconds_(ttl_seconds),
      max_size_(std::max<std::size_t>(max_size, 1)),
      clock_(clock ? std::move(clock) : Clock([] { return timestamps::epoch_seconds(); })),
      created_at_(clock_()) {}

std::optional<nlohmann::json> CacheResource::get(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    ++misses_;
    return std::nullopt;
  }
  // With a time to live of 60, an entry stored at 100 is already expired at 160. Such a read
  // counts as both an eviction and a miss.
  if (expired(it->second.first, clock_())) {
    entries_.erase(it);
    ++evictions_;
    ++misses_;
    return std::nullopt;
  }
  ++hits_;
  // Returns a copy and leaves the stored time alone, so reading neither prolongs an entry's life
  // nor protects it from eviction.
  return it->second.second;
}

std::size_t CacheResource::remove_expired(double now) {
  auto removed =
      std::erase_if(entries_, [&](const auto& entry) { return expired(entry.second.first, now); });
  evictions_ += static_cast<long long>(removed);
  return removed;
}

void CacheResource::set(std::string_view key, nlohmann::json value) {
  std::lock_guard lock(mu_);
  double now = clock_();
  if (entries_.size() >= max_size_) {
    remove_expired(now);
    if (entries_.size() >= max_size_) {
      // A linear scan over stored times, because the map is ordered by key.
      auto oldest = std::min_element(
          entries_.begin(), entries_.end(),
          [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
      entries_.erase(oldest);
      ++evictions_;
    }
  }
  // Overwriting a key also renews its time, restarting its life.
  entries_.insert_or_assign(std::string(key), std::make_pair(now, std::move(value)));
}

bool CacheResource::delete_(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// Leaves the counters untouched, so the hit rate spans the cache's whole life, and removals here
// are not evictions.
std::size_t CacheResource::clear() {
  std::lock_guard lock(mu_);
  auto count = entries_.size();
  entries_.clear();
  return count;
}

std::size_t CacheResource::cleanup_expired() {
  std::lock_guard lock(mu_);
  return remove_expired(clock_());
}

nlohmann::ordered_json CacheResource::get_stats() {
  std::lock_guard lock(mu_);
  auto reads = hits_ + misses_;
  // size may include expired entries not yet removed. The rate is 0 before the first read; 3 hits
  // and 1 miss give 0.75.
  return {{"name", name_},
          {"size", entries_.size()},
          {"max_size", max_size_},
          {"hits", hits_},
          {"misses", misses_},
          {"evictions", evictions_},
          {"hit_rate", reads == 0 ? 0.0 : static_cast<double>(hits_) / static_cast<double>(reads)},
          {"ttl_seconds", ttl_seconds_}};
}

bool CacheResource::shutdown(double) {
  // clear takes the lock itself; holding mu_ here would deadlock.
  auto count = clear();
  VLOG_INFO(cache_resource_log(), "[ResourceManager] 缓存 {} 已清理，清除 {} 条", name_, count);
  return true;
}

bool CacheResource::health_check() {
  std::lock_guard lock(mu_);
  // With a maximum of 10, 8 entries pass and 9 do not.
  return static_cast<double>(entries_.size()) < 0.9 * static_cast<double>(max_size_);
}

ResourceMetrics CacheResource::get_metrics() {
  std::lock_guard lock(mu_);
  return {ResourceType::kCache,
          resource_id(),
          created_at_,
          clock_(),
          hits_ + misses_,
          static_cast<long long>(entries_.size()),
          true};
}

}  // namespace vellumor::runtime
