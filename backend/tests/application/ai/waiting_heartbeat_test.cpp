#include "application/ai/waiting_heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace vellumor::application {
namespace {

// When the first piece comes after the interval, its beat has been sent by
// the time arrived() returns, whether or not the beating thread ever ran
// (a loaded machine); before the interval there is none; after arrived()
// there is none either.
TEST(WaitingHeartbeatTest, ASilenceLongerThanTheIntervalIsBeatenBeforeThePiece) {
  const struct {
    std::chrono::milliseconds interval;
    bool beaten;
  } kCases[] = {{std::chrono::milliseconds(0), true}, {std::chrono::hours(1), false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.interval.count());
    std::atomic<int> beats = 0;
    int beats_before_piece = 0;
    {
      WaitingHeartbeat waiting(c.interval, [&] { ++beats; });
      waiting.arrived();
      beats_before_piece = beats;
    }
    EXPECT_EQ(beats_before_piece > 0, c.beaten);
    EXPECT_EQ(beats, beats_before_piece);
  }
}

}  // namespace
}  // namespace vellumor::application
