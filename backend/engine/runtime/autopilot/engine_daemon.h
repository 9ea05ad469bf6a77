#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "domain/novel/novel.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/stage_steps.h"
#include "infrastructure/runtime/worker/worker_daemon.h"

namespace vellumor::persistence {
class SqliteNovelRepository;
}
namespace vellumor::runtime {
class SharedDict;
}

namespace vellumor::engine::autopilot {

// The autopilot daemon the worker keeps for its whole life: one host and the
// stage steps. Each pass reads the running novels once (their own columns,
// never their chapters), then routes each through one step.
//
// Thread safety: the worker's loop thread only.
class EngineDaemon final : public runtime::WorkerDaemon {
 public:
  // `novels` reads the running novels; `steps` null: every step unavailable.
  EngineDaemon(DaemonDependencies dependencies,
               std::shared_ptr<persistence::SqliteNovelRepository> novels,
               std::unique_ptr<AutopilotStageSteps> steps, DaemonHostIo io = {});
  ~EngineDaemon() override;

  double poll_interval_seconds() const override { return host_.poll_interval(); }
  // The stored running novels (newest first), then those only the shared
  // dictionary marks running, read once the writer has applied what the
  // last pass queued; none while it does not confirm it. Keeps the novels
  // for process_novel.
  std::vector<std::string> get_active_novels() override;
  // One router pass; a novel not read by get_active_novels is loaded by id.
  void process_novel(const std::string& novel_id) override;
  void write_daemon_heartbeat() override { host_.write_daemon_heartbeat(); }

  DaemonHost& host() { return host_; }
  bool use_story_pipeline_for_writing() const { return host_.use_story_pipeline_for_writing(); }

 private:
  // The dictionary of the host's io (the process's when none was given).
  std::shared_ptr<runtime::SharedDict> shared_dict_;
  DaemonHost host_;
  std::shared_ptr<persistence::SqliteNovelRepository> novels_;
  std::unique_ptr<AutopilotStageSteps> steps_;
  // The novels of the current pass, by id.
  std::map<std::string, domain::Novel> pass_novels_;
};

}  // namespace vellumor::engine::autopilot
