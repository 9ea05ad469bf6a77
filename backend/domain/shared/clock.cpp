#include "domain/shared/clock.h"

#include "common/time/timestamps.h"

namespace vellumor::domain {

// Drops any finer clock digits, so in-memory times carry no more than microseconds.
TimePoint utcnow() { return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()); }

std::string utcnow_iso() { return timestamps::iso_utc_naive(utcnow()); }

}  // namespace vellumor::domain
