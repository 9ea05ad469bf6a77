#pragma once

#include <functional>
#include <memory>

namespace vellumor::runtime {
class ParentLink;
class WorkerDaemon;
}  // namespace vellumor::runtime

namespace vellumor::interfaces {

using DaemonBuilder = std::function<std::unique_ptr<runtime::WorkerDaemon>()>;

// The worker's body: installs what the backend shares through `link` (stream
// relay, shared dictionary, state publisher, persistence queue, stop signals),
// builds the daemon and drives it: on every pass it takes the control
// signals, stamps the heartbeat, and runs one step of each active novel; it
// waits the poll interval between passes and ends as soon as the link's stop
// event is set. Returns the process exit code (0; 1 when the daemon could not
// be built).
int run_autopilot_daemon_process(runtime::ParentLink& link, const DaemonBuilder& build);

// The program's worker branch (started with kWorkerMarker): names the process
// "AutopilotDaemon", ties it to its parent's life, takes stdin and stdout as
// the channel to the backend, forwards its log records there and runs the
// body with build_daemon(). Returns the exit code.
int run_worker_from_command_line(int argc, char** argv);

}  // namespace vellumor::interfaces
