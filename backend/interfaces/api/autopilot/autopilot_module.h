#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/novel/novel.h"
#include "interfaces/app/app_context.h"

namespace vellumor::runtime {
class CacheResource;
class ThreadPoolResource;
}  // namespace vellumor::runtime

// What every autopilot route shares: the worker pool for blocking database
// work, the short cache of shared records, the limits, and the reads of the
// shared record and the structure tree.
namespace vellumor::interfaces::autopilot {

inline constexpr int _SSE_MAX_LIFETIME_SECONDS = 7200;
inline constexpr int PER_NOVEL_FAILURE_THRESHOLD = 3;

// The 12-thread "sse-io" pool, registered as "threadpool:sse-executor".
runtime::ThreadPoolResource& sse_thread_pool();
// The 1.0 s / 1000-entry cache of shared records, "cache:shared_state".
runtime::CacheResource& shared_state_cache();

// A copy of the novel's shared record; nullopt when it cannot be read.
std::optional<nlohmann::ordered_json> _get_shared_state_for_novel(const std::string& novel_id);
// The same through the 1 s cache (the streams' read).
std::optional<nlohmann::ordered_json> _get_shared_state_for_novel_cached(
    const std::string& novel_id);
// A record counts as present when it is a non-empty map with `_updated_at`.
bool shared_record_present(const std::optional<nlohmann::ordered_json>& record);

// True when the act numbered `current_act` + 1 has a chapter child.
bool _has_chapter_nodes_under_current_act(const std::string& novel_id, long long current_act);
// True when the novel has a volume node; a failed read warns and says false.
bool _macro_structure_exists(const std::string& novel_id);
// "writing" when the current act has chapter nodes, else "act_planning".
std::string _stage_after_review(const std::string& novel_id, long long current_act);
// The stage a started novel goes on with.
std::string stage_after_start(const std::string& novel_id, const std::string& stage,
                              long long current_act);

long long _clamp_autopilot_target_chapters(long long value);
long long _clamp_autopilot_words_per_chapter(long long value);

// Collaborators the routes reach through; tests replace the novel read.
struct AutopilotRouteOptions {
  // Reads the novel (on the worker pool); default: the novel repository.
  std::function<std::optional<domain::Novel>(const std::string& novel_id)> load_novel;
  // Whether the book's row exists (on the worker pool); default: one read.
  std::function<bool(const std::string& novel_id)> novel_exists;
  // The book's chapters that hold text (on the worker pool); default: the
  // chapter statistics read.
  std::function<long long(const std::string& novel_id)> chapters_with_text;
  std::chrono::milliseconds read_timeout{5000};      // start and resume reads
  std::chrono::milliseconds persist_timeout{30000};  // the database step
  std::string log_file;                              // tailed by the log stream
  // The worker process as this process sees it; empty: not managed here
  // (liveness is then read from the worker's heartbeat alone).
  std::function<DaemonStatus()> worker_status;
  // Starts a worker again after the last one ended by itself; true when one
  // is alive afterwards.
  std::function<bool()> revive_worker;
};

// The database step of start and resume: only the running columns are
// patched, the queue drained, and the status read back and repaired.
void _persist_autopilot_running_sync(const AutopilotRouteOptions& options,
                                     const std::string& novel_id, long long max_auto_chapters,
                                     long long target_chapters, long long target_words_per_chapter);

}  // namespace vellumor::interfaces::autopilot
