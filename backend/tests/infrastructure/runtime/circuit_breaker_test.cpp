/*
 * Drives a circuit breaker through closed, open and half_open with a hand-moved clock, so no test
 * waits for real. Five failures in a row open it for 120 seconds; after that one trial decides
 * whether it closes or pauses again.
 */
#include <gtest/gtest.h>

#include "infrastructure/runtime/resilience/circuit_breaker.h"
#include "support/logging/log_capture.h"

namespace vellumor::runtime {
namespace {

class CircuitBreakerTest : public ::testing::Test {
 protected:
  double now = 1000.0;
  // The breaker reads time through this callback, so adding to now is all it takes to pass time.
  CircuitBreaker breaker{CircuitBreakerOptions{}, [this] { return now; }};

  void fail(int times) {
    for (int i = 0; i < times; ++i) breaker.record_failure();
  }
};

TEST_F(CircuitBreakerTest, OpensAfterConsecutiveFailuresOnly) {
  fail(4);
  EXPECT_EQ(breaker.state(), "closed");
  breaker.record_success();
  fail(4);
  EXPECT_EQ(breaker.state(), "closed") << "a success resets the count";
  LogCapture log;
  fail(1);
  EXPECT_EQ(breaker.state(), "open");
  EXPECT_TRUE(log.contains("[CircuitBreaker] 连续失败 5 次 → OPEN，暂停 120s"));
}

TEST_F(CircuitBreakerTest, PausesThenLetsOneTrialThroughAndClosesOrReopens) {
  fail(5);
  EXPECT_TRUE(breaker.is_open());
  now += 30;
  EXPECT_DOUBLE_EQ(breaker.wait_seconds(), 90.0);
  now += 90;
  EXPECT_TRUE(breaker.is_open()) << "exactly the pause is not past it";
  now += 0.5;
  EXPECT_FALSE(breaker.is_open());
  EXPECT_EQ(breaker.state(), "half_open");
  breaker.record_failure();
  EXPECT_EQ(breaker.state(), "open");
  EXPECT_DOUBLE_EQ(breaker.wait_seconds(), 120.0) << "the failed trial restarts the pause";

  now += 121;
  EXPECT_FALSE(breaker.is_open());
  breaker.record_success();
  EXPECT_EQ(breaker.state(), "closed");
  fail(4);
  EXPECT_EQ(breaker.state(), "closed") << "closing reset the failure count";
}

TEST_F(CircuitBreakerTest, AFailureWhileOpenExtendsThePause) {
  fail(5);
  now += 100;
  fail(1);
  now += 100;
  EXPECT_TRUE(breaker.is_open());
  // The failure at 100 s moves the end of the pause from 120 s to 100 + 120 = 220 s, so 20 s
  // remain at 200 s.
  EXPECT_DOUBLE_EQ(breaker.wait_seconds(), 20.0);
}

}  // namespace
}  // namespace vellumor::runtime
