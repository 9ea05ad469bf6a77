#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Records every log line of the test binary from the moment it is created, so
// a test can assert the exact messages a caller would see in the log.
class LogCapture {
 public:
  LogCapture();  // starts a fresh recording

  struct Line {
    int level;  // 10 DEBUG .. 50 CRITICAL
    std::string logger;
    std::string message;
  };

  std::vector<Line> lines() const;
  // Lines whose message contains `text`.
  std::size_t count(std::string_view text) const;
  bool contains(std::string_view text) const { return count(text) > 0; }
  // Every message, one per line, for failure output.
  std::string dump() const;
};

// Polls `condition` every millisecond until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
