#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace vellumor::runtime {

// The worker processes this backend started, recorded in a file of the data
// folder ("runtime/worker-pids", one "pid start-ticks" line each), so a later
// start can end the ones a crash left behind. Only recorded processes are ever
// ended, and only while the pid still names the same process (same start
// time) and a program of this backend.
//
// Thread safety: one process uses one file at a time; calls are serialised.
class WorkerPidRecords {
 public:
  explicit WorkerPidRecords(std::filesystem::path file) : file_(std::move(file)) {}
  static WorkerPidRecords in_data_dir();

  void record(int pid) const;
  void forget(int pid) const;

  // Ends every recorded process that still runs as recorded, then empties the
  // file. Returns how many were ended. Never throws.
  int cleanup(spdlog::logger& log) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The leftover-process cleanup over the data folder's records. Its callers
// run it on Windows only (elsewhere a worker cannot outlive the backend).
int cleanup_orphan_backend_processes(std::shared_ptr<spdlog::logger> log = nullptr);

}  // namespace vellumor::runtime
