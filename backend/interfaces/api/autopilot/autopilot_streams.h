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

namespace vellumor::runtime {
struct BookMessage;
}

// The autopilot's watches: the chapter stream (the prose as it is written)
// and the events stream (a compact status every 3 s). Both read their book's
// messages from their own cursor of the stream bus, so any number of them see
// every message.
namespace vellumor::interfaces::autopilot {

// Where the watches read; every member has a default over the real stores.
struct AutopilotStreamSources {
  std::function<std::optional<domain::Novel>(const std::string& novel_id)> load_novel;
  // The cached shared record (nullopt when it cannot be read).
  std::function<std::optional<nlohmann::ordered_json>(const std::string& novel_id)> shared_record;
  // The lowest-numbered draft chapter of the book (chapter stream, writing stage).
  std::function<std::optional<long long>(const std::string& novel_id)> lowest_draft_chapter;
  // The events stream's snapshot from the database; nullopt: no such book.
  std::function<std::optional<nlohmann::ordered_json>(const std::string& novel_id)>
      database_snapshot;
  std::chrono::milliseconds tick_limit{2000};
  // Scales every pause between ticks (tests run the same ticks faster).
  double pace = 1.0;
};

// Fills the unset members with the real stores.
AutopilotStreamSources with_default_sources(AutopilotStreamSources sources);

// One frame object: type, message, local timestamp, metadata when given.
nlohmann::ordered_json autopilot_frame(
    const std::string& type, const std::string& message,
    std::optional<nlohmann::ordered_json> metadata = std::nullopt);

// The metadata of a prose frame: `content` (the latest snapshot, with the
// increments that came after it) or `chunk` (the increments joined), with
// `beat_index`; nullopt when the messages hold no text.
std::optional<nlohmann::ordered_json> chapter_chunk_metadata(
    const std::vector<std::shared_ptr<const runtime::BookMessage>>& messages, long long beat_index);

void run_chapter_stream(streaming::SseWriter& out, const std::string& novel_id,
                        const AutopilotStreamSources& sources);
void run_events_stream(streaming::SseWriter& out, const std::string& novel_id,
                       const AutopilotStreamSources& sources);

// The events snapshot from a qualifying shared record; nullopt when the
// record does not qualify (the database answers then).
std::optional<nlohmann::ordered_json> events_snapshot_from_record(
    const nlohmann::ordered_json& record);

}  // namespace vellumor::interfaces::autopilot
