#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/runtime/channel/frame_transport.h"
#include "infrastructure/runtime/platform/worker_process.h"

namespace vellumor::runtime {

// A child process of this one with its stdin and stdout piped to a frame
// transport. The child dies with this process: its parent-death signal is
// SIGKILL, and every other descriptor of ours is closed in it. Children are
// forked from one long-lived thread, since the parent-death signal follows the
// thread that forked, not the process.
class ChildProcess final : public WorkerProcess {
 public:
  // Starts `program` with `args` (without the program name) and an emptied
  // signal mask. Throws std::system_error when it cannot be started.
  static std::unique_ptr<ChildProcess> spawn(const std::filesystem::path& program,
                                             const std::vector<std::string>& args);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that still runs.
  ~ChildProcess() override;

  int pid() const override { return pid_; }
  bool is_alive() override;
  bool wait_for(std::chrono::milliseconds timeout) override;
  void terminate() override;
  void kill() override;
  std::unique_ptr<FrameTransport> take_transport() override;

  // The raw wait status once reaped.
  std::optional<int> wait_status();

 private:
  ChildProcess(pid_t pid, std::unique_ptr<FrameTransport> transport)
      : pid_(pid), transport_(std::move(transport)) {}
  bool reap(bool block);

  const pid_t pid_;
  std::mutex mu_;
  std::unique_ptr<FrameTransport> transport_;  // Guarded by mu_.
  std::optional<int> status_;                  // Guarded by mu_.
};

// The running program's own executable.
std::filesystem::path current_executable();

// The start time of process `pid` in clock ticks since boot (field 22 of
// /proc/<pid>/stat); nullopt when it does not exist. With the pid it names one
// process even after the pid is reused.
std::optional<unsigned long long> process_start_ticks(int pid);

}  // namespace vellumor::runtime
