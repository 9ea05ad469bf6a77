#include "interfaces/force_exit_watchdog.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/logging_setup.h"

namespace vellumor::interfaces {

namespace {

std::atomic<double> g_deadline{0.0};  // epoch seconds; 0 = not started

void watch() {
  using namespace std::chrono_literals;
  for (;;) {
    std::this_thread::sleep_for(500ms);
    const double deadline = g_deadline.load();
    if (deadline > 0.0 && timestamps::epoch_seconds() >= deadline) {
      VLOG_WARN(logging::get_logger("interfaces.main"), "看门狗：优雅关闭超时（8s），强制退出");
      logging::flush_and_close_all();
      ::_exit(0);
    }
  }
}

}  // namespace

void start_force_exit_watchdog(double seconds) {
  g_deadline = timestamps::epoch_seconds() + seconds;
  // Detached: the watchdog must never keep the process alive by itself.
  std::thread(watch).detach();
}

}  // namespace vellumor::interfaces
