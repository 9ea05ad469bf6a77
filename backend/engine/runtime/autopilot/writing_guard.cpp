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

WritingHalt writing_halt(long long chapters_with_text, long long target_chapters, long long auto_chapters,
                         long long max_auto_chapters) {
  if (target_chapters > 0 && chapters_with_text >= target_chapters) return WritingHalt::kBookDone;
  if (auto_chapters >= max_auto_chapters) return WritingHalt::kCapReached;
  return WritingHalt::kNone;
}

std::string cap_reached_reason(long long max_auto_chapters) {
  return fmt::format("已达保护上限 {} 章，自动驾驶已暂停", max_auto_chapters);
}

bool halt_writing_if_due(DaemonHost& host, domain::Novel& novel) {
  const std::string novel_id = novel.novel_id.value();
  const auto stats = host.read_chapter_stats_ephemeral(novel_id);
  // Without the count only the cap can be judged; the audit finishes the book.
  const long long with_text = stats ? stats->manuscript_chapters : 0;
  const long long target = stats ? novel.target_chapters : 0;
  const WritingHalt halt = writing_halt(with_text, target, novel.current_auto_chapters, novel.max_auto_chapters);
  if (halt == WritingHalt::kNone) return false;

  nlohmann::ordered_json fields{{"writing_substep", ""}, {"writing_substep_label", ""}};
  novel.autopilot_status = domain::AutopilotStatus::kStopped;
  novel.current_beat_index = 0;
  if (halt == WritingHalt::kBookDone) {
    novel.current_stage = domain::NovelStage::kCompleted;
    VLOG_INFO(writing_guard_log(), "[{}] 全书完成，共 {} 章", novel_id, with_text);
  } else {
    // Paused, not finished: a start with a higher limit goes on from here.
    novel.current_stage = domain::NovelStage::kPausedForReview;
    const std::string reason = cap_reached_reason(novel.max_auto_chapters);
    VLOG_WARN(writing_guard_log(), "[{}] {}（本书已自动写 {} 章）", novel_id, reason, novel.current_auto_chapters);
    fields[kAutopilotStopReasonKey] = reason;
  }
  if (stats) {
    fields["_cached_completed_chapters"] = stats->completed_chapters;
    fields["_cached_manuscript_chapters"] = stats->manuscript_chapters;
    fields["_cached_total_words"] = stats->total_characters;
  }
  host.update_shared_state(novel_id, std::move(fields));
  host.flush_novel(novel);
  return true;
}

}  // namespace vellumor::engine::autopilot
