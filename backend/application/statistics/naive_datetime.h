#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

// Wall-clock date-times without a zone, as the writing statistics compare
// them: the clock time as written counts, whatever offset it carried. Held
// as std::chrono::sys_seconds whose fields are read as civil time.
namespace vellumor::application {

using NaiveDateTime = std::chrono::sys_seconds;

// A stored value as a naive date-time:
// - a number: seconds since the epoch, in local time (nullopt when out of range);
// - a non-blank text: ISO-8601 (date alone is midnight; "T" or a blank between
//   date and time; fractions dropped); a "Z" or "+hh:mm" offset is dropped
//   without converting;
// - anything else, or unreadable text: nullopt.
std::optional<NaiveDateTime> naive_datetime_of(const nlohmann::json& value);

// The current local wall-clock time.
NaiveDateTime local_now();

// "2026-01-01T00:00:00".
std::string naive_iso(NaiveDateTime at);

}  // namespace vellumor::application
