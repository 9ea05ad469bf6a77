#pragma once

#include <string>
#include <string_view>

#include "interfaces/settings.h"

// The start sequence of the backend's HTTP process, run once before anything
// is served: process environment, `.env`, settings, logging, start banner.
namespace vellumor::interfaces {

// The argument with which the backend starts its own autopilot worker child.
inline constexpr std::string_view kWorkerMarker = "--autopilot-worker";

struct StartState {
  BackendSettings settings;
  int log_level = 20;       // parsed level number
  std::string log_file;     // the configured value ("" for none)
  double startup_time = 0;  // epoch seconds with fraction
};

// Runs the sequence and returns what it fixed for the life of the process.
// Throws std::invalid_argument ("Invalid logging level: ...") and the log-file
// errors of the logging set-up; the caller ends the start on them.
const StartState& run_start_sequence();

// The state fixed by `run_start_sequence`. REQUIRES: it ran.
const StartState& start_state();

}  // namespace vellumor::interfaces
