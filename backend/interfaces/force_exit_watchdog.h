#pragma once

// The force-exit watchdog: once started, the process ends with exit code 0
// when it is still alive `seconds` later, whatever hangs. Starting it again
// moves the one shared deadline for every watchdog thread.
namespace vellumor::interfaces {

inline constexpr double kForceExitSeconds = 8.0;

void start_force_exit_watchdog(double seconds = kForceExitSeconds);

}  // namespace vellumor::interfaces
