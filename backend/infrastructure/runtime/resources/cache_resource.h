#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "infrastructure/runtime/resources/managed_resource.h"

namespace vellumor::runtime {

// A small in-memory map of JSON values with a time to live and a maximum
// number of entries. An entry is fresh while less than the time to live has
// passed since it was stored. When full, a new value first evicts the expired
// entries, then (still full) the one stored longest ago.
//
// Thread safety: every operation from any thread, under the cache's lock.
class CacheResource final : public ManagedResource {
 public:
  using Clock = std::function<double()>;  // seconds since the epoch

  explicit CacheResource(std::string name, double ttl_seconds = 60.0, std::size_t max_size = 10000,
                         Clock clock = nullptr);

  std::optional<nlohmann::json> get(std::string_view key);
  void set(std::string_view key, nlohmann::json value);
  // True when an entry was removed.
  bool delete_(std::string_view key);
  // How many entries there were.
  std::size_t clear();
  // How many expired entries were removed.
  std::size_t cleanup_expired();
  // `name`, `size`, `max_size`, `hits`, `misses`, `evictions`, `hit_rate`, `ttl_seconds`.
  nlohmann::ordered_json get_stats();

  ResourceType resource_type() const override { return ResourceType::kCache; }
  std::string resource_id() const override { return "cache:" + name_; }
  bool shutdown(double timeout_seconds = kDefaultShutdownTimeout) override;
  // True while fewer than 90 % of the maximum entries are held.
  bool health_check() override;
  // The last use is the moment of the call: a cache is never idle.
  ResourceMetrics get_metrics() override;

 private:
  bool expired(double stored_at, double now) const { return now - stored_at >= ttl_seconds_; }
  std::size_t remove_expired(double now);  // REQUIRES: mu_ held

  // Immutable after construction.
  const std::string name_;
  const double ttl_seconds_;
  const std::size_t max_size_;
  const Clock clock_;
  const double created_at_;

  std::mutex mu_;
  std::map<std::string, std::pair<double, nlohmann::json>, std::less<>>
      entries_;              // Guarded by mu_.
  long long hits_ = 0;       // Guarded by mu_.
  long long misses_ = 0;     // Guarded by mu_.
  long long evictions_ = 0;  // Guarded by mu_.
};

}  // namespace vellumor::runtime
