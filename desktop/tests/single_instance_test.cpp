#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>

#include "support/temp_dir.h"

namespace vellumor::desktop::platform {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstanceTest, LaterStartsHandTheirRequestToTheRunningInstance) {
  TempDir temp;
  // A socket file left by an instance that died does not stop a new one.
  temp.write("app.test.sock", "stale");
  InstanceClaim first = claim_single_instance(temp.path(), "app.test", "first", 1000);
  ASSERT_TRUE(first.primary) << first.error;

  auto second = std::async(std::launch::async, [&] {
    return claim_single_instance(temp.path(), "app.test", "second", 30000);
  });
  bool accepted = false;
  for (int attempt = 0; attempt < 1500 && !accepted; ++attempt) {
    accepted = first.primary->accept_request();
    if (!accepted) usleep(20000);
  }
  EXPECT_TRUE(accepted);
  InstanceClaim handed = second.get();
  EXPECT_TRUE(handed.forwarded);
  EXPECT_FALSE(handed.primary);

  // Once the running instance is gone, the next start runs as the instance.
  first.primary.reset();
  InstanceClaim next = claim_single_instance(temp.path(), "app.test", "", 1000);
  EXPECT_TRUE(next.primary) << next.error;
}

TEST(SingleInstanceTest, ReportsARunningInstanceThatNeverAnswers) {
  TempDir temp;
  InstanceClaim first = claim_single_instance(temp.path(), "app.test", "", 1000);
  ASSERT_TRUE(first.primary);
  fs::remove(temp / "app.test.sock");  // lock held, nobody listening
  InstanceClaim second = claim_single_instance(temp.path(), "app.test", "x", 300);
  EXPECT_FALSE(second.primary);
  EXPECT_FALSE(second.forwarded);
  EXPECT_NE(second.error.find("does not answer"), std::string::npos) << second.error;
}

}  // namespace
}  // namespace vellumor::desktop::platform
