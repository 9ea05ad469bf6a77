#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
// With a `longest_wait` above the quiet period, every offer starts the quiet
// period again, so the run waits until the key has had no offer for a whole
// quiet period, but never longer than `longest_wait` after the first offer
// (someone who never stops still gets a run now and then). With the default
// (the quiet period itself) the period counts from the first offer only.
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
  using Clock = std::chrono::steady_clock;

  SettlingRuns(std::chrono::milliseconds quiet_period, Start start,
               std::chrono::milliseconds longest_wait = std::chrono::milliseconds::zero())
      : quiet_period_(quiet_period),
        longest_wait_(std::max(quiet_period, longest_wait)),
        start_(std::move(start)) {}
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
    const auto now = Clock::now();
    auto found = waiting_.find(key);
    if (found != waiting_.end()) {
      found->second.input = std::move(input);
      found->second.due = std::min(now + quiet_period_, found->second.first_offer + longest_wait_);
      return;
    }
    waiting_.emplace(key, Waiting{std::move(input), now, now + quiet_period_});
    if (!thread_.joinable()) {
      thread_ = threads::start_background_thread([this] { run(); });
    } else {
      wake_.notify_one();
    }
  }

  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

 private:
  struct Waiting {
    Input input;
    Clock::time_point first_offer;
    Clock::time_point due;
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping_) return;
      if (waiting_.empty()) {
        wake_.wait(lock);
        continue;
      }
      // Few keys wait at once (the chapters being edited), so a scan is cheap.
      auto next = waiting_.begin();
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->second.due < next->second.due) next = it;
      }
      const auto when = next->second.due;
      if (Clock::now() < when) {
        wake_.wait_until(lock, when);
        continue;
      }
      const std::string key = next->first;
      Input input = std::move(next->second.input);
      waiting_.erase(next);
      lock.unlock();
      start_(key, std::move(input));
      lock.lock();
    }
  }

  const std::chrono::milliseconds quiet_period_;
  const std::chrono::milliseconds longest_wait_;
  const Start start_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::unordered_map<std::string, Waiting> waiting_;  // guarded by mu_
  bool stopping_ = false;                             // guarded by mu_
  std::thread thread_;                                // guarded by mu_
};

}  // namespace vellumor::runtime
