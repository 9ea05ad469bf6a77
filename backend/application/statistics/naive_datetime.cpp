/*
 * Turns stored numbers and ISO texts into zone-less wall-clock times, and formats such times
 * again. Both input paths end in civil, which checks the fields and packs them into sys_seconds as
 * if they were UTC, so no offset is applied when they are compared or printed.
 */
#include "application/statistics/naive_datetime.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/text/regex.h"
#include "common/text/unicode.h"

namespace vellumor::application {

namespace {

using namespace std::chrono;

std::optional<NaiveDateTime> civil(int year, unsigned month, unsigned day, int hour, int minute,
                                   int second) {
  const year_month_day date{std::chrono::year(year), std::chrono::month(month),
                            std::chrono::day(day)};
  // date.ok() knows the month lengths, so 2026-02-30 gives nullopt instead of rolling into March.
  if (!date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59) {
    return std::nullopt;
  }
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

std::optional<NaiveDateTime> from_local_epoch(double epoch_seconds) {
  // Must come before the cast below, since converting NaN or a double outside the integer range is
  // undefined.
  if (!std::isfinite(epoch_seconds) || epoch_seconds < -1e15 || epoch_seconds > 1e15)
    return std::nullopt;
  // Floor rather than truncation: -0.5 belongs to second -1, not to second 0.
  const std::time_t whole = static_cast<std::time_t>(std::floor(epoch_seconds));
  std::tm fields{};
  if (localtime_r(&whole, &fields) == nullptr) return std::nullopt;
  // tm counts years from 1900 and months from 0. A leap second of 60 is lowered to 59, which civil
  // would otherwise refuse.
  return civil(fields.tm_year + 1900, static_cast<unsigned>(fields.tm_mon + 1),
               static_cast<unsigned>(fields.tm_mday), fields.tm_hour, fields.tm_min,
               std::min(fields.tm_sec, 59));
}

std::optional<NaiveDateTime> from_iso_text(const std::string& raw) {
  static const text::Regex kIso(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,]\d+)?)?)?(?:[+-]\d{2}(?::?\d{2}(?::?\d{2}(?:\.\d+)?)?)?)?$)");
  // Rewriting "Z" as a numeric offset leaves the pattern with a single offset form to match.
  std::string value = text::replace_all(text::strip(raw), "Z", "+00:00");
  auto match = kIso.search(value);
  if (!match) return std::nullopt;
  auto number = [&](std::size_t group) {
    // Optional groups that did not take part are empty and count as 0, so "2026-01-01" becomes
    // midnight.
    return match->group(group).empty() ? 0 : std::stoi(match->group(group));
  };
  return civil(number(1), static_cast<unsigned>(number(2)), static_cast<unsigned>(number(3)),
               number(4), number(5), number(6));
}

}  // namespace

std::optional<NaiveDateTime> naive_datetime_of(const nlohmann::json& value) {
  // Booleans are not numbers in this check and fall through to nullopt.
  if (value.is_number_integer() || value.is_number_unsigned() || value.is_number_float()) {
    return from_local_epoch(value.get<double>());
  }
  if (value.is_string()) {
    const std::string text_value = value.get<std::string>();
    if (text::is_blank(text_value)) return std::nullopt;
    return from_iso_text(text_value);
  }
  return std::nullopt;
}

NaiveDateTime local_now() {
  const auto now = system_clock::to_time_t(system_clock::now());
  // If the local conversion fails, the UTC clock time stands in.
  return from_local_epoch(static_cast<double>(now)).value_or(floor<seconds>(system_clock::now()));
}

std::string naive_iso(NaiveDateTime at) {
  // Floor keeps times before 1970 on the right day: -1 second prints as 1969-12-31T23:59:59.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{at - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace vellumor::application
