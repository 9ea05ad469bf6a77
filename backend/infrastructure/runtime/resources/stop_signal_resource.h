#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "infrastructure/runtime/resources/managed_resource.h"

namespace vellumor::runtime {

// A flag that can be set and cleared, and waited on until set.
class StopFlag {
 public:
  void set();
  void clear();
  bool is_set();
  // True when set, at once or within `timeout`.
  bool wait_for(std::chrono::duration<double> timeout);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool set_ = false;  // Guarded by mu_.
};

// Named stop flags keyed by text (novel ids, and "__all__" for all novels).
//
// Thread safety: every operation from any thread, under the resource's lock.
class StopSignalResource final : public ManagedResource {
 public:
  static constexpr std::string_view kAllKey = "__all__";
  using Clock = std::function<double()>;  // seconds since the epoch

  explicit StopSignalResource(std::string name = "default", Clock clock = nullptr);

  // The key's flag, created unset when missing.
  std::shared_ptr<StopFlag> get_or_create(std::string_view key);
  // Set or clear an existing flag; a key without flag is ignored.
  void set(std::string_view key);
  void clear(std::string_view key);
  bool is_set(std::string_view key);
  // Removes the flags of keys not among `active_keys`, except "__all__".
  std::size_t cleanup_stale(const std::set<std::string, std::less<>>& active_keys);

  ResourceType resource_type() const override { return ResourceType::kStopSignal; }
  std::string resource_id() const override { return "stop_signal:" + name_; }
  bool shutdown(double timeout_seconds = kDefaultShutdownTimeout) override;
  // With more than 100 flags, healthy only when cleaned up in the last 300 s.
  bool health_check() override;
  ResourceMetrics get_metrics() override;

 private:
  std::shared_ptr<StopFlag> find(std::string_view key);  // REQUIRES: mu_ held

  // Immutable after construction.
  const std::string name_;
  const Clock clock_;
  const double created_at_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<StopFlag>, std::less<>> flags_;  // Guarded by mu_.
  double last_cleanup_at_;                                               // Guarded by mu_.
};

}  // namespace vellumor::runtime
