#include "infrastructure/runtime/worker/log_forwarding.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <nlohmann/json.hpp>

#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/logging_setup.h"
#include "infrastructure/runtime/channel/channel_endpoint.h"

namespace vellumor::runtime {

namespace {

int level_number(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return 10;
    case spdlog::level::info:
      return 20;
    case spdlog::level::warn:
      return 30;
    case spdlog::level::err:
      return 40;
    default:
      return 50;
  }
}

spdlog::level::level_enum spdlog_level(int number) {
  if (number <= 10) return spdlog::level::debug;
  if (number <= 20) return spdlog::level::info;
  if (number <= 30) return spdlog::level::warn;
  if (number <= 40) return spdlog::level::err;
  return spdlog::level::critical;
}

// Sends the worker's records to the backend from a thread of its own. A
// record must never wait for the channel where it is logged: the channel's
// reader thread logs too (a stop signal it applies), and if it waited for the
// backend while the backend waited for it to read an answer, both would stop.
class LogForwarder {
 public:
  // Records queued beyond this are dropped: a backend that does not read
  // must not make the worker grow without bound.
  static constexpr std::size_t kCapacity = 10000;

  static LogForwarder& instance() {
    static LogForwarder* forwarder =
        new LogForwarder();  // outlives static teardown: any thread may still log
    return *forwarder;
  }

  void set_endpoint(std::weak_ptr<ChannelEndpoint> endpoint) {
    std::lock_guard lock(mu_);
    endpoint_ = std::move(endpoint);
  }

  void enqueue(Json frame) {
    std::lock_guard lock(mu_);
    if (queued_.size() >= kCapacity) return;
    queued_.push_back(std::move(frame));
    changed_.notify_all();
  }

  // Waits until everything queued is sent, then lets go of the endpoint, so
  // its owner can destroy it; later records are dropped.
  bool finish(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const bool sent =
        changed_.wait_for(lock, timeout, [&] { return queued_.empty() && !sending_; });
    queued_.clear();
    endpoint_.reset();
    return sent;
  }

  // True on the forwarder's own thread: what it logs itself is not forwarded.
  static bool on_forwarder_thread() { return is_forwarder_thread(); }

 private:
  LogForwarder() {
    std::thread([this] { run(); }).detach();
  }

  static bool& is_forwarder_thread() {
    thread_local bool value = false;
    return value;
  }

  void run() {
    is_forwarder_thread() = true;
    std::unique_lock lock(mu_);
    while (true) {
      changed_.wait(lock, [&] { return !queued_.empty(); });
      std::deque<Json> batch;
      batch.swap(queued_);
      auto endpoint = endpoint_.lock();
      sending_ = true;
      lock.unlock();
      if (endpoint && endpoint->is_open()) {
        for (const Json& frame : batch) {
          if (!endpoint->post(frame)) break;  // the channel ended: the rest has nowhere to go
        }
      }
      endpoint.reset();
      lock.lock();
      sending_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Json> queued_;                  // Guarded by mu_.
  bool sending_ = false;                     // Guarded by mu_.
  std::weak_ptr<ChannelEndpoint> endpoint_;  // Guarded by mu_.
};

long own_pid() {
  static const long pid = static_cast<long>(::getpid());
  return pid;
}

class ForwardingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // A record of the forwarder itself (the channel's own warnings while it
    // sends) would come back here; it is dropped instead of looping.
    if (LogForwarder::on_forwarder_thread()) return;
    Json frame = Json::object();
    frame["k"] = "log";
    frame["lv"] = level_number(msg.level);
    frame["lg"] = std::string(msg.logger_name.data(), msg.logger_name.size());
    frame["m"] = std::string(msg.payload.data(), msg.payload.size());
    frame["f"] = msg.source.filename ? msg.source.filename : "";
    frame["l"] = msg.source.line;
    frame["t"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count();
    frame["p"] = own_pid();
    LogForwarder::instance().enqueue(std::move(frame));
  }
  void flush_() override {}
};

}  // namespace

void install_log_forwarding(std::weak_ptr<ChannelEndpoint> endpoint) {
  LogForwarder::instance().set_endpoint(std::move(endpoint));
  static std::once_flag once;
  std::call_once(once, [] {
    auto sink = std::make_shared<ForwardingSink>();
    sink->set_level(spdlog::level::trace);
    logging::add_persistent_sink(sink);
  });
}

bool finish_log_forwarding(std::chrono::milliseconds timeout) {
  return LogForwarder::instance().finish(timeout);
}

void relog_forwarded_record(const Json& frame) {
  const std::string name = frame.value("lg", std::string("worker"));
  const std::string message = frame.value("m", std::string());
  const std::string file = frame.value("f", std::string());
  const int line = frame.value("l", 0);
  const auto time =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(frame.value("t", 0LL)));
  auto logger = logging::get_logger(name);
  const auto level = spdlog_level(frame.value("lv", 20));
  if (!logger->should_log(level)) return;
  logging::ForeignPidScope pid_scope(frame.value("p", 0L));
  logger->log(time, spdlog::source_loc{file.empty() ? nullptr : file.c_str(), line, ""}, level,
              spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace vellumor::runtime
