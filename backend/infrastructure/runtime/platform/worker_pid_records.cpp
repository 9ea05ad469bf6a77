/*
 * Keeps a text file of worker pids with their start times, so that a later run can kill workers
 * left behind. Adding and forgetting a pid each read the whole file, change the list and write it
 * back under one process-wide mutex. The cleanup holds the same mutex while it checks each entry
 * against /proc, kills those that match and removes the file.
 */
#include "infrastructure/runtime/platform/worker_pid_records.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/text/unicode.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/platform/child_process.h"

namespace vellumor::runtime {

namespace fs = std::filesystem;

namespace {

// One mutex for every WorkerPidRecords object, since separate objects may name the same file.
std::mutex& file_mu() {
  static std::mutex mu;
  return mu;
}

struct Entry {
  int pid;
  unsigned long long start_ticks;
};

// A missing file gives an empty list, and a line that does not start with two numbers is skipped.
// The line "4321 98765" becomes pid 4321 with start tick 98765.
std::vector<Entry> read_entries(const fs::path& file) {
  std::vector<Entry> entries;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Entry entry{};
    if (fields >> entry.pid >> entry.start_ticks) entries.push_back(entry);
  }
  return entries;
}

void write_entries(const fs::path& file, const std::vector<Entry>& entries) {
  std::error_code error;
  if (entries.empty()) {
    // Nothing left to keep: a worker forgotten after its data folder was
    // removed (a finished test's, a reset book store's) made the folder again.
    fs::remove(file, error);
    return;
  }
  fs::create_directories(file.parent_path(), error);
  std::ofstream out(file, std::ios::trunc);
  for (const auto& entry : entries) out << entry.pid << ' ' << entry.start_ticks << '\n';
}

// The kernel separates the arguments with NUL bytes, which become blanks here so the text can be
// searched and logged. A process that is gone reads as empty text, which the name check in cleanup
// rejects.
std::string command_line_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return text::strip(raw);
}

}  // namespace

WorkerPidRecords WorkerPidRecords::in_data_dir() {
  return WorkerPidRecords(paths::data_dir() / "runtime" / "worker-pids");
}

// A process that has already vanished has no start time and is not recorded.
void WorkerPidRecords::record(int pid) const {
  auto ticks = process_start_ticks(pid);
  if (!ticks) return;
  std::lock_guard lock(file_mu());
  auto entries = read_entries(file_);
  entries.push_back({pid, *ticks});
  write_entries(file_, entries);
}

void WorkerPidRecords::forget(int pid) const {
  std::lock_guard lock(file_mu());
  auto entries = read_entries(file_);
  // Matches by pid alone, so a stale entry left under the same number goes too.
  std::erase_if(entries, [pid](const Entry& entry) { return entry.pid == pid; });
  write_entries(file_, entries);
}

int WorkerPidRecords::cleanup(spdlog::logger& log) const {
  // Declared outside the try block, so the kills already made are still counted when a later step
  // throws.
  int ended = 0;
  try {
    VLOG_INFO(&log, "检查残留进程（当前 PID={}）...", ::getpid());
    std::lock_guard lock(file_mu());
    for (const auto& entry : read_entries(file_)) {
      if (entry.pid == ::getpid()) continue;
      auto ticks = process_start_ticks(entry.pid);
      if (!ticks || *ticks != entry.start_ticks)
        continue;  // gone, or the pid now names another process
      const std::string command_line = command_line_of(entry.pid);
      if (text::ascii_lower(command_line).find("vellumor") == std::string::npos) continue;
      VLOG_INFO(&log, "清理残留进程 PID={}: {}...", entry.pid,
                text::ascii_lower(command_line).substr(0, 80));
      if (::kill(entry.pid, SIGKILL) == 0) {
        ++ended;
      } else {
        VLOG_WARN(&log, "清理进程 {} 失败: {}", entry.pid, std::strerror(errno));
      }
    }
    write_entries(file_, {});
    if (ended > 0) {
      VLOG_INFO(&log, "已清理 {} 个残留进程", ended);
    } else {
      VLOG_INFO(&log, "未发现残留进程");
    }
  } catch (const std::exception& error) {
    VLOG_WARN(&log, "进程清理失败: {}", error.what());
  }
  return ended;
}

int cleanup_orphan_backend_processes(std::shared_ptr<spdlog::logger> log) {
  if (!log) log = logging::get_logger("interfaces.worker.autopilot_daemon_manager");
  try {
    // The path lookup in in_data_dir() happens outside cleanup's own try block, hence the second
    // one here.
    return WorkerPidRecords::in_data_dir().cleanup(*log);
  } catch (const std::exception& error) {
    VLOG_WARN(log, "进程清理失败: {}", error.what());
    return 0;
  }
}

}  // namespace vellumor::runtime
