#include "common/time/timestamps.h"

#include <cstdio>
#include <ctime>

namespace vellumor::timestamps {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Civil fields of a time point, fraction in microseconds.
struct Civil {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  long micros = 0;
};

Civil civil_utc(Clock::time_point at) {
  const auto in_micros = std::chrono::floor<microseconds>(at);
  const auto day_start = std::chrono::floor<std::chrono::days>(in_micros);
  const std::chrono::year_month_day date{day_start};
  const std::chrono::hh_mm_ss<microseconds> clock_time{in_micros - day_start};
  return Civil{static_cast<int>(date.year()),
               static_cast<unsigned>(date.month()),
               static_cast<unsigned>(date.day()),
               static_cast<int>(clock_time.hours().count()),
               static_cast<int>(clock_time.minutes().count()),
               static_cast<int>(clock_time.seconds().count()),
               static_cast<long>(clock_time.subseconds().count())};
}

Civil civil_local(Clock::time_point at) {
  const auto in_micros = std::chrono::floor<microseconds>(at);
  const auto whole = std::chrono::floor<seconds>(in_micros);
  const std::time_t epoch = Clock::to_time_t(whole);
  std::tm local{};
  localtime_r(&epoch, &local);
  return Civil{local.tm_year + 1900,
               static_cast<unsigned>(local.tm_mon + 1),
               static_cast<unsigned>(local.tm_mday),
               local.tm_hour,
               local.tm_min,
               local.tm_sec,
               static_cast<long>((in_micros - whole).count())};
}

// "YYYY-MM-DD<sep>HH:MM:SS" plus ".ffffff" when the fraction is not zero.
std::string format(const Civil& civil, char separator, bool with_fraction) {
  char buffer[48];
  int length =
      std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u%c%02d:%02d:%02d", civil.year,
                    civil.month, civil.day, separator, civil.hour, civil.minute, civil.second);
  if (with_fraction && civil.micros != 0) {
    length += std::snprintf(buffer + length, sizeof buffer - length, ".%06ld", civil.micros);
  }
  return std::string(buffer, static_cast<std::size_t>(length));
}

// A cursor over the text being read; every reader returns false on a
// mismatch so the caller can give up with nullopt.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }

  bool accept(char expected) {
    if (peek() != expected) return false;
    ++pos_;
    return true;
  }

  // Exactly `count` decimal digits.
  bool digits(int count, int& value) {
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return false;
    value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return true;
  }

  // 1..9 fraction digits, kept to microseconds (later digits are cut, not
  // rounded, so a value never moves into the next second).
  bool fraction(long& micros) {
    int count = 0;
    micros = 0;
    while (!done() && peek() >= '0' && peek() <= '9') {
      if (count < 6) micros = micros * 10 + (peek() - '0');
      ++count;
      ++pos_;
    }
    if (count == 0 || count > 9) return false;
    for (int i = count; i < 6; ++i) micros *= 10;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Reads "+hh:mm", "+hhmm" or "+hh" after the sign; returns the offset in minutes.
bool read_offset(Reader& reader, int& offset_minutes) {
  int sign = 0;
  if (reader.accept('+'))
    sign = 1;
  else if (reader.accept('-'))
    sign = -1;
  else
    return false;
  int hours = 0;
  int minutes = 0;
  if (!reader.digits(2, hours)) return false;
  if (!reader.done()) {
    reader.accept(':');
    if (!reader.digits(2, minutes)) return false;
  }
  if (hours > 23 || minutes > 59) return false;
  offset_minutes = sign * (hours * 60 + minutes);
  return true;
}

// mktime would do this in one call, but glibc re-reads the zone file on every
// call to it (a stat of /etc/localtime each time), and stored rows are read by
// the thousand. The offset is found with localtime_r, which reads the zone once:
// read the civil time as UTC, then step back by the local offset at that guess,
// twice, so a guess on the other side of a daylight-saving change settles.
std::optional<Clock::time_point> local_to_utc(const Civil& civil) {
  std::tm fields{};
  fields.tm_year = civil.year - 1900;
  fields.tm_mon = static_cast<int>(civil.month) - 1;
  fields.tm_mday = static_cast<int>(civil.day);
  fields.tm_hour = civil.hour;
  fields.tm_min = civil.minute;
  fields.tm_sec = civil.second;
  // -1 is also a valid result, so failure shows only as an untouched weekday.
  fields.tm_wday = -1;
  const std::time_t as_utc = timegm(&fields);
  if (fields.tm_wday < 0) return std::nullopt;
  std::time_t epoch = as_utc;
  for (int pass = 0; pass < 2; ++pass) {
    std::tm local{};
    if (localtime_r(&epoch, &local) == nullptr) return std::nullopt;
    epoch = as_utc - local.tm_gmtoff;
  }
  return Clock::from_time_t(epoch) + microseconds(civil.micros);
}

}  // namespace

std::string sql_utc(Clock::time_point at) { return format(civil_utc(at), ' ', false); }

std::string iso_utc_with_offset(Clock::time_point at) {
  return format(civil_utc(at), 'T', true) + "+00:00";
}

std::string iso_utc_naive(Clock::time_point at) { return format(civil_utc(at), 'T', true); }

std::string iso_local_naive(Clock::time_point at) { return format(civil_local(at), 'T', true); }

std::optional<Clock::time_point> parse(std::string_view text, bool naive_is_local) {
  Reader reader(trim_blanks(text));
  Civil civil;
  int month = 0;
  int day = 0;
  if (!reader.digits(4, civil.year) || !reader.accept('-') || !reader.digits(2, month) ||
      !reader.accept('-') || !reader.digits(2, day)) {
    return std::nullopt;
  }
  civil.month = static_cast<unsigned>(month);
  civil.day = static_cast<unsigned>(day);
  const std::chrono::year_month_day date{
      std::chrono::year{civil.year}, std::chrono::month{civil.month}, std::chrono::day{civil.day}};
  if (!date.ok()) return std::nullopt;

  std::optional<int> offset_minutes;
  if (!reader.done()) {
    if (!reader.accept('T') && !reader.accept(' ') && !reader.accept('t')) return std::nullopt;
    if (!reader.digits(2, civil.hour) || !reader.accept(':') || !reader.digits(2, civil.minute)) {
      return std::nullopt;
    }
    if (reader.accept(':')) {
      if (!reader.digits(2, civil.second)) return std::nullopt;
      if ((reader.accept('.') || reader.accept(',')) && !reader.fraction(civil.micros)) {
        return std::nullopt;
      }
    }
    if (civil.hour > 23 || civil.minute > 59 || civil.second > 59) return std::nullopt;
    if (reader.accept('Z') || reader.accept('z')) {
      offset_minutes = 0;
    } else if (!reader.done()) {
      int minutes = 0;
      if (!read_offset(reader, minutes)) return std::nullopt;
      offset_minutes = minutes;
    }
    if (!reader.done()) return std::nullopt;
  }

  if (!offset_minutes && naive_is_local) return local_to_utc(civil);
  const std::chrono::sys_days day_point{date};
  return Clock::time_point{day_point} + std::chrono::hours(civil.hour) +
         std::chrono::minutes(civil.minute - offset_minutes.value_or(0)) + seconds(civil.second) +
         microseconds(civil.micros);
}

double epoch_seconds(Clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

}  // namespace vellumor::timestamps
