#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/novel/novel.h"

namespace vellumor::interfaces::streaming {
class SseWriter;
}

// The autopilot's live log of one book: the worker's lines (from the log ring
// and the log file's tail, each record once), its audit events and summaries
// the stream derives from the book's state.
namespace vellumor::interfaces::autopilot {

// Chapter figures of the writing stage (aggregates only).
struct LogChapterFigures {
  std::optional<long long> current_chapter;
  long long completed_chapters = 0;
  long long total_words = 0;
};

struct LogStreamSources {
  std::function<std::optional<domain::Novel>(const std::string& novel_id)> load_novel;
  std::function<std::optional<nlohmann::ordered_json>(const std::string& novel_id)> shared_record;
  // nullopt when the query failed (the shared record's cached figures serve).
  std::function<std::optional<LogChapterFigures>(const std::string& novel_id)> chapter_figures;
  std::string log_file;
  std::chrono::milliseconds tick_limit{2000};
  double pace = 1.0;  // scales the pauses (tests)
};

LogStreamSources with_default_log_sources(LogStreamSources sources);

// Display labels of stages and statuses; other values are shown unchanged.
std::string autopilot_stage_label(const std::string& stage);
std::string autopilot_status_label(const std::string& status);
// The terminal's text of one audit event.
std::string audit_event_message(const std::string& event_type, const nlohmann::json& data);
// Key-like values (bearer tokens, "sk-…", "api_key=…") replaced by "***".
std::string mask_secret_values(const std::string& text);

// `after_seq` 0 replays the ring and the file's last 64 KiB.
void run_log_stream(streaming::SseWriter& out, const std::string& novel_id, long long after_seq,
                    const LogStreamSources& sources);

}  // namespace vellumor::interfaces::autopilot
