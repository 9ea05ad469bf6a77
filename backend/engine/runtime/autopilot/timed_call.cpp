/*
 * Runs a blocking call on the caller's thread while a second thread polls the novel's stop flags.
 * Both share one cancel token, which a scope object makes current for the call: the watcher raises
 * the stop on it, and the timed variant also sets a deadline. After the call, the timed variant
 * decides between answer and fallback from the token's deadline and the watcher's finding, a stop
 * outranking a time-out.
 */
#include "engine/runtime/autopilot/timed_call.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/runtime/autopilot/daemon_host.h"
#include "infrastructure/llm/http/cancel_token.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"

namespace vellumor::engine::autopilot {

namespace {

auto timed_call_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

constexpr auto kStopPoll = std::chrono::milliseconds(200);

bool stop_flag_set(const std::string& novel_id) {
  try {
    return runtime::is_novel_stopped(novel_id) || runtime::is_novel_stopped("__all__");
  } catch (const std::exception&) {
    // A failed read counts as no stop. The watcher calls this on its own thread, where an escaping
    // exception would terminate the process.
    return false;
  }
}

// Watches the process's stop flags while the call runs and raises the
// token's stop when one is set; joined by its owner's destructor.
class StopWatcher {
 public:
  StopWatcher(std::string novel_id, std::shared_ptr<llm::CancelToken> token)
      : novel_id_(std::move(novel_id)), token_(std::move(token)) {
    // Without a novel id no thread starts, so stop_seen() stays false and the destructor has
    // nothing to join.
    if (novel_id_.empty()) return;
    thread_ = std::thread([this] { watch(); });
  }
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;
  ~StopWatcher() {
    {
      // Set under the lock, so the change cannot fall between the watcher's check of done_ and its
      // wait, where the wake-up would be lost.
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool stop_seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_seen_;
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!done_) {
      // The flags are read unlocked, so stop_seen() and the destructor need not wait for that
      // read.
      lock.unlock();
      const bool stopped = stop_flag_set(novel_id_);
      lock.lock();
      if (stopped) {
        // Recorded before the token is raised: a call that ends because of the stop then finds
        // stop_seen() true and is not taken for a failure.
        stop_seen_ = true;
        token_->request_stop();
        return;
      }
      wake_.wait_for(lock, kStopPoll, [this] { return done_; });
    }
  }

  const std::string novel_id_;
  const std::shared_ptr<llm::CancelToken> token_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool done_ = false;       // guarded by mu_
  bool stop_seen_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace

void run_with_stop_watch(const std::string& novel_id, const std::function<void()>& call) {
  auto token = std::make_shared<llm::CancelToken>();
  StopWatcher watcher(novel_id, token);
  llm::CancelScope scope(token);
  call();
}

nlohmann::ordered_json call_with_timeout(DaemonHost* host, const std::string& novel_id,
                                         const std::string& label, double timeout_seconds,
                                         const nlohmann::ordered_json& fallback,
                                         const std::function<nlohmann::ordered_json()>& call,
                                         TimedCallEnd* ended) {
  auto log = timed_call_log();
  auto token = std::make_shared<llm::CancelToken>();
  // A zero or negative timeout becomes 0.001 s, a deadline that passes almost at once, not an
  // unlimited call.
  token->set_deadline(
      llm::CancelToken::Clock::now() +
      std::chrono::duration_cast<llm::CancelToken::Clock::duration>(
          std::chrono::duration<double>(timeout_seconds > 0 ? timeout_seconds : 0.001)));
  TimedCallEnd end = TimedCallEnd::kCompleted;
  nlohmann::ordered_json result = fallback;
  bool stop_seen = false;
  {
    StopWatcher watcher(novel_id, token);
    try {
      llm::CancelScope scope(token);
      nlohmann::ordered_json answer = call();
      if (token->deadline_passed() && !watcher.stop_seen()) {
        end = TimedCallEnd::kTimedOut;
      } else {
        result = std::move(answer);
      }
    } catch (const std::exception& error) {
      // After a stop the error is the expected result of the cut call: the end stays kCompleted
      // here and becomes kStopped below.
      if (token->deadline_passed() && !watcher.stop_seen()) {
        end = TimedCallEnd::kTimedOut;
      } else if (!watcher.stop_seen()) {
        end = TimedCallEnd::kFailed;
        VLOG_WARN(log, "[{}] {} 异常: {}，使用显式默认值", novel_id, label, error.what());
      }
    }
    // The flag is read once more because the watcher looks only every 200 ms and may have missed a
    // stop raised just before the call returned.
    stop_seen = watcher.stop_seen() || (!novel_id.empty() && stop_flag_set(novel_id));
  }
  if (end == TimedCallEnd::kTimedOut) {
    result = fallback;
    VLOG_WARN(log, "[{}] ⏱️ {} 超时（{}s），使用显式默认值: {}", novel_id, label,
              timeout_seconds, fallback.dump());
    if (host && !novel_id.empty()) {
      host->update_shared_state(
          novel_id,
          nlohmann::ordered_json{{"_last_timeout_label", label},
                                 {"_last_timeout_at", static_cast<double>(std::time(nullptr))}});
    }
  } else if (end == TimedCallEnd::kFailed) {
    result = fallback;
  } else if (stop_seen) {
    end = TimedCallEnd::kStopped;
    result = fallback;
    VLOG_INFO(log, "[{}] {} 完成但停止信号已触发，丢弃结果", novel_id, label);
  }
  if (ended) *ended = end;
  return result;
}

}  // namespace vellumor::engine::autopilot
