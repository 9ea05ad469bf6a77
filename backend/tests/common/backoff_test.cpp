/*
 * Compares wait_seconds with hand-computed waits and draws random_unit repeatedly to check its
 * half-open range. The unit is passed to wait_seconds as an argument, so every row gives the same
 * result on each run.
 */
#include "common/time/backoff.h"

#include <gtest/gtest.h>

namespace vellumor::backoff {
namespace {

TEST(BackoffTest, WaitsGrowToTheirCapLoseAtMostTheJitterShareAndNeverUndercutWhatWasAsked) {
  const Backoff plain{.first_seconds = 0.25, .longest_seconds = 8.0};
  const Backoff spread{.first_seconds = 0.25, .longest_seconds = 8.0, .jitter = 0.5};
  struct Row {
    const char* name;
    Backoff shape;
    int attempt;
    std::optional<double> asked;
    double unit;
    double expected;
  };
  // Without an asked wait, 0.25 doubles per attempt: attempt 3 gives 2.0, while attempt 10 would
  // give 256 and stops at 8.0. Jitter only shortens these waits. An asked wait ignores the cap and
  // is only lengthened: 3.0 grows to 3.3, but 40.0 gains 1.0, not 4.0.
  const Row rows[] = {
      {"first retry", plain, 0, std::nullopt, 0.9, 0.25},
      {"doubles", plain, 3, std::nullopt, 0.0, 2.0},
      {"capped", plain, 10, std::nullopt, 0.0, 8.0},
      {"a huge attempt stays finite", plain, 5000, std::nullopt, 0.0, 8.0},
      {"a negative attempt is the first", plain, -4, std::nullopt, 0.0, 0.25},
      {"jitter takes off its share at most", spread, 2, std::nullopt, 0.999999, 0.5000002},
      {"no jitter drawn", spread, 2, std::nullopt, 0.0, 1.0},
      {"asked wait stands", spread, 0, 3.0, 0.0, 3.0},
      {"asked wait spread upwards by a tenth", spread, 0, 3.0, 1.0, 3.3},
      {"a long asked wait spread by a second at most", spread, 0, 40.0, 1.0, 41.0},
      {"asked beyond the cap still stands", plain, 0, 20.0, 0.0, 20.0},
      {"asked zero", plain, 4, 0.0, 0.5, 0.0},
      {"a negative asked wait is ignored", plain, 1, -2.0, 0.0, 0.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NEAR(wait_seconds(row.shape, row.attempt, row.asked, row.unit), row.expected, 1e-6);
  }
}

TEST(BackoffTest, TheRandomUnitStaysInItsRange) {
  for (int draw = 0; draw < 1000; ++draw) {
    const double value = random_unit();
    ASSERT_GE(value, 0.0);
    ASSERT_LT(value, 1.0);
  }
}

}  // namespace
}  // namespace vellumor::backoff
