#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The autopilot's live log: an in-memory ring of the HTTP process's recent
// autopilot log records plus an incremental tail of the rotating log file
// (the only way the worker's lines reach this process). Ring entries and tail
// lines share one strictly increasing sequence, so a stream can resume after a
// reconnect without repeating lines. Every function is safe from any thread.
namespace vellumor::logging {

// Logger names whose records enter the ring.
inline constexpr std::string_view kAutopilotRoutesLogger = "interfaces.api.autopilot_routes";
inline constexpr std::string_view kAutopilotDaemonLogger = "engine.autopilot.autopilot_daemon";

inline constexpr std::size_t kLogRingCapacity = 4000;

struct AutopilotLogEntry {
  std::int64_t seq = 0;
  std::string timestamp_iso;  // local time, ISO-8601 without offset
  std::string level;          // "INFO", "WARNING", ...
  std::string message;
  std::string logger_name;
  std::optional<std::string> novel_id;
  // The message as a watcher is shown it (shorten_log_message), made once
  // when the record is logged rather than by every watcher on every tick.
  std::string shown_message;
};

// Adds the ring as a sink of the two autopilot loggers, once per process.
void install_autopilot_log_ring_handler();

// Adds one entry unless the ring-line filter skips it.
void append_log_line(std::string_view level, std::string_view message, std::string_view logger_name,
                     std::string_view timestamp_iso);

std::int64_t allocate_seq();

std::vector<AutopilotLogEntry> iter_new_for_novel(std::string_view novel_id, std::int64_t last_seq,
                                                  std::size_t limit = 500);
std::vector<AutopilotLogEntry> snapshot_for_novel(std::string_view novel_id,
                                                  std::size_t limit = 400);
std::vector<AutopilotLogEntry> snapshot_global_ring(std::size_t limit = 200);

// Whether the ring holds a record of `novel_id` whose shown message ends
// `line`: the log file's line of a record this process logged as well.
bool ring_holds_line_ending(std::string_view novel_id, std::string_view line);

// "[novel-abc]" first, else a bare "novel-abc", else nullopt.
std::optional<std::string> extract_novel_id(std::string_view message);

// Emoji removed, CR LF as LF, trimmed; longer than `max_length` code points
// becomes the first max_length-1 and "…".
std::string shorten_log_message(std::string_view text, std::size_t max_length = 2000);

std::uint64_t initial_snapshot_offset(const std::string& path, std::uint64_t max_bytes = 65536);
std::uint64_t file_end_offset(const std::string& path);

// Lines of the file after `offset` that mention `novel_id`, each with a new
// sequence number: {seq, message, timestamp, level "INFO", logger "file"}.
// Returns the lines and the offset after the read.
std::pair<std::vector<nlohmann::ordered_json>, std::uint64_t> read_incremental_log_file_lines(
    const std::string& path, std::string_view novel_id, std::uint64_t offset);

bool should_skip_autopilot_log_line(std::string_view level, std::string_view message,
                                    std::string_view logger_name);
bool should_skip_raw_log_file_line(std::string_view line);

// For tests: empties the ring (the sequence keeps growing).
void clear_log_ring_for_test();

}  // namespace vellumor::logging
