#pragma once

#include "interfaces/app_main.h"

// Runs the HTTP service on 127.0.0.1 until an interrupt or terminate signal
// (or the shutdown endpoint), then shuts down gracefully under the
// force-exit watchdog.
namespace vellumor::interfaces {

// Blocks until the server stops. Returns the process exit code: 0 after a
// graceful stop, 1 when the port cannot be bound or the start-up fails.
int serve_backend(const StartState& state, int port);

}  // namespace vellumor::interfaces
