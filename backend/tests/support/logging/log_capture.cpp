/*
 * Collects log messages for tests through one sink shared by the whole process. The first call of
 * sink() creates it and registers it with the logging setup; each later LogCapture constructor
 * only empties it. Two captures alive together therefore see, and clear, the same lines. Reads
 * work on a copy, so other threads may keep logging while a test searches.
 */
#include "support/logging/log_capture.h"

#include <mutex>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "infrastructure/logging/logging_setup.h"

namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogCapture::Line> snapshot() {
    std::lock_guard lock(lines_mu_);
    return lines_;
  }
  void reset() {
    std::lock_guard lock(lines_mu_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    int level = 20;
    // Critical and any remaining level fall to the default of 50; a warning, for example, is kept
    // as 30.
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        level = 10;
        break;
      case spdlog::level::info:
        level = 20;
        break;
      case spdlog::level::warn:
        level = 30;
        break;
      case spdlog::level::err:
        level = 40;
        break;
      default:
        level = 50;
        break;
    }
    // The base class holds its own mutex during this call, but snapshot() and reset() do not take
    // that one, so the vector needs this lock.
    std::lock_guard lock(lines_mu_);
    lines_.push_back({level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::mutex lines_mu_;
  std::vector<LogCapture::Line> lines_;
};

CaptureSink& sink() {
  static std::shared_ptr<CaptureSink> instance = [] {
    auto created = std::make_shared<CaptureSink>();
    vellumor::logging::add_persistent_sink(created);
    return created;
  }();
  return *instance;
}

}  // namespace

LogCapture::LogCapture() { sink().reset(); }

std::vector<LogCapture::Line> LogCapture::lines() const { return sink().snapshot(); }

std::size_t LogCapture::count(std::string_view text) const {
  std::size_t found = 0;
  for (const auto& line : lines()) {
    if (line.message.find(text) != std::string::npos) ++found;
  }
  return found;
}

std::string LogCapture::dump() const {
  std::string out;
  for (const auto& line : lines()) out += line.logger + ": " + line.message + "\n";
  return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and gives a zero timeout its single try.
  return condition();
}
