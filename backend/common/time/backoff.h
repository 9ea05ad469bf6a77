#pragma once

#include <optional>

// The one formula for waits between attempts: exponential with a cap, spread
// by jitter so that many callers refused at once do not come back together,
// and never shorter than what the refusing side asked for.
namespace vellumor::backoff {

struct Backoff {
  double first_seconds = 0.25;   // wait before the first retry
  double longest_seconds = 8.0;  // no wait grows past this
  double factor = 2.0;           // growth per attempt
  double jitter = 0.0;           // share of the wait that may be taken off at random, 0..1
};

// The wait before retry number `attempt` (0: the first retry):
// first * factor^attempt, at most the longest, less `jitter * unit_random` of
// it. `unit_random` is in [0, 1); callers pass `random_unit()` (tests pass
// their own). Never negative.
double wait_seconds(const Backoff& shape, int attempt, double unit_random = 0.0);

// The wait before a retry when the other side asked for `asked_seconds`: at
// least what it asked, a little more at random (up to a tenth, at most a
// second) so that the refused callers are spread; else `wait_seconds`.
double wait_seconds(const Backoff& shape, int attempt, std::optional<double> asked_seconds,
                    double unit_random);

// A uniformly drawn number in [0, 1), from a generator of the calling thread.
double random_unit();

}  // namespace vellumor::backoff
