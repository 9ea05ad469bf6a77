/*
 * Keeps stop flags in a map by key and hands them out as shared pointers, so a thread can wait on
 * its flag without holding the map's lock. The resource's mutex guards the map and each flag's own
 * mutex guards its value. Where both are needed the resource's is taken first, and that order must
 * be kept to avoid deadlock.
 */
#include "infrastructure/runtime/resources/stop_signal_resource.h"

#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::runtime {

namespace {

auto stop_signal_resource_log() {
  static auto log = logging::get_logger("infrastructure.runtime.resources");
  return log;
}

constexpr std::size_t kManyFlags = 100;
constexpr double kCleanupMaxAgeSeconds = 300.0;

}  // namespace

void StopFlag::set() {
  std::lock_guard lock(mu_);
  set_ = true;
  // Wakes all waiters, since several threads may share one flag.
  changed_.notify_all();
}

void StopFlag::clear() {
  std::lock_guard lock(mu_);
  set_ = false;
}

bool StopFlag::is_set() {
  std::lock_guard lock(mu_);
  return set_;
}

bool StopFlag::wait_for(std::chrono::duration<double> timeout) {
  std::unique_lock lock(mu_);
  // The predicate is tested before waiting, so a flag already set returns at once, and spurious
  // wake-ups are ignored. The flag must still be set when the waiter regains the lock.
  return changed_.wait_for(lock, timeout, [&] { return set_; });
}

// Members are initialised in the order of their declaration, so `clock_` must stay declared before
// `created_at_`, and that before `last_cleanup_at_`.
StopSignalResource::StopSignalResource(std::string name, Clock clock)
    : name_(std::move(name)),
      clock_(clock ? std::move(clock) : Clock([] { return timestamps::epoch_seconds(); })),
      created_at_(clock_()),
      last_cleanup_at_(created_at_) {}

std::shared_ptr<StopFlag> StopSignalResource::find(std::string_view key) {
  auto it = flags_.find(key);
  return it == flags_.end() ? nullptr : it->second;
}

std::shared_ptr<StopFlag> StopSignalResource::get_or_create(std::string_view key) {
  std::lock_guard lock(mu_);
  // operator[] inserts a null pointer for a new key, which the next line replaces with an unset
  // flag.
  auto& flag = flags_[std::string(key)];
  if (!flag) flag = std::make_shared<StopFlag>();
  return flag;
}

void StopSignalResource::set(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto flag = find(key)) flag->set();
}

void StopSignalResource::clear(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto flag = find(key)) flag->clear();
}

bool StopSignalResource::is_set(std::string_view key) {
  std::lock_guard lock(mu_);
  auto flag = find(key);
  return flag && flag->is_set();
}

std::size_t StopSignalResource::cleanup_stale(
    const std::set<std::string, std::less<>>& active_keys) {
  std::lock_guard lock(mu_);
  // Only the map's reference goes. Whoever holds a removed flag can go on using it, but set() by
  // key no longer reaches it, so `active_keys` must name each key still being watched.
  auto removed = std::erase_if(flags_, [&](const auto& entry) {
    return entry.first != kAllKey && !active_keys.contains(entry.first);
  });
  last_cleanup_at_ = clock_();
  return removed;
}

// There is nothing to wait for, so the time-out is ignored.
bool StopSignalResource::shutdown(double) {
  std::size_t count;
  {
    std::lock_guard lock(mu_);
    count = flags_.size();
    flags_.clear();
  }
  VLOG_INFO(stop_signal_resource_log(), "[ResourceManager] 停止信号 {} 已清理，清除 {} 条", name_,
            count);
  return true;
}

bool StopSignalResource::health_check() {
  std::lock_guard lock(mu_);
  // With 101 flags, a clean-up 299 s ago still passes and one 300 s ago does not; with 100 the age
  // is not looked at.
  return flags_.size() <= kManyFlags || clock_() - last_cleanup_at_ < kCleanupMaxAgeSeconds;
}

ResourceMetrics StopSignalResource::get_metrics() {
  std::lock_guard lock(mu_);
  auto count = static_cast<long long>(flags_.size());
  // The last clean-up stands in for the last use, and the number of flags serves as both usage
  // count and size.
  return {
      ResourceType::kStopSignal, resource_id(), created_at_, last_cleanup_at_, count, count, true};
}

}  // namespace vellumor::runtime
