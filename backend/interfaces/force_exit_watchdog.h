#pragma once

// The force-exit watchdog: once started, the process ends with exit code 0
// when it is still alive `seconds` later, whatever hangs. Starting it again
// moves the one shared deadline for every watchdog thread.
namespace vellumor::interfaces {

inline constexpr double kForceExitSeconds = 8.0;

void start_force_exit_watchdog(double seconds = kForceExitSeconds);

// Arms the watchdog when the scope is left, by a return or an exception, so
// every way out of serving (a port that cannot be had, a failed start, the
// end of a graceful stop) is bounded, static teardown included.
class ForceExitOnLeave {
 public:
  explicit ForceExitOnLeave(double seconds = kForceExitSeconds) : seconds_(seconds) {}
  ~ForceExitOnLeave() { start_force_exit_watchdog(seconds_); }
  ForceExitOnLeave(const ForceExitOnLeave&) = delete;
  ForceExitOnLeave& operator=(const ForceExitOnLeave&) = delete;

 private:
  double seconds_;
};

}  // namespace vellumor::interfaces
