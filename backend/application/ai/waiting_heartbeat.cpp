#include "application/ai/waiting_heartbeat.h"

#include <utility>

namespace vellumor::application {

WaitingHeartbeat::WaitingHeartbeat(std::chrono::milliseconds interval, std::function<void()> beat)
    : beat_(std::move(beat)), first_due_(std::chrono::steady_clock::now() + interval) {
  thread_ = std::thread([this, interval] {
    std::unique_lock lock(mu_);
    auto due = first_due_;
    while (!changed_.wait_until(lock, due, [this] { return done_; })) {
      beat_sent_ = true;
      beating_ = true;
      lock.unlock();
      send_beat();
      lock.lock();
      beating_ = false;
      changed_.notify_all();
      due = std::chrono::steady_clock::now() + interval;
    }
  });
}

WaitingHeartbeat::~WaitingHeartbeat() {
  // A call that ends without any piece says so itself: a late beat adds nothing.
  finish(/*owed=*/false);
  if (thread_.joinable()) thread_.join();
}

void WaitingHeartbeat::arrived() { finish(/*owed=*/true); }

void WaitingHeartbeat::finish(bool owed) {
  bool send = false;
  {
    std::unique_lock lock(mu_);
    if (done_) return;
    done_ = true;
    changed_.notify_all();
    // A beat under way finishes first: none lands after the piece.
    changed_.wait(lock, [this] { return !beating_; });
    send = owed && !beat_sent_ && std::chrono::steady_clock::now() >= first_due_;
    beat_sent_ = beat_sent_ || send;
  }
  if (send) send_beat();
}

void WaitingHeartbeat::send_beat() {
  try {
    beat_();
  } catch (...) {
    // A page that went away ends its own stream; the beat has nothing to add.
  }
}

}  // namespace vellumor::application
