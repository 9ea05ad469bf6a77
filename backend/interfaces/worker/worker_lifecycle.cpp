#include "interfaces/worker/worker_lifecycle.h"

#include "interfaces/app_main.h"
#include "interfaces/worker/autopilot_daemon_manager.h"

namespace vellumor::interfaces {

AutopilotDaemonManager& autopilot_daemon_manager() {
  // Never destroyed: the shutdown sequence stops the worker explicitly, and a
  // destructor running at exit could race the force-exit watchdog.
  static AutopilotDaemonManager* manager = [] {
    AutopilotDaemonManagerOptions options;
    options.log_level = start_state().log_level;
    options.log_file = start_state().log_file;
    return new AutopilotDaemonManager(std::move(options));
  }();
  return *manager;
}

void restart_autopilot_daemon() { autopilot_daemon_manager().restart(); }

}  // namespace vellumor::interfaces
