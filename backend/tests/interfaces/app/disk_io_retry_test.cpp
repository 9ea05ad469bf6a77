#include "interfaces/lifecycle/disk_io_retry.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/logging/log_capture.h"

namespace vellumor::interfaces {
namespace {

// Fault: the retry reopened the database inside its own catch, so a second
// failure there escaped and aborted the start instead of being logged.
TEST(DiskIoRetryTest, AFailingReopenIsLoggedAndTheStartGoesOn) {
  LogCapture log;
  int steps = 0;
  bool done = true;
  EXPECT_NO_THROW(done = retry_on_disk_io(
                      "running-novel reset", 3,
                      [&] {
                        ++steps;
                        throw std::runtime_error("disk I/O error");
                      },
                      [](int) { throw std::runtime_error("unable to open database file"); }));
  EXPECT_FALSE(done);
  EXPECT_EQ(steps, 1);
  EXPECT_TRUE(log.contains("Startup: running-novel reset failed: unable to open database file"))
      << log.dump();
}

TEST(DiskIoRetryTest, OnlyDiskErrorsAreRetried) {
  struct Row {
    const char* name;
    std::vector<const char*> failures;  // thrown by the first attempts, in order
    bool done;
    int reopens;
  };
  const Row rows[] = {
      {"settles after two disk errors", {"disk I/O error", "disk I/O error"}, true, 2},
      {"disk errors to the last attempt",
       {"disk I/O error", "disk I/O error", "disk I/O error"},
       false,
       2},
      {"another failure is final", {"no such table: novels"}, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t attempt = 0;
    int reopens = 0;
    const bool done = retry_on_disk_io(
        "reset", 3,
        [&] {
          if (attempt < row.failures.size()) throw std::runtime_error(row.failures[attempt++]);
        },
        [&](int) { ++reopens; });
    EXPECT_EQ(done, row.done);
    EXPECT_EQ(reopens, row.reopens);
  }
}

}  // namespace
}  // namespace vellumor::interfaces
