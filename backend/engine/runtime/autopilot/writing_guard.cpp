/*
 * Stops a novel whose count of automatically written chapters has reached its limit, before
 * another chapter is begun. The novel is changed in memory first, then the reason goes to the
 * shared record and the novel is flushed.
 */
#include "engine/runtime/autopilot/writing_guard.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "domain/novel/novel.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::engine::autopilot {

namespace {

auto writing_guard_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

}  // namespace

std::string cap_reached_reason(long long max_auto_chapters) {
  return fmt::format("已达保护上限 {} 章，自动驾驶已暂停", max_auto_chapters);
}

bool halt_writing_at_cap(DaemonHost& host, domain::Novel& novel) {
  // The limit itself already stops the book: with a limit of 10, a count of 9 goes on and a count
  // of 10 halts. A limit of 0 halts before the first chapter.
  if (novel.current_auto_chapters < novel.max_auto_chapters) return false;
  const std::string novel_id = novel.novel_id.value();
  const std::string reason = cap_reached_reason(novel.max_auto_chapters);
  VLOG_WARN(writing_guard_log(), "[{}] {}（本书已自动写 {} 章）", novel_id, reason,
            novel.current_auto_chapters);
  // Paused, not finished: a start with a higher limit goes on from here.
  novel.autopilot_status = domain::AutopilotStatus::kStopped;
  novel.current_stage = domain::NovelStage::kPausedForReview;
  novel.current_beat_index = 0;
  // Both substep fields are emptied so that the record no longer shows a writing step in progress
  // beside the stop reason.
  host.update_shared_state(novel_id, nlohmann::ordered_json{{"writing_substep", ""},
                                                            {"writing_substep_label", ""},
                                                            {kAutopilotStopReasonKey, reason}});
  host.flush_novel(novel);
  return true;
}

}  // namespace vellumor::engine::autopilot
