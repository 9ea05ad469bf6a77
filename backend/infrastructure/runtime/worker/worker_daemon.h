#pragma once

#include <string>
#include <vector>

namespace vellumor::runtime {

// What the worker process drives: the autopilot daemon. The worker's loop asks
// for the novels to advance, runs one step of each, and waits the poll
// interval between passes.
//
// Thread safety: called from the worker's main thread only.
class WorkerDaemon {
 public:
  virtual ~WorkerDaemon() = default;

  // Seconds between passes of the worker's loop.
  virtual double poll_interval_seconds() const = 0;

  // Ids of the novels whose autopilot runs, in processing order.
  virtual std::vector<std::string> get_active_novels() = 0;

  // Runs one step of the novel's current stage. Throws on failure; the loop
  // logs it and goes on.
  virtual void process_novel(const std::string& novel_id) = 0;

  // Stamps the worker's liveness into the shared state, once per pass.
  virtual void write_daemon_heartbeat() {}
};

}  // namespace vellumor::runtime
