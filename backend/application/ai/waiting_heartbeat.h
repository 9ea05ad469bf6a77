#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// While a streamed model call has not sent its first piece, calls `beat`
// every `interval` from a thread of its own, so a page sees that the step
// waits on the model rather than hangs ("等待模型响应"). The beats end at
// arrived() or when the heartbeat goes out of scope, whichever comes first;
// `beat` must be safe to call beside the caller's own writes, and from the
// caller's thread inside arrived().
namespace vellumor::application {

inline constexpr const char* kWaitingForModelText = "等待模型响应";

class WaitingHeartbeat {
 public:
  WaitingHeartbeat(std::chrono::milliseconds interval, std::function<void()> beat);
  WaitingHeartbeat(const WaitingHeartbeat&) = delete;
  WaitingHeartbeat& operator=(const WaitingHeartbeat&) = delete;
  ~WaitingHeartbeat();

  // The first piece came: no beat follows (one under way has ended when
  // this returns). A silence that outlasted the
  // interval is owed its beat even when the beating thread was not given
  // the processor in time (a loaded machine): it is sent here, before the
  // caller forwards the piece. Cheap after the first call.
  void arrived();

 private:
  // Ends the beats; `owed`: send the first beat now if it is due and none went out.
  void finish(bool owed);
  void send_beat();

  const std::function<void()> beat_;
  // The first beat's time, counted on the caller's clock from construction,
  // not from when the thread first runs.
  const std::chrono::steady_clock::time_point first_due_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool done_ = false;       // guarded by mu_
  bool beat_sent_ = false;  // guarded by mu_
  bool beating_ = false;    // guarded by mu_
  std::thread thread_;
};

// The interval of the chapter and bible streams' beats.
inline constexpr std::chrono::milliseconds kWaitingHeartbeatInterval{3000};

}  // namespace vellumor::application
