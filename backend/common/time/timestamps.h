#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The four timestamp forms of the stored data, and one reader for all of them.
namespace vellumor::timestamps {

using Clock = std::chrono::system_clock;

// "2026-12-14 13:20:07": the database's own current-time form (UTC, seconds).
std::string sql_utc(Clock::time_point at = Clock::now());

// "2026-12-14T13:20:07.123456+00:00": ISO-8601 UTC with offset (entity times).
// Microseconds are written only when not zero, as the stored data does.
std::string iso_utc_with_offset(Clock::time_point at = Clock::now());

// "2026-12-14T13:20:07.123456": ISO-8601 UTC without offset.
std::string iso_utc_naive(Clock::time_point at = Clock::now());

// "2026-12-14T21:20:07.123456": ISO-8601 local time without offset.
std::string iso_local_naive(Clock::time_point at = Clock::now());

// Reads any of the four forms, plus a trailing "Z", any "+hh:mm" offset, a
// date alone, and 1..9 fractional digits. Naive texts of the local form cannot
// be told from the UTC form: `naive_is_local` decides. nullopt when unreadable.
std::optional<Clock::time_point> parse(std::string_view text, bool naive_is_local = false);

// Seconds since the epoch with fraction.
double epoch_seconds(Clock::time_point at = Clock::now());

}  // namespace vellumor::timestamps
