#pragma once

#include <chrono>
#include <string>
#include <string_view>

// The three line formats of the log: console, file and HTTP access. Pure
// functions over one record, so every sink formats the same way.
namespace vellumor::logging {

struct LogRecord {
  std::chrono::system_clock::time_point time;
  int level = 20;            // 10 DEBUG .. 50 CRITICAL
  std::string_view logger;   // full dotted logger name
  std::string_view message;  // already formatted
  std::string_view file;     // source file path ("" when unknown)
  int line = 0;
  long pid = 0;
};

// Logger names whose display name is fixed.
inline constexpr std::string_view kAppLoggerName = "interfaces.main";
inline constexpr std::string_view kServerLoggerName = "server";
inline constexpr std::string_view kAccessLoggerName = "server.access";

// Display form of a logger name with at most `max_parts` dotted parts,
// cut to 30 characters: "alpha.beta.gamma.delta" -> "a.gamma.delta" (3).
std::string short_logger_name(std::string_view name, int max_parts);

// "13:20:07 INFO  api.main               message" (colour codes when asked).
std::string format_console_line(const LogRecord& record, bool color);

// "2026-12-14 13:20:07.123 INFO  pid=4242   api.main ... main.cpp:42 ... message".
std::string format_file_line(const LogRecord& record);

// "13:20:07 HTTP  server.access          127.0.0.1 - "GET /health HTTP/1.1" 200".
std::string format_access_line(const LogRecord& record, bool color);

// Left-justifies `text` to `width` code points (never cuts).
std::string pad_right(std::string_view text, std::size_t width);

}  // namespace vellumor::logging
