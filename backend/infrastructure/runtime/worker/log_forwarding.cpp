#include "infrastructure/runtime/worker/log_forwarding.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/logging_setup.h"
#include "infrastructure/runtime/channel/channel_endpoint.h"

namespace vellumor::runtime {

namespace {

int level_number(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return 10;
    case spdlog::level::info: return 20;
    case spdlog::level::warn: return 30;
    case spdlog::level::err: return 40;
    default: return 50;
  }
}

spdlog::level::level_enum spdlog_level(int number) {
  if (number <= 10) return spdlog::level::debug;
  if (number <= 20) return spdlog::level::info;
  if (number <= 30) return spdlog::level::warn;
  if (number <= 40) return spdlog::level::err;
  return spdlog::level::critical;
}

class ForwardingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ForwardingSink(std::weak_ptr<ChannelEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // A record logged while forwarding (the channel's own warnings) would
    // come back here; it is dropped instead of looping.
    thread_local bool forwarding = false;
    if (forwarding) return;
    auto endpoint = endpoint_.lock();
    if (!endpoint || !endpoint->is_open()) return;
    forwarding = true;
    Json frame = Json::object();
    frame["k"] = "log";
    frame["lv"] = level_number(msg.level);
    frame["lg"] = std::string(msg.logger_name.data(), msg.logger_name.size());
    frame["m"] = std::string(msg.payload.data(), msg.payload.size());
    frame["f"] = msg.source.filename ? msg.source.filename : "";
    frame["l"] = msg.source.line;
    frame["t"] = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count();
    endpoint->post(frame);
    forwarding = false;
  }
  void flush_() override {}

 private:
  std::weak_ptr<ChannelEndpoint> endpoint_;
};

}  // namespace

void install_log_forwarding(std::weak_ptr<ChannelEndpoint> endpoint) {
  auto sink = std::make_shared<ForwardingSink>(std::move(endpoint));
  sink->set_level(spdlog::level::trace);
  logging::add_persistent_sink(sink);
}

void relog_forwarded_record(const Json& frame) {
  const std::string name = frame.value("lg", std::string("worker"));
  const std::string message = frame.value("m", std::string());
  const std::string file = frame.value("f", std::string());
  const int line = frame.value("l", 0);
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(frame.value("t", 0LL)));
  auto logger = logging::get_logger(name);
  const auto level = spdlog_level(frame.value("lv", 20));
  if (!logger->should_log(level)) return;
  logger->log(time, spdlog::source_loc{file.empty() ? nullptr : file.c_str(), line, ""}, level,
              spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace vellumor::runtime
