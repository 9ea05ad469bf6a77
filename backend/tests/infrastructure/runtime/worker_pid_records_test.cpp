// Leftover-process cleanup ends only the workers this backend recorded, and
// only while their pids still name those processes.

#include <gtest/gtest.h>

#include <fstream>

#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/platform/child_process.h"
#include "infrastructure/runtime/platform/worker_pid_records.h"
#include "support/logging/log_capture.h"
#include "support/temp_dir.h"

namespace vellumor::runtime {
namespace {

// A process whose command line begins with `name` (once bash has exec'd).
std::unique_ptr<ChildProcess> sleeper(const std::string& name) {
  auto child = ChildProcess::spawn("/bin/bash", {"-c", "exec -a " + name + " sleep 60"});
  const std::string cmdline = "/proc/" + std::to_string(child->pid()) + "/cmdline";
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(cmdline);
    std::string first;
    std::getline(in, first, '\0');
    return first == name;
  }));
  return child;
}

TEST(WorkerPidRecordsTest, EndsOnlyRecordedProcessesThatAreStillTheSameBackendProgram) {
  TempDir dir;
  WorkerPidRecords records(dir / "runtime" / "worker-pids");
  auto worker = sleeper("vellumor-backend");
  auto stranger = sleeper("some-editor");
  auto reused = sleeper("vellumor-backend");
  auto forgotten = sleeper("vellumor-backend");
  records.record(worker->pid());
  records.record(stranger->pid());
  records.record(forgotten->pid());
  records.forget(forgotten->pid());
  // A record whose start time does not match: the pid names another process now.
  std::ofstream(records.file(), std::ios::app) << reused->pid() << " 1\n";

  LogCapture log;
  EXPECT_EQ(records.cleanup(*logging::get_logger("test")), 1);
  EXPECT_TRUE(worker->wait_for(std::chrono::seconds(10)));
  EXPECT_TRUE(stranger->is_alive());
  EXPECT_TRUE(reused->is_alive());
  EXPECT_TRUE(forgotten->is_alive());
  EXPECT_TRUE(log.contains("清理残留进程 PID=" + std::to_string(worker->pid())));
  EXPECT_TRUE(log.contains("已清理 1 个残留进程"));
  EXPECT_EQ(read_file(records.file()), "") << "the records are consumed";

  EXPECT_EQ(records.cleanup(*logging::get_logger("test")), 0);
  EXPECT_TRUE(log.contains("未发现残留进程"));

  // A worker forgotten once the data folder is gone does not make it again.
  std::filesystem::remove_all(dir.path());
  records.forget(worker->pid());
  EXPECT_FALSE(std::filesystem::exists(dir.path()));
}

}  // namespace
}  // namespace vellumor::runtime
