#pragma once

#include <chrono>
#include <memory>

namespace vellumor::runtime {

class FrameTransport;

// A started worker process as its manager sees it. The real one is a child
// process (child_process.h); tests substitute their own.
//
// Thread safety: any thread.
class WorkerProcess {
 public:
  virtual ~WorkerProcess() = default;

  virtual int pid() const = 0;
  virtual bool is_alive() = 0;
  // True when the process has ended, at once or within `timeout`.
  virtual bool wait_for(std::chrono::milliseconds timeout) = 0;
  // Asks the system to end it (SIGTERM).
  virtual void terminate() = 0;
  // Ends it outright (SIGKILL).
  virtual void kill() = 0;
  // The channel to the process; null after the first call.
  virtual std::unique_ptr<FrameTransport> take_transport() = 0;
};

}  // namespace vellumor::runtime
