#include "engine/runtime/autopilot/stage_router.h"

#include <nlohmann/json.hpp>

#include "common/time/timestamps.h"
#include "domain/novel/novel.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/stage_failure.h"
#include "engine/runtime/autopilot/stage_steps.h"
#include "engine/runtime/autopilot/writing_guard.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/runtime/query/review_gate.h"
#include "infrastructure/runtime/resilience/circuit_breaker.h"

namespace vellumor::engine::autopilot {

namespace {

using domain::AutopilotStatus;
using domain::NovelStage;

auto stage_router_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

// Auto-approve may pass a review only where the author could: a gate that
// cannot resume (a failed or still-open AI call) keeps the novel waiting, or
// it would flip between the pause and act planning forever without a count.
bool auto_approve_may_pass(DaemonHost& host, const domain::Novel& novel) {
  nlohmann::ordered_json status = host.shared_record(novel.novel_id.value());
  status["autopilot_status"] = "running";
  status["current_stage"] = std::string(domain::to_text(novel.current_stage));
  if (!status.contains("current_act")) status["current_act"] = novel.current_act;
  if (!status.contains("current_auto_chapters"))
    status["current_auto_chapters"] = novel.current_auto_chapters;
  auto gate = runtime::review_gate_from_status(status);
  return !gate || gate->value("can_resume", false);
}

// Runs the stage's step; false when the pass ends without bookkeeping.
bool run_stage(DaemonHost& host, AutopilotStageSteps& steps, domain::Novel& novel) {
  auto log = stage_router_log();
  const std::string& id = novel.novel_id.value();
  switch (novel.current_stage) {
    case NovelStage::kPlanning:
      VLOG_INFO(log, "[{}] 旧版 planning 阶段归一为 macro_planning", id);
      novel.current_stage = NovelStage::kMacroPlanning;
      try {
        host.save_novel_state(novel);
      } catch (const std::exception& error) {
        VLOG_DEBUG(log, "[{}] 保存归一阶段失败: {}", id, error.what());
      }
      [[fallthrough]];
    case NovelStage::kMacroPlanning:
      VLOG_INFO(log, "[{}] 开始宏观规划", id);
      steps.run(StageStep::kMacroPlanning, host, novel);
      return true;
    case NovelStage::kActPlanning:
      VLOG_INFO(log, "[{}] 开始幕级规划 (第 {} 幕)", id, novel.current_act + 1);
      steps.run(StageStep::kActPlanning, host, novel);
      return true;
    case NovelStage::kWriting:
      if (halt_writing_at_cap(host, novel)) return false;
      // The author edits prompts in the other process, whose routes clear
      // only their own registry: each chapter reads the library afresh.
      infrastructure::prompts::get_prompt_registry().invalidate_cache();
      VLOG_INFO(log, "[{}] 开始写作 (第 {} 幕)", id, novel.current_act + 1);
      steps.run(host.use_story_pipeline_for_writing() ? StageStep::kStoryPipelineWriting
                                                      : StageStep::kBeatWriting,
                host, novel);
      return true;
    case NovelStage::kAuditing:
      VLOG_INFO(log, "[{}] 开始审计", id);
      steps.run(StageStep::kAudit, host, novel);
      return true;
    case NovelStage::kPausedForReview:
      if (novel.auto_approve_mode && auto_approve_may_pass(host, novel)) {
        VLOG_INFO(log, "[{}] 全自动模式：跳过人工审阅", id);
        novel.current_stage = NovelStage::kActPlanning;
        host.save_novel_state(novel);
      } else if (novel.auto_approve_mode) {
        VLOG_DEBUG(log, "[{}] 全自动模式：审阅闸门不可继续，等待处理 AI 请求", id);
      } else {
        VLOG_DEBUG(log, "[{}] 等待人工审阅", id);
      }
      return false;
    case NovelStage::kReviewing:
    case NovelStage::kCompleted:
      return true;
  }
  return true;
}

void handle_failure(DaemonHost& host, domain::Novel& novel, const std::exception& error) {
  auto log = stage_router_log();
  const std::string& id = novel.novel_id.value();
  VLOG_ERROR(log, "[{}] 处理失败: {}", id, error.what());
  try {
    if (!host.read_autopilot_status_ephemeral(id)) {
      VLOG_INFO(log, "[{}] 小说已被删除，放弃本轮处理（不累计错误）", id);
      return;
    }
  } catch (const std::exception&) {
    // A failing read counts as "not deleted".
  }
  // The stop route flags the book before it writes the row: a step that
  // failed because the author stopped it (the stop cuts its model call) is
  // neither counted nor a suspension, whatever the row still reads.
  if (!host.is_still_running(novel)) {
    VLOG_INFO(log, "[{}] 处理异常但用户已停止，不累计熔断/失败次数", id);
    host.save_novel_state(novel);
    return;
  }
  count_stage_failure(host, novel, error.what());
}

}  // namespace

void process_novel(DaemonHost& host, AutopilotStageSteps& steps, domain::Novel& novel) {
  auto log = stage_router_log();
  const std::string id = novel.novel_id.value();
  // The worker's one thread serves every book: a trace a step made current
  // would stay on it and take the next book's calls under this book's id.
  // The round's trace names its book from the start: a step whose first
  // prompt's variables name no book would otherwise open one without it,
  // and its spans would be missing from the book's traces.
  llm::TraceContext::Options round;
  round.novel_id = id;
  const llm::TraceScope book_trace(llm::TraceContext::create(std::move(round)));
  const int starting_count = novel.consecutive_error_count;
  host.clear_pause_session(id);
  if (host.clear_stale_stop_signal(id)) VLOG_INFO(log, "[{}] process_novel: 清除残留停止信号", id);
  try {
    if (!host.is_still_running(novel)) {
      VLOG_INFO(log, "[{}] 用户已停止自动驾驶，跳过本轮", id);
      return;
    }
    // A failed step is tried again only after its wait: retrying at once
    // would pay for a call the failing model answers the same way.
    const nlohmann::ordered_json record = host.shared_record(id);
    if (const auto left = retry_wait_left(record, timestamps::epoch_seconds());
        left && novel.current_stage != NovelStage::kPausedForReview) {
      VLOG_DEBUG(log, "[{}] 上次失败后等待重试，还剩 {:.0f}s", id, *left);
      return;
    }
    const NovelStage stage_run = novel.current_stage;
    if (!run_stage(host, steps, novel)) return;

    host.merge_autopilot_status_from_db(novel);
    if (novel.autopilot_status == AutopilotStatus::kRunning) {
      // A step that counted a failure of its own keeps its count; so does the
      // rewrite of a chapter the audit sent back, which succeeds only once the
      // audit accepts it (else a model answering in another language rewrote
      // the chapter for ever, each failure the first).
      const auto rejected = record.find(kRejectedChapterKey);
      const bool rewriting_rejected =
          stage_run == NovelStage::kWriting && rejected != record.end() && !rejected->is_null();
      if (novel.consecutive_error_count <= starting_count && !rewriting_rejected) {
        if (auto* breaker = host.circuit_breaker()) breaker->record_success();
        novel.consecutive_error_count = 0;
        if (record.contains("autopilot_retry_at") && !record["autopilot_retry_at"].is_null()) {
          host.update_shared_state(id, cleared_retry_fields());
        }
      }
    } else {
      VLOG_INFO(log, "[{}] 本轮结束（用户已停止，不再计成功/重置熔断）", id);
    }
    host.save_novel_state(novel);
    VLOG_DEBUG(log, "[{}] 状态已保存", id);
  } catch (const std::exception& error) {
    handle_failure(host, novel, error);
  }
}

}  // namespace vellumor::engine::autopilot
