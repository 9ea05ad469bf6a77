/*
 * Turns an attempt number or a requested delay into seconds to wait; randomness shortens the
 * computed wait but lengthens a requested one.
 */
#include "common/time/backoff.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace vellumor::backoff {

namespace {

constexpr double kLongestSpreadSeconds = 1.0;

double backoff_unit(double value) { return std::clamp(value, 0.0, 1.0); }

}  // namespace

double wait_seconds(const Backoff& shape, int attempt, double unit_random) {
  // Past this many doublings every sane cap is reached; the power stays finite.
  const int steps = std::clamp(attempt, 0, 60);
  // With the default shape, attempt 3 gives 2 seconds; attempt 6 gives 16, capped at 8.
  const double grown =
      std::min(shape.first_seconds * std::pow(shape.factor, steps), shape.longest_seconds);
  return std::max(0.0, grown * (1.0 - backoff_unit(shape.jitter) * backoff_unit(unit_random)));
}

double wait_seconds(const Backoff& shape, int attempt, std::optional<double> asked_seconds,
                    double unit_random) {
  // The negated test also sends NaN, like a negative request, to the computed wait.
  if (!asked_seconds || !(*asked_seconds >= 0)) return wait_seconds(shape, attempt, unit_random);
  const double spread = std::min(*asked_seconds * 0.1, kLongestSpreadSeconds);
  return *asked_seconds + spread * backoff_unit(unit_random);
}

double random_unit() {
  // Each thread seeds its own generator once, so draws need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace vellumor::backoff
