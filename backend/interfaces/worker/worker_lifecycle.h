#pragma once

namespace vellumor::interfaces {

class AutopilotDaemonManager;

// The HTTP process's one worker manager, created on first use with the log
// level and log file of the start sequence (app_main.h). What the lifecycle
// and /health use:
//   start-up:  autopilot_daemon_manager().start()
//   shutdown:  autopilot_daemon_manager().stop()
//   /health:   autopilot_daemon_manager().status()
//   drafts:    runtime::recover_all_drafts() (drafts/draft_recovery.h)
// REQUIRES: run_start_sequence() ran.
AutopilotDaemonManager& autopilot_daemon_manager();

// stop(), start() and the restart line, for a changed model configuration.
void restart_autopilot_daemon();

}  // namespace vellumor::interfaces
