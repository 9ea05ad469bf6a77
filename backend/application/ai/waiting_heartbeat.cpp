#include "application/ai/waiting_heartbeat.h"

#include <utility>

namespace vellumor::application {

WaitingHeartbeat::WaitingHeartbeat(std::chrono::milliseconds interval, std::function<void()> beat) {
  thread_ = std::thread([this, interval, beat = std::move(beat)] {
    std::unique_lock lock(mu_);
    while (!changed_.wait_for(lock, interval, [this] { return done_; })) {
      lock.unlock();
      try {
        beat();
      } catch (...) {
        // A page that went away ends its own stream; the beat has nothing to add.
      }
      lock.lock();
    }
  });
}

WaitingHeartbeat::~WaitingHeartbeat() {
  arrived();
  if (thread_.joinable()) thread_.join();
}

void WaitingHeartbeat::arrived() {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
  }
  changed_.notify_all();
}

}  // namespace vellumor::application
