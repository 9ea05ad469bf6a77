#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The one-click feedback bundle: the tail of the log file, version data and
// the recent in-memory autopilot log.
namespace vellumor::application {

inline constexpr std::size_t kLogTailMaxBytes = 768000;

struct LogTail {
  std::vector<std::string> lines;
  bool missing = false;    // the file does not exist or cannot be read
  bool truncated = false;  // the tail does not start at the beginning
};

// The last `max_lines` lines of the last 768000 bytes of `path`, starting at
// a line boundary. Never throws: a missing file gives no lines.
LogTail read_log_tail(const std::string& path, std::size_t max_lines);

struct FeedbackInputs {
  std::string release = "unknown";
  std::string build_id = "unknown";
  std::optional<double> uptime_seconds;
  std::string log_file;  // the configured value, unchanged
  std::size_t max_lines = 600;
  std::size_t ring_limit = 200;
};

// The bundle, keys in their documented order.
nlohmann::ordered_json build_feedback_snapshot(const FeedbackInputs& inputs);

}  // namespace vellumor::application
