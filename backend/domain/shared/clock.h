#pragma once

#include <chrono>
#include <string>

// "Now" for the domain. Times are held as UTC instants in microseconds, the
// resolution every stored time form carries, so a time that was written and
// read back compares equal to the one in memory.
namespace vellumor::domain {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

// The current UTC instant.
TimePoint utcnow();

// The current UTC time as ISO-8601 text without offset:
// "2026-12-14T13:20:07.123456", or "2026-12-14T13:20:07" when the microseconds
// are zero. Never carries "+00:00" or "Z".
std::string utcnow_iso();

}  // namespace vellumor::domain
