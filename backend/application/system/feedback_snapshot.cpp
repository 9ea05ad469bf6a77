/*
 * Gathers the end of the log file, build data and recent in-memory log entries into one JSON
 * object. build_feedback_snapshot gets the file part from read_log_tail and adds the ring entries
 * itself; both parts pass their text through hide_url_passwords first. A log file that cannot be
 * read or a ring snapshot that throws leaves its own part empty, and the rest of the bundle is
 * still built.
 */
#include "application/system/feedback_snapshot.h"

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/url_credentials.h"
#include "common/text/value_text.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace fs = std::filesystem;

LogTail read_log_tail(const std::string& path, std::size_t max_lines) {
  LogTail tail;
  std::error_code error;
  // The filesystem calls here use the error_code overloads, so a bad path ends as `missing` and
  // not as an exception.
  const fs::path file = fs::absolute(path, error);
  if (error || !fs::is_regular_file(file, error)) {
    tail.missing = true;
    return tail;
  }
  const auto size = fs::file_size(file, error);
  if (error) {
    tail.missing = true;
    return tail;
  }
  // The sizes are unsigned, so the comparison must guard the subtraction. A file of 1000000 bytes
  // is read from 232000, one of 500000 bytes from 0.
  const std::uintmax_t start = size > kLogTailMaxBytes ? size - kLogTailMaxBytes : 0;
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(start));
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators read the buffer directly and do not set the stream's flags, so a failure seen
  // here comes from opening or seeking.
  if (!in.eof() && in.fail()) {
    tail.missing = true;
    tail.truncated = start > 0;
    return tail;
  }
  if (start > 0) {
    // The first line is partial: it began before the window.
    if (auto newline = bytes.find('\n'); newline != std::string::npos) bytes.erase(0, newline + 1);
  }
  std::string decoded = text::to_utf8(text::to_u32(bytes));
  std::vector<std::string> lines = text::split(decoded, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the final line break ends a line
  for (auto& line : lines) {
    // Lines are split at "\n" alone, so a Windows line break leaves its "\r" behind.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A log written by an older program may still hold an endpoint's
    // password; the snapshot leaves the machine, the password does not.
    if (text::has_url_credentials(line)) line = text::hide_url_passwords(line);
  }
  bool dropped = false;
  if (lines.size() > max_lines) {
    // The oldest lines go: with 1000 lines and a limit of 600, the first 400 are erased.
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
    dropped = true;
  }
  tail.lines = std::move(lines);
  tail.truncated = start > 0 || dropped;
  return tail;
}

nlohmann::ordered_json build_feedback_snapshot(const FeedbackInputs& inputs) {
  const std::string generated_at = timestamps::iso_utc_with_offset(
      std::chrono::time_point_cast<std::chrono::seconds>(timestamps::Clock::now()));
  LogTail tail = read_log_tail(inputs.log_file, inputs.max_lines);
  std::error_code error;
  // On failure this overload returns an empty path, so the resolved name becomes an empty text.
  const std::string resolved = fs::absolute(inputs.log_file, error).string();

  nlohmann::ordered_json ring = nlohmann::ordered_json::array();
  if (inputs.ring_limit > 0) {
    try {
      for (const auto& entry : logging::snapshot_global_ring(inputs.ring_limit)) {
        nlohmann::ordered_json item;
        item["seq"] = entry.seq;
        item["timestamp"] = entry.timestamp_iso;
        item["level"] = entry.level;
        item["logger"] = entry.logger_name;
        item["novel_id"] = entry.novel_id ? nlohmann::ordered_json(*entry.novel_id) : nullptr;
        // Passwords are hidden before the cut; an address cut in the middle might no longer be
        // recognized as one.
        item["message"] = text::head(text::hide_url_passwords(entry.message), 4000);
        ring.push_back(std::move(item));
      }
    } catch (const std::exception& failure) {
      VLOG_WARN(logging::get_logger("interfaces.api.system"), "snapshot_global_ring failed: {}",
                failure.what());
      // Drops entries already copied, so the bundle holds the whole ring snapshot or none of it.
      ring = nlohmann::ordered_json::array();
    }
  }

  // ordered_json keeps insertion order, so the order of these statements is the order of the keys.
  nlohmann::ordered_json body;
  body["generated_at"] = generated_at;
  body["backend_release"] = inputs.release;
  body["backend_build_id"] = inputs.build_id;
  body["backend_uptime_seconds"] =
      inputs.uptime_seconds
          ? nlohmann::ordered_json(text::round_half_even(*inputs.uptime_seconds, 2))
          : nullptr;
  body["log_file_env"] = inputs.log_file;
  body["log_file_resolved"] = resolved;
  body["log_file_missing"] = tail.missing;
  body["log_truncated"] = tail.truncated;
  body["log_tail_line_count"] = tail.lines.size();
  body["log_tail_lines"] = tail.lines;
  body["memory_ring_recent"] = std::move(ring);
  return body;
}

}  // namespace vellumor::application
