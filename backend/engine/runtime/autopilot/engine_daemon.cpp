#include "engine/runtime/autopilot/engine_daemon.h"

#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/runtime/autopilot/stage_router.h"
#include "engine/runtime/autopilot/stage_steps.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "infrastructure/runtime/shared_state/shared_dict.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"

namespace vellumor::engine::autopilot {

namespace {

// How long a pass waits for the writer to apply the last pass's writes.
constexpr std::chrono::milliseconds kPassWriteWait{30000};

auto engine_daemon_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

}  // namespace

EngineDaemon::EngineDaemon(DaemonDependencies dependencies,
                           std::shared_ptr<persistence::SqliteNovelRepository> novels,
                           std::unique_ptr<AutopilotStageSteps> steps, DaemonHostIo io)
    : shared_dict_(io.shared_dict ? io.shared_dict : runtime::get_shared_state()),
      host_(std::move(dependencies),
            [&io, this] {
              io.shared_dict = shared_dict_;
              return std::move(io);
            }()),
      novels_(std::move(novels)),
      steps_(steps ? std::move(steps) : make_unavailable_stage_steps()) {}

EngineDaemon::~EngineDaemon() = default;

std::vector<std::string> EngineDaemon::get_active_novels() {
  pass_novels_.clear();
  for (const std::string& id : runtime::take_forgotten_novels()) {
    host_.forget_novel(id);
    VLOG_INFO(engine_daemon_log(), "[{}] 小说已删除，守护进程已丢弃其运行态", id);
  }
  // A pass reads each novel from its row, and the last pass's stage change
  // went to the writer without waiting: read before the writer applied it,
  // the row would have this pass repeat a step already done (audit a chapter
  // again, with every model call of it, or write one more).
  if (!host_.await_queued_writes(kPassWriteWait)) return {};
  std::vector<std::string> ids;
  // A failure here ends the pass: the loop logs it and waits.
  for (auto& novel : novels_->find_novels_only_by_autopilot_status("running")) {
    std::string id = novel.novel_id.value();
    if (pass_novels_.count(id) != 0) continue;
    ids.push_back(id);
    pass_novels_.emplace(std::move(id), std::move(novel));
  }
  try {
    runtime::SharedStateRepository shared(shared_dict_);
    for (const std::string& id : shared.get_all_novel_ids()) {
      if (pass_novels_.count(id) != 0) continue;
      auto record = shared.get_raw_state(id);
      if (!record || !record->is_object() ||
          record->value("autopilot_status", std::string()) != "running")
        continue;
      auto novel = novels_->get_by_id(domain::NovelId(id));
      if (!novel) continue;
      novel->autopilot_status = domain::AutopilotStatus::kRunning;
      VLOG_INFO(engine_daemon_log(), "[{}] 共享内存为 running、DB 未同步，已纳入守护进程处理队列",
                id);
      ids.push_back(id);
      pass_novels_.emplace(id, std::move(*novel));
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(engine_daemon_log(), "读取共享内存活跃小说失败: {}", error.what());
  }
  if (!ids.empty()) host_.cleanup_stale_stop_signals(ids);
  return ids;
}

void EngineDaemon::process_novel(const std::string& novel_id) {
  auto found = pass_novels_.find(novel_id);
  if (found == pass_novels_.end()) {
    auto novel = novels_->get_by_id(domain::NovelId(novel_id));
    if (!novel) return;
    found = pass_novels_.emplace(novel_id, std::move(*novel)).first;
  }
  autopilot::process_novel(host_, *steps_, found->second);
}

}  // namespace vellumor::engine::autopilot
