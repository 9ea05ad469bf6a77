#pragma once

#include <functional>
#include <optional>
#include <string>

#include "interfaces/settings.h"

// What route groups may need of the running application when they are built.
namespace vellumor::interfaces {

struct DaemonStatus {
  bool running = false;
  std::optional<long> pid;
};

struct AppContext {
  BackendSettings settings;
  double startup_time = 0;  // epoch seconds
  int port = 0;
  // The log file the start sequence configured (the settings' value) and the
  // one logging actually writes to: they differ when the default folder could
  // not be created and the log went to the data folder instead.
  std::string configured_log_file;
  std::string log_file;
  // The autopilot worker's state for /health (not running when empty).
  std::function<DaemonStatus()> daemon_status;
  // Asks the process to stop gracefully (the shutdown endpoint).
  std::function<void()> request_shutdown;
  // The secret every request but "/health" must show (none: no check, for
  // applications built inside a test process).
  std::string api_token;
};

}  // namespace vellumor::interfaces
