/*
 * Checks writing time points in four text forms and reading such texts back. Written texts are
 * compared with fixed strings for a known instant, and parsed texts with time points built from
 * that same instant. Tests that read or write local time first create a LocalZone, which changes
 * the time zone of the whole process until it goes out of scope.
 */
#include "common/time/timestamps.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace vellumor::timestamps {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// 2026-12-14 13:20:07 UTC.
const Clock::time_point kWhole{seconds(1797254407)};
// Six different digits make a dropped, shifted or badly padded fraction show up in the text.
const Clock::time_point kFraction = kWhole + microseconds(123456);

// Runs the test body in a fixed zone eight hours east of UTC (no zone data
// needed for a POSIX rule), restoring the previous zone afterwards.
class LocalZone {
 public:
  // In a POSIX rule the number is what must be added to local time to reach UTC, so "-8" means
  // east of it.
  explicit LocalZone(const char* rule = "CST-8") {
    // The old value is copied into a string before setenv runs, because that call may invalidate
    // the pointer getenv returned.
    if (const char* previous = std::getenv("TZ")) previous_ = previous;
    setenv("TZ", rule, 1);
    // tzset makes the C library read TZ again; changing the variable alone need not affect later
    // conversions.
    tzset();
  }
  // TZ that was unset before is removed again, since an empty TZ is a different setting from none.
  ~LocalZone() {
    if (previous_)
      setenv("TZ", previous_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(TimestampsTest, WritesTheFourForms) {
  LocalZone zone;
  EXPECT_EQ(sql_utc(kFraction), "2026-12-14 13:20:07");
  EXPECT_EQ(iso_utc_with_offset(kFraction), "2026-12-14T13:20:07.123456+00:00");
  EXPECT_EQ(iso_utc_naive(kFraction), "2026-12-14T13:20:07.123456");
  EXPECT_EQ(iso_local_naive(kFraction), "2026-12-14T21:20:07.123456");
  // A whole second carries no fraction; a sub-microsecond rest is cut.
  EXPECT_EQ(iso_utc_with_offset(kWhole), "2026-12-14T13:20:07+00:00");
  EXPECT_EQ(iso_utc_naive(kWhole + std::chrono::nanoseconds(999)), "2026-12-14T13:20:07");
  EXPECT_EQ(iso_local_naive(kWhole), "2026-12-14T21:20:07");
  // The fraction is padded to six digits, so 5 microseconds read ".000005" and not ".5".
  EXPECT_EQ(iso_utc_naive(kWhole + microseconds(5)), "2026-12-14T13:20:07.000005");
  EXPECT_DOUBLE_EQ(epoch_seconds(kFraction), 1797254407.123456);
}

TEST(TimestampsTest, ReadsEveryFormAndOffset) {
  struct Case {
    const char* text;
    Clock::time_point expected;
  };
  // Texts without an offset count as UTC here. An offset is subtracted: 08:50:07-04:30 is 13:20:07
  // UTC. Missing seconds or a missing time count as zero, and fraction digits after the sixth are
  // cut, not rounded.
  const Case kCases[] = {
      {"2026-12-14 13:20:07", kWhole},
      {"2026-12-14T13:20:07", kWhole},
      {"2026-12-14T13:20:07.123456+00:00", kFraction},
      {"2026-12-14T13:20:07.123456", kFraction},
      {"2026-12-14T13:20:07.123456Z", kFraction},
      {"2026-12-14T21:20:07.123456+08:00", kFraction},
      {"2026-12-14T21:20:07.123456+0800", kFraction},
      {"2026-12-14T08:50:07-04:30", kWhole},
      {"2026-12-14T13:20", kWhole - seconds(7)},
      {"  2026-12-14 13:20:07\n", kWhole},
      {"2026-12-14", kWhole - seconds(13 * 3600 + 20 * 60 + 7)},
      {"2026-12-14T13:20:07.1", kWhole + microseconds(100000)},
      {"2026-12-14T13:20:07.12", kWhole + microseconds(120000)},
      {"2026-12-14T13:20:07.123", kWhole + microseconds(123000)},
      {"2026-12-14T13:20:07.1234567", kWhole + microseconds(123456)},
      {"2026-12-14T13:20:07.12345678Z", kWhole + microseconds(123456)},
      {"2026-12-14T13:20:07.123456789+00:00", kWhole + microseconds(123456)},
      {"1969-12-31T23:59:59.5Z", Clock::time_point{} - microseconds(500000)},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.text);
    const auto parsed = parse(row.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, row.expected);
  }
}

TEST(TimestampsTest, ReadsNaiveTextsAsLocalOnRequest) {
  LocalZone zone;
  EXPECT_EQ(parse("2026-12-14T21:20:07.123456", /*naive_is_local=*/true), kFraction);
  // Taking 13:20:07 off gives midnight UTC; local midnight in this zone comes eight hours before
  // that.
  EXPECT_EQ(parse("2026-12-14", /*naive_is_local=*/true),
            kWhole - seconds(13 * 3600 + 20 * 60 + 7) - std::chrono::hours(8));
  // An explicit offset wins over the local reading.
  EXPECT_EQ(parse("2026-12-14T13:20:07Z", /*naive_is_local=*/true), kWhole);
  // Each written form reads back to the same instant.
  EXPECT_EQ(parse(iso_local_naive(kFraction), /*naive_is_local=*/true), kFraction);
  EXPECT_EQ(parse(iso_utc_with_offset(kFraction)), kFraction);
  EXPECT_EQ(parse(iso_utc_naive(kFraction)), kFraction);
  // The SQL form has no fraction, so the trip back ends at the whole second.
  EXPECT_EQ(parse(sql_utc(kFraction)), kWhole);
}

TEST(TimestampsTest, RejectsUnreadableTexts) {
  // A fraction needs one to nine digits, so a bare dot and ten digits both fail.
  const char* kBad[] = {"",
                        "now",
                        "2026-13-01",
                        "2026-02-30",
                        "2026-12-14T25:00:00",
                        "2026-12-14T13:60",
                        "2026-12-14T13:20:07.",
                        "2026-12-14T13:20:07.1234567890",
                        "2026-12-14T13:20:07+8",
                        "2026-12-14T13:20:07 junk",
                        "2026/12/14",
                        "26-12-14",
                        "2026-12-14X13:20:07"};
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse(text).has_value());
  }
}

// A zone with daylight saving: a naive local time takes the offset in force
// on its own date, on both sides of the change.
TEST(TimestampsTest, NaiveLocalTimesTakeTheOffsetOfTheirOwnDate) {
  // Five hours behind UTC, four in summer time, which starts on 8 March 2026 at 02:00. So 01:59:59
  // and 03:00:00 that day are one second apart: 06:59:59 and 07:00:00 UTC.
  LocalZone zone("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    const char* local;
    const char* utc;
  };
  for (const Case& c : {Case{"2026-01-15T12:00:00", "2026-01-15T17:00:00Z"},
                        Case{"2026-07-15T12:00:00", "2026-07-15T16:00:00Z"},
                        Case{"2026-03-08T01:59:59", "2026-03-08T06:59:59Z"},
                        Case{"2026-03-08T03:00:00", "2026-03-08T07:00:00Z"},
                        Case{"2026-11-01T00:30:00", "2026-11-01T04:30:00Z"}}) {
    EXPECT_EQ(parse(c.local, /*naive_is_local=*/true), parse(c.utc)) << c.local;
  }
}

}  // namespace
}  // namespace vellumor::timestamps
