#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vellumor::runtime {

// Background work keyed by what it is about, where only the newest input
// matters (the text of a chapter saved again and again): a key whose run is
// still waiting takes the newer input instead of queueing another run, so a
// burst of saves holds one pending input per key, not one per save.
//
//   if (latest.offer(key, text)) pool.submit([=] { if (auto t = latest.take(key)) work(*t); });
//
// Thread-safe.
template <typename Input>
class LatestOnly {
 public:
  // Records `input` for `key`. True when no run of `key` is waiting, so the
  // caller must schedule one; false when the waiting run will take it.
  bool offer(const std::string& key, Input input) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = waiting_.try_emplace(key, std::move(input));
    if (!inserted) it->second = std::move(input);
    return inserted;
  }

  // The newest input of `key`, which is no longer waiting afterwards; an
  // offer from now on schedules a new run.
  std::optional<Input> take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return std::nullopt;
    Input input = std::move(it->second);
    waiting_.erase(it);
    return input;
  }

  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Input> waiting_;  // guarded by mu_
};

}  // namespace vellumor::runtime
