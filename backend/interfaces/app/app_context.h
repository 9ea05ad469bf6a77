#pragma once

#include <functional>
#include <optional>
#include <string>

#include "interfaces/settings.h"

// What route groups may need of the running application when they are built.
namespace vellumor::interfaces {

class BackendServices;

// What the author is told when the autopilot worker has ended by itself, and
// when a start could not bring it back.
inline constexpr char kWorkerEndedMessage[] =
    "自动驾驶的后台进程已意外退出，目前没有书在自动写作。请先点「停止」再点「启动」，笺舟会重新拉起"
    "它；若仍不行，请关闭并重新打开笺舟。";
inline constexpr char kWorkerUnavailableMessage[] =
    "自动驾驶的后台进程已退出且未能重新拉起，本书没有启动。请关闭并重新打开笺舟后再试。";

struct DaemonStatus {
  bool running = false;
  std::optional<long> pid;
  // A worker was started and has ended by itself: nothing runs the autopilot.
  bool died() const { return pid.has_value() && !running; }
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
  // Starts the worker again after the one started earlier ended by itself;
  // true when a worker is alive afterwards. Empty when this process does not
  // manage one.
  std::function<bool()> revive_daemon;
  // Asks the process to stop gracefully (the shutdown endpoint).
  std::function<void()> request_shutdown;
  // The process's composed services (required), which outlive the
  // application: route groups take the modules they use from them.
  const BackendServices* services = nullptr;
  // The secret every request but "/health" must show (none: no check, for
  // applications built inside a test process).
  std::string api_token;
};

}  // namespace vellumor::interfaces
