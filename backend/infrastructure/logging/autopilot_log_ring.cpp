/*
 * Keeps the latest autopilot log records in one bounded ring for the whole process and picks out
 * those that concern a given novel. Records of two loggers arrive through a sink, have URL
 * passwords hidden, pass a noise filter and are stored under the ring's mutex; readers copy
 * entries out under the same mutex. A second path reads new lines straight from a log file,
 * leaving the ring's entries alone but drawing sequence numbers from the same counter, so both
 * kinds of line share one numbering.
 */
#include "infrastructure/logging/autopilot_log_ring.h"

#include <deque>
#include <fstream>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/url_credentials.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/log_levels.h"
#include "infrastructure/logging/logging_setup.h"

namespace vellumor::logging {

namespace {

namespace fs = std::filesystem;

// Numbers are given out under the same lock as the push, so entries stand in rising seq order. The
// first number is 1, so a reader starting with last_seq 0 misses nothing that is still held.
struct Ring {
  std::mutex mu;
  std::deque<AutopilotLogEntry> entries;  // guarded by mu
  std::int64_t seq = 0;                   // guarded by mu
};

Ring& ring() {
  static Ring* instance = new Ring();  // outlives static teardown: loggers may log late
  return *instance;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The letters and digits that follow `start` in `text`.
std::string_view alnum_run(std::string_view text, std::size_t start) {
  std::size_t end = start;
  while (end < text.size() && is_ascii_alnum(text[end])) ++end;
  return text.substr(start, end - start);
}

// The message is searched too because an entry stores one id at most: a line naming two novels is
// found for both. An empty id matches every entry.
bool matches_novel(const AutopilotLogEntry& entry, std::string_view novel_id) {
  return (entry.novel_id && *entry.novel_id == novel_id) || contains(entry.message, novel_id);
}

// Trace is folded into "DEBUG", so the filter rules for that level cover it as well.
std::string level_name_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    default:
      return "CRITICAL";
  }
}

// Feeds the ring from the records of the two autopilot loggers.
class RingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // Runs with base_sink's mutex held and then takes the ring's, so code holding the ring's lock
  // must not log to these two loggers: it would wait for itself.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view logger(msg.logger_name.data(), msg.logger_name.size());
    if (logger != kAutopilotRoutesLogger && logger != kAutopilotDaemonLogger) return;
    append_log_line(level_name_of(msg.level),
                    std::string_view(msg.payload.data(), msg.payload.size()), logger,
                    timestamps::iso_local_naive(msg.time));
  }
  void flush_() override {}
};

// Pictographs, miscellaneous symbols and dingbats, and the variation selector U+FE0F, which would
// otherwise stay behind unseen once its emoji is gone.
bool is_stripped_symbol(char32_t c) {
  return (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || c == 0xFE0F;
}

}  // namespace

// A second sink would enter each record twice, so repeated calls do nothing.
void install_autopilot_log_ring_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto sink = std::make_shared<RingSink>();
    sink->set_level(spdlog::level::trace);
    add_persistent_sink(sink);
  });
}

// The bracketed form is searched through the whole message before a bare one counts: "novel-7
// waits for [novel-42]" gives "novel-42". A bare id ends at the first character that is no ASCII
// letter or digit, so "novel-12_x" gives "novel-12".
std::optional<std::string> extract_novel_id(std::string_view message) {
  for (std::size_t at = message.find("[novel-"); at != std::string_view::npos;
       at = message.find("[novel-", at + 1)) {
    std::string_view run = alnum_run(message, at + 7);
    if (!run.empty() && at + 7 + run.size() < message.size() &&
        message[at + 7 + run.size()] == ']') {
      return "novel-" + std::string(run);
    }
  }
  for (std::size_t at = message.find("novel-"); at != std::string_view::npos;
       at = message.find("novel-", at + 1)) {
    std::string_view run = alnum_run(message, at + 6);
    if (!run.empty()) return "novel-" + std::string(run);
  }
  return std::nullopt;
}

bool should_skip_autopilot_log_line(std::string_view level, std::string_view message,
                                    std::string_view logger_name) {
  const std::string logger = text::ascii_lower(logger_name);
  const std::string upper_level = text::ascii_upper(level);
  const std::string lower_message = text::ascii_lower(message);
  if (contains(logger, "streaming_bus") && upper_level == "DEBUG") return true;
  if (contains(message, "[StreamingBus]") && contains(message, "publish:")) return true;
  if (contains(message, "[DEBUG]") && contains(lower_message, "streaming_bus")) return true;
  return contains(logger, "autopilot_routes") && upper_level == "DEBUG" &&
         contains(message, "[SSE]") && contains(lower_message, "chapter");
}

// A raw line has no separate level or logger, so the rules look for their traces in the text; the
// last one therefore applies at any level.
bool should_skip_raw_log_file_line(std::string_view line) {
  const std::string lower = text::ascii_lower(line);
  if (contains(line, "[StreamingBus]") && contains(line, "publish:")) return true;
  if (contains(line, "[DEBUG]") && contains(lower, "streaming_bus")) return true;
  return contains(lower, "autopilot_routes") && contains(line, "[SSE]") &&
         contains(lower, "chapter");
}

void append_log_line(std::string_view level, std::string_view raw_message,
                     std::string_view logger_name, std::string_view timestamp_iso) {
  // The ring is shown to clients (the log panel, the feedback snapshot): an
  // endpoint's password quoted in a line never enters it.
  const std::string hidden =
      text::has_url_credentials(raw_message) ? text::hide_url_passwords(raw_message) : "";
  // An empty `hidden` means there was nothing to replace. Everything below must use `message`,
  // since raw_message may still hold the password.
  const std::string_view message = hidden.empty() ? raw_message : std::string_view(hidden);
  if (should_skip_autopilot_log_line(level, message, logger_name)) return;
  // Records the filter skips never enter the ring, so its readers need not ask again.
  AutopilotLogEntry entry{0,
                          std::string(timestamp_iso),
                          std::string(level),
                          std::string(message),
                          std::string(logger_name),
                          extract_novel_id(message),
                          shorten_log_message(message)};
  // The entry is built before locking, with 0 in place of its number, so the lock covers only the
  // numbering and the push.
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  entry.seq = ++r.seq;
  r.entries.push_back(std::move(entry));
  if (r.entries.size() > kLogRingCapacity) r.entries.pop_front();
}

// Numbers taken here leave gaps between the ring's entries, so readers may compare them but not
// expect them to be consecutive.
std::int64_t allocate_seq() {
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  return ++r.seq;
}

// Goes from the oldest entry, so a full result leaves the newer ones for the next call: with 5 to
// 9 new and matching and a limit of 2, it gives 5 and 6, and asking again with last_seq 6 gives 7
// and 8.
std::vector<AutopilotLogEntry> iter_new_for_novel(std::string_view novel_id, std::int64_t last_seq,
                                                  std::size_t limit) {
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  std::vector<AutopilotLogEntry> out;
  for (const auto& entry : r.entries) {
    if (out.size() >= limit) break;
    if (entry.seq > last_seq && matches_novel(entry, novel_id)) out.push_back(entry);
  }
  return out;
}

// Collects from the newest end, then reverses: of matching entries 1 to 5 with limit 2 it picks 5
// and 4 and returns 4, 5.
std::vector<AutopilotLogEntry> snapshot_for_novel(std::string_view novel_id, std::size_t limit) {
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  std::vector<AutopilotLogEntry> out;
  for (auto it = r.entries.rbegin(); it != r.entries.rend() && out.size() < limit; ++it) {
    if (matches_novel(*it, novel_id)) out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

std::vector<AutopilotLogEntry> snapshot_global_ring(std::size_t limit) {
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  std::vector<AutopilotLogEntry> out;
  for (auto it = r.entries.rbegin(); it != r.entries.rend() && out.size() < limit; ++it)
    out.push_back(*it);
  return {out.rbegin(), out.rend()};
}

// Compares only the end of `line`, which may carry any prefix before the message. Empty shown
// messages are passed over because every line ends with the empty string.
bool ring_holds_line_ending(std::string_view novel_id, std::string_view line) {
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  // The ending is compared first: it tells most records apart at once.
  for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
    const std::string& shown = it->shown_message;
    if (!shown.empty() && line.size() >= shown.size() &&
        line.compare(line.size() - shown.size(), shown.size(), shown) == 0 &&
        matches_novel(*it, novel_id)) {
      return true;
    }
  }
  return false;
}

// Symbols go before stripping, so the blanks they leave at either end go too and the length counts
// only what is shown.
std::string shorten_log_message(std::string_view text, std::size_t max_length) {
  std::u32string kept;
  for (char32_t c : text::to_u32(text)) {
    if (!is_stripped_symbol(c)) kept.push_back(c);
  }
  std::string cleaned = text::strip(text::replace_all(text::to_utf8(kept), "\r\n", "\n"));
  if (text::code_point_length(cleaned) <= max_length) return cleaned;
  // The ellipsis takes one of the places: with a limit of 10, a longer text keeps 9 characters.
  // The subtraction needs max_length to be at least 1.
  return text::head(cleaned, max_length - 1) + "…";
}

// A file of 1000 bytes with max_bytes 300 starts at 700. That may fall inside a line, which
// read_incremental_log_file_lines checks for.
std::uint64_t initial_snapshot_offset(const std::string& path, std::uint64_t max_bytes) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  if (error) return 0;
  return size > max_bytes ? size - max_bytes : 0;
}

std::uint64_t file_end_offset(const std::string& path) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// The returned offset is meant to be passed in again on the next call. If the file's size cannot
// be read, it comes back unchanged and the same place is tried again.
std::pair<std::vector<nlohmann::ordered_json>, std::uint64_t> read_incremental_log_file_lines(
    const std::string& path, std::string_view novel_id, std::uint64_t offset) {
  std::vector<nlohmann::ordered_json> lines;
  std::error_code error;
  auto size = fs::file_size(path, error);
  if (error) return {lines, offset};
  if (offset > size) offset = 0;  // rotated or truncated since the last read

  std::ifstream in(path, std::ios::binary);
  if (!in) return {lines, offset};
  bool starts_mid_line = false;
  if (offset > 0) {
    // The byte before the offset tells whether a line begins there: after a line feed the first
    // line is whole and must be kept.
    in.seekg(static_cast<std::streamoff>(offset - 1));
    starts_mid_line = in.get() != '\n';
  }
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Counts the bytes really read, not `size`, as the file may have grown since; taken before the
  // cut first line is erased, so that no bytes are read twice.
  const std::uint64_t new_offset = offset + bytes.size();
  if (bytes.empty()) return {lines, new_offset};
  if (starts_mid_line) {
    auto newline = bytes.find('\n');
    if (newline != std::string::npos) bytes.erase(0, newline + 1);
  }
  // Every watcher reads the whole tail, mostly other books' and other
  // loggers' lines: only the lines that name the book are decoded.
  for (const auto& raw : text::split(bytes, "\n")) {
    if (!contains(raw, novel_id)) continue;
    std::string line =
        text::strip(text::to_utf8(text::to_u32(raw)));  // invalid bytes become U+FFFD
    // The id is looked for again because decoding and stripping may have changed the line.
    if (line.empty() || !contains(line, novel_id) || should_skip_raw_log_file_line(line)) continue;
    nlohmann::ordered_json item;
    item["seq"] = allocate_seq();
    item["message"] = shorten_log_message(line);
    // Nothing is parsed out of the line: level and logger are fixed values, even for a line that
    // reports an error.
    item["timestamp"] = timestamps::iso_local_naive();
    item["level"] = "INFO";
    item["logger"] = "file";
    lines.push_back(std::move(item));
  }
  return {lines, new_offset};
}

// The counter keeps its value, so entries added afterwards are still new to a reader holding an
// older last_seq.
void clear_log_ring_for_test() {
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  r.entries.clear();
}

}  // namespace vellumor::logging
