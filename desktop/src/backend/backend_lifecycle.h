#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// Readiness, restart and shutdown of the backend, run on threads of their
// own. Lock order: the manager lock first, then at most one slot lock.
namespace vellumor::desktop {

struct ManagedState;

// Timing of the readiness wait and the shutdown. The defaults are the
// program's; tests shorten them.
struct LifecycleTimings {
  int ready_deadline_ms = 120000;          // one deadline for both phases
  int connect_timeout_ms = 300;            // one TCP attempt
  int retry_pause_ms = 400;                // between attempts of either phase
  int health_timeout_ms = 2000;            // one GET /health
  int shutdown_request_timeout_ms = 2000;  // POST /internal/shutdown
  // How long the backend may take to drain its writes and exit after the
  // shutdown request before its group is killed. Longer than the backend's
  // own 8 s forced-exit watchdog, so an orderly stop is never cut short.
  int graceful_exit_wait_ms = 10000;
  int exit_poll_ms = 50;
  int restart_pause_ms = 2000;
};

// Waits until 127.0.0.1:port accepts connections and then answers GET
// /health with 200. Returns nullopt when ready, else the time-out message.
// Takes no lock.
std::optional<std::string> wait_until_ready(std::uint16_t port,
                                            const LifecycleTimings& timings = {});

// Start-up thread body: start under the manager lock, then wait for
// readiness without it. Outcomes are only logged.
void run_backend_startup(ManagedState& state, const LifecycleTimings& timings = {});

// Body of `restart_backend`: stop, pause, start, then wait for readiness.
// The manager lock is never held during the pause or the readiness wait, so
// commands and the window stay responsive. Returns the new port or a message;
// once the program is closing it starts nothing and says so.
std::variant<std::uint16_t, std::string> restart_backend_sequence(
    ManagedState& state, const LifecycleTimings& timings = {});

// Shutdown thread body: asks a running backend to shut down, waits for it to
// exit (killing its group when it does not), then asks the app to exit 0.
void request_graceful_shutdown(ManagedState& state, const LifecycleTimings& timings = {});

}  // namespace vellumor::desktop
