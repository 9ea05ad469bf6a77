#include "infrastructure/runtime/tasks/latest_only.h"

#include <string>

#include <gtest/gtest.h>

namespace vellumor::runtime {
namespace {

// A key saved a thousand times before its run starts runs once, on the last
// text; once taken, the next offer schedules a new run.
TEST(LatestOnlyTest, ABurstWaitsAsOneRunWithTheNewestInput) {
  LatestOnly<std::string> latest;
  int runs_scheduled = 0;
  for (int i = 0; i < 1000; ++i) {
    if (latest.offer("n1\n3", "text " + std::to_string(i))) ++runs_scheduled;
  }
  if (latest.offer("n1\n4", "other")) ++runs_scheduled;
  EXPECT_EQ(runs_scheduled, 2);
  EXPECT_EQ(latest.waiting(), 2u);

  EXPECT_EQ(latest.take("n1\n3"), "text 999");
  EXPECT_EQ(latest.take("n1\n3"), std::nullopt);  // a second run of the same key finds nothing
  EXPECT_TRUE(latest.offer("n1\n3", "after the run began"));
  EXPECT_EQ(latest.take("n1\n3"), "after the run began");
  EXPECT_EQ(latest.take("n1\n4"), "other");
  EXPECT_EQ(latest.waiting(), 0u);
}

}  // namespace
}  // namespace vellumor::runtime
