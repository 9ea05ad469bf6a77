/*
 * Turns one log record into one line of text for the console, the file or the HTTP access log,
 * keeping no state between calls. The three formatters follow the same path: the time is broken
 * down as local time, the logger name is fitted to a column, the message goes through one_line,
 * and the pieces are joined. Escaping comes before colouring, so colour codes added here stay real
 * escape sequences while those inside a message turn into visible text.
 */
#include "infrastructure/logging/log_format.h"

#include <ctime>

#include <fmt/format.h>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/log_levels.h"

namespace vellumor::logging {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::tm local_tm(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

std::string clock_text(std::chrono::system_clock::time_point time) {
  std::tm parts = local_tm(time);
  return fmt::format("{:02}:{:02}:{:02}", parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string_view base_name(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Colours the last blank-separated word by its first character alone: a message ending in "200"
// gets green, "404" yellow, "503" red. A message that ends in a blank has an empty last word and
// comes back unchanged, which also keeps front() off an empty view.
std::string colored_status(std::string_view message) {
  auto blank = message.rfind(' ');
  std::string_view last = blank == std::string_view::npos ? message : message.substr(blank + 1);
  if (last.empty()) return std::string(message);
  std::string_view color;
  switch (last.front()) {
    case '2':
      color = "\x1b[32m";
      break;
    case '3':
      color = "\x1b[36m";
      break;
    case '4':
      color = "\x1b[33m";
      break;
    case '5':
      color = "\x1b[31m";
      break;
    default:
      return std::string(message);
  }
  std::string_view head = message.substr(0, message.size() - last.size());
  return fmt::format("{}{}{}{}", head, color, last, kReset);
}

// One record is one line: a line break, escape sequence or NUL in a message
// (an id or title sent by a client, an upstream error text) is written as a
// visible escape, so no message can forge log lines or drive the terminal.
std::string one_line(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (const char c : message) {
    // As a signed char, the bytes of a multi-byte UTF-8 character would be negative and pass a <
    // 0x20 test; as unsigned they are 0x80 or more and get copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t length = text::code_point_length(text);
  if (length < width) out.append(width - length, ' ');
  return out;
}

std::string short_logger_name(std::string_view name, int max_parts) {
  if (name == "root") return "root";
  if (name == kAppLoggerName) return "api.main";
  if (name == kServerLoggerName) return "server";
  if (name == kAccessLoggerName) return "access";
  std::vector<std::string> parts = text::split(name, ".");
  std::string shown;
  if (static_cast<int>(parts.size()) <= max_parts) {
    shown = std::string(name);
  } else {
    // The last max_parts - 1 parts stay whole behind the first letter of the first part: with 4,
    // "one.two.three.four.five" becomes "o.three.four.five". max_parts must be at least 1, or the
    // start iterator would lie past the end.
    std::vector<std::string> kept(parts.end() - (max_parts - 1), parts.end());
    shown = text::slice(parts.front(), 0, 1) + "." + text::join(kept, ".");
  }
  // The limit also applies to names kept whole: "engine.autopilot.autopilot_daemon" has 33
  // characters and loses its last three.
  return text::head(shown, 30);
}

std::string format_console_line(const LogRecord& record, bool color) {
  // Padding comes before the colour codes are added, since pad_right would count their characters
  // as width. A name longer than 22 pushes the message to the right.
  std::string name = pad_right(short_logger_name(record.logger, 3), 22);
  std::string_view label = level_label(record.level);
  const std::string message = one_line(record.message);
  if (!color) return fmt::format("{} {} {} {}", clock_text(record.time), label, name, message);
  return fmt::format("{}{}{} {}{}{} {}{}{} {}", kDim, clock_text(record.time), kReset,
                     level_color(record.level), label, kReset, kDim, name, kReset, message);
}

std::string format_file_line(const LogRecord& record) {
  std::tm parts = local_tm(record.time);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch())
          .count() %
      1000;
  std::string label = text::rstrip(level_label(record.level));
  std::string location = fmt::format("{}:{}", base_name(record.file), record.line);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {} pid={} {} {} {}",
                     parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                     parts.tm_min, parts.tm_sec, millis, pad_right(label, 5),
                     pad_right(std::to_string(record.pid), 6),
                     pad_right(short_logger_name(record.logger, 4), 30), pad_right(location, 24),
                     one_line(record.message));
}

std::string format_access_line(const LogRecord& record, bool color) {
  std::string name = pad_right(record.logger, 22);
  const std::string message = one_line(record.message);
  if (!color) return fmt::format("{} HTTP  {} {}", clock_text(record.time), name, message);
  return fmt::format("{}{}{} HTTP  {}{}{} {}", kDim, clock_text(record.time), kReset, kDim, name,
                     kReset, colored_status(message));
}

}  // namespace vellumor::logging
