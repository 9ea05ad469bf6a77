#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/threads/background_thread.h"

namespace vellumor::runtime {

// Background work keyed by what it is about, started once its input has
// settled: the first offer of a key starts a quiet period, offers during it
// replace the input, and when it ends the newest input goes to `start`. An
// editor saving a chapter every few seconds, or a load of saves, costs one
// run per key and quiet period instead of one per save.
//
// `start` runs on this object's own thread and should only hand the work on
// (to a task pool). Inputs still waiting at destruction are dropped, as a
// task pool drops what is queued when it stops.
//
// Thread-safe.
template <typename Input>
class SettlingRuns {
 public:
  using Start = std::function<void(const std::string& key, Input input)>;

  SettlingRuns(std::chrono::milliseconds quiet_period, Start start)
      : quiet_period_(quiet_period), start_(std::move(start)) {}
  SettlingRuns(const SettlingRuns&) = delete;
  SettlingRuns& operator=(const SettlingRuns&) = delete;

  ~SettlingRuns() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void offer(const std::string& key, Input input) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    auto [it, inserted] = waiting_.try_emplace(key, std::move(input));
    if (!inserted) {
      it->second = std::move(input);
      return;
    }
    due_.emplace_back(std::chrono::steady_clock::now() + quiet_period_, key);
    if (!thread_.joinable()) {
      thread_ = threads::start_background_thread([this] { run(); });
    } else if (due_.size() == 1) {
      wake_.notify_one();
    }
  }

  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping_) return;
      if (due_.empty()) {
        wake_.wait(lock);
        continue;
      }
      // Every key waits the same period, so the oldest offer is due first.
      const auto [when, key] = due_.front();
      if (std::chrono::steady_clock::now() < when) {
        wake_.wait_until(lock, when);
        continue;
      }
      due_.pop_front();
      auto it = waiting_.find(key);
      Input input = std::move(it->second);
      waiting_.erase(it);
      lock.unlock();
      start_(key, std::move(input));
      lock.lock();
    }
  }

  const std::chrono::milliseconds quiet_period_;
  const Start start_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::unordered_map<std::string, Input> waiting_;                          // guarded by mu_
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> due_;  // guarded by mu_
  bool stopping_ = false;                                                   // guarded by mu_
  std::thread thread_;                                                      // guarded by mu_
};

}  // namespace vellumor::runtime
