/*
 * Checks the calendar functions first and then the Time class built on them, mostly through tables
 * of inputs and exact results. The calendar is tested with fixed days and by walking every day of
 * many centuries. The later tests cover formatting, parsing, carrying, arithmetic and the clock.
 * Many of them compare formatted text, so a fault in FormatRFC3339 or FormatRFC3339Nano shows up
 * in the parsing and carrying tests as well.
 */
#include "platform/time/time.h"

#include <gtest/gtest.h>

#include <ctime>

namespace vorn::platform::time {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(CalendarTest, KnownDays) {
  struct Case {
    std::int64_t year;
    int month, day;
    std::int64_t days;
  };
  // Each row is used in both directions. The rows for year 0 and year -1 are adjacent days,
  // -719528 and -719529, and so cross the boundary of an era's leap year count below zero.
  const Case cases[] = {
      {1970, 1, 1, 0},        {2000, 2, 29, 11016},   {1, 1, 1, -719162},
      {9999, 12, 31, 2932896}, {1900, 3, 1, -25508},  {2024, 12, 31, 20088},
      {1600, 2, 29, -135081}, {0, 1, 1, -719528},     {-1, 12, 31, -719529},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(CivilFromDays(c.days), (CivilDate{c.year, c.month, c.day})) << c.days;
  }
}

TEST(CalendarTest, EveryDayFollowsTheLastOverTenThousandYears) {
  // Starts from the day before the range, so that the first pass already has a neighbour to
  // compare with.
  CivilDate prev = CivilFromDays(DaysFromCivil(-401, 12, 31));
  // The range is 10800 years, or 27 whole 400-year cycles, and begins below year 0 to cover
  // negative eras.
  for (std::int64_t d = DaysFromCivil(-400, 1, 1), end = DaysFromCivil(10400, 1, 1); d < end; ++d) {
    CivilDate c = CivilFromDays(d);
    // ASSERT ends the walk at the first bad day; otherwise one fault could be reported millions of
    // times.
    ASSERT_TRUE(ValidDate(c.Year, c.Month, c.Day)) << d;
    bool nextDay = c.Year == prev.Year && c.Month == prev.Month && c.Day == prev.Day + 1;
    // A month may only end on the last day DaysIn gives, so a skipped or an added leap day fails
    // here.
    bool nextMonth = c.Year == prev.Year && c.Month == prev.Month + 1 && c.Day == 1 &&
                     prev.Day == DaysIn(prev.Year, prev.Month);
    bool nextYear = c.Year == prev.Year + 1 && c.Month == 1 && c.Day == 1 && prev.Month == 12 && prev.Day == 31;
    ASSERT_TRUE(nextDay || nextMonth || nextYear) << d;
    // The walk alone would miss a constant shift between the two conversions; the way back catches
    // it.
    ASSERT_EQ(DaysFromCivil(c.Year, c.Month, c.Day), d);
    prev = c;
  }
}

TEST(CalendarTest, LeapYearsAndValidDates) {
  // Year 0 and the negative -4 follow the same rule as later years, with 1600, 2000 and 400000 as
  // centuries divisible by 400.
  for (std::int64_t y : {2000, 2024, 1600, 0, -4, 400000}) EXPECT_TRUE(IsLeapYear(y)) << y;
  for (std::int64_t y : {1900, 2023, 2100, -1, -100}) EXPECT_FALSE(IsLeapYear(y)) << y;
  EXPECT_TRUE(ValidDate(2024, 2, 29));
  EXPECT_FALSE(ValidDate(2023, 2, 29));
  EXPECT_FALSE(ValidDate(2023, 4, 31));
  // Months 0 and 13 fail because DaysIn gives 0 for them, and day 0 fails the lower bound.
  EXPECT_FALSE(ValidDate(2023, 0, 1));
  EXPECT_FALSE(ValidDate(2023, 13, 1));
  EXPECT_FALSE(ValidDate(2023, 1, 0));
  EXPECT_EQ(DaysIn(2023, 13), 0);
}

TEST(TimeTest, FormatsAsGo) {
  struct Case {
    Time t;
    std::string seconds, nano;
  };
  // The rows cover the default value, a negative nanosecond count that borrows a second, fractions
  // with leading or trailing zeros, and years that need a sign or a fifth digit.
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::Unix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::Unix(1234567890, 123456789), "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.123456789Z"},
      {Time::Unix(1234567890, 500000000), "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.5Z"},
      {Time::Unix(1234567890, 1000), "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.000001Z"},
      {Time::Unix(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {Time::Unix(0, -1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {Time::Date(0, 2, 29), "0000-02-29T00:00:00Z", "0000-02-29T00:00:00Z"},
      {Time::Date(9999, 12, 31, 23, 59, 59, 999999999), "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59.999999999Z"},
      {Time::Date(10000, 1, 1), "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z"},
      {Time::Date(-1, 1, 1), "-0001-01-01T00:00:00Z", "-0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.seconds);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
  }
  EXPECT_TRUE(Time().IsZero());
  // The zero time is the first instant of year 1, not the Unix epoch.
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

TEST(TimeTest, ParsesRFC3339IntoUTC) {
  struct Case {
    std::string in, want;
  };
  // Offsets are taken off, which can move the date: 01:00 at +02:00 on January 1 is 23:00 the day
  // before. The last row stays within the input's year range, yet its UTC result falls in year
  // 10000.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05+07:00", "2006-01-02T08:04:05Z"},
      {"2006-01-02T15:04:05-07:30", "2006-01-02T22:34:05Z"},
      {"2006-01-01T01:00:00+02:00", "2005-12-31T23:00:00Z"},
      {"2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05.000000001+00:00", "2006-01-02T15:04:05.000000001Z"},
      {"2006-01-02T15:04:05.1234567899Z", "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05.100Z", "2006-01-02T15:04:05.1Z"},
      {"2000-02-29T23:59:59Z", "2000-02-29T23:59:59Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59-23:59", "10000-01-01T23:58:59Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    // The form with nanoseconds is compared so that a lost or badly scaled fraction is noticed.
    EXPECT_EQ(FormatRFC3339Nano(*t), c.want) << c.in;
  }
  auto t = ParseRFC3339("2009-02-13T23:31:30.123Z");
  ASSERT_TRUE(t);
  // Reads the stored values directly, without going through the formatter.
  EXPECT_EQ(t->Unix(), 1234567890);
  EXPECT_EQ(t->Nanosecond(), 123000000);
}

TEST(TimeTest, RefusesWhatIsNotRFC3339) {
  struct Case {
    std::string in, message;
  };
  // Rows with an empty message check only that the text is refused. The others fix the whole text,
  // including which field is named and where the unread rest begins; hour 24 and second 60 are out
  // of range.
  const Case cases[] = {
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
      {"2001-02-29T00:00:00Z", R"(parsing time "2001-02-29T00:00:00Z": day out of range)"},
      {"2006-04-31T00:00:00Z", R"(parsing time "2006-04-31T00:00:00Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T23:60:00Z", R"(parsing time "2006-01-02T23:60:00Z": minute out of range)"},
      {"2006-01-02T23:59:60Z", R"(parsing time "2006-01-02T23:59:60Z": second out of range)"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05+24:00", R"(parsing time "2006-01-02T15:04:05+24:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05+07:60", R"(parsing time "2006-01-02T15:04:05+07:60": time zone offset minute out of range)"},
      {"2006-01-02T15:04:05z", ""},
      {"2006-01-02t15:04:05Z", ""},
      {"2006-01-02T15:04:05.Z", ""},
      {"2006-01-02T15:04:05,5Z", ""},
      {"2006-01-02T15:04:05+0700", ""},
      {"2006-01-02T15:04:05Z ", ""},
      {"2006-1-02T15:04:05Z", ""},
      {"2006-01-02T5:04:05Z", ""},
      {"+2006-01-02T15:04:05Z", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t) << c.in;
    if (!c.message.empty()) {
      EXPECT_EQ(t.error().message(), c.message);
    }
  }
}

TEST(TimeTest, DateCarriesOverLikeGo) {
  EXPECT_EQ(FormatRFC3339(Time::Date(2023, 13, 1)), "2024-01-01T00:00:00Z");
  // Day 0 of March is the last day of February, the 29th in a leap year.
  EXPECT_EQ(FormatRFC3339(Time::Date(2024, 3, 0)), "2024-02-29T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time::Date(2024, 0, 15)), "2023-12-15T00:00:00Z");
  // 25 hours and 61 minutes come to one day, two hours and one minute; the second of -1 then takes
  // one off, leaving 02:00:59 on the next day.
  EXPECT_EQ(FormatRFC3339(Time::Date(2024, 1, 1, 25, 61, -1)), "2024-01-02T02:00:59Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::Date(2024, 1, 1, 0, 0, 0, -1)), "2023-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::Date(1970, 1, 1), Time::Unix(0));
}

TEST(TimeTest, ArithmeticAndFields) {
  // This instant is Friday 2009-02-13T23:31:30.999999999Z, one nanosecond short of a full second,
  // so adding a single nanosecond must carry.
  Time t = Time::Unix(1234567890, 999999999);
  EXPECT_EQ(t.Add(nanoseconds(1)), Time::Unix(1234567891));
  EXPECT_EQ(t.Add(-hours(24)), Time::Unix(1234567890 - 86400, 999999999));
  EXPECT_EQ(t.Sub(Time::Unix(1234567890)), nanoseconds(999999999));
  EXPECT_EQ(Time::Unix(0).Sub(t), -nanoseconds(1234567890999999999));
  // The two are almost ten thousand years apart, while 64-bit nanoseconds reach about 292 years
  // either way.
  EXPECT_EQ(Time().Sub(Time::Date(9999, 1, 1)), nanoseconds::min());  // saturates
  EXPECT_EQ(Time::Date(9999, 1, 1).Sub(Time()), nanoseconds::max());
  EXPECT_TRUE(Time::Unix(1).After(Time::Unix(0, 999999999)));
  EXPECT_TRUE(Time().Before(Time::Unix(0)));
  // The milliseconds are cut, not rounded: 999999999 ns gives 999.
  EXPECT_EQ(t.UnixMilli(), 1234567890999);
  EXPECT_EQ(t.UnixNano(), 1234567890999999999);
  // A negative count is split downwards, into second -1 and 999 ms.
  EXPECT_EQ(Time::UnixMilli(-1), Time::Unix(-1, 999000000));
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(milliseconds(1))), "2009-02-13T23:31:30.999Z");
  EXPECT_EQ(FormatRFC3339(t.Truncate(hours(1))), "2009-02-13T23:00:00Z");
  // Truncating goes to the earlier day, not toward 1970.
  EXPECT_EQ(FormatRFC3339(Time::Unix(-1).Truncate(hours(24))), "1969-12-31T00:00:00Z");
  // Steps that do not divide a second: the nanoseconds since year 1 exceed 64 bits.
  EXPECT_EQ(t.Truncate(nanoseconds(7)), Time::Unix(1234567890, 999999994));
  // The whole second is 42246776460 steps of 1.5 s after the zero time, so only the fraction is
  // removed.
  EXPECT_EQ(t.Truncate(milliseconds(1500)), Time::Unix(1234567890));
  // The step is 365 days and 13 ns. 2009 whole steps fit since year 1, and their extra nanoseconds
  // add up to 2009 * 13 = 26117.
  EXPECT_EQ(t.Truncate(nanoseconds(31536000000000013)), Time::Unix(1220227200, 26117));
  // Just inside the range once the nanoseconds borrow from the seconds, and just outside.
  EXPECT_EQ(Time::Unix(9223372037, 0).Sub(Time::Unix(0, 145224194)), nanoseconds(9223372036854775806));
  // The same pair reversed covers the branch that borrows in the other direction.
  EXPECT_EQ(Time::Unix(0, 145224194).Sub(Time::Unix(9223372037, 0)), nanoseconds(-9223372036854775806));
  // Two nanoseconds more make the difference 9223372036854775808, one past the largest value, so
  // it saturates.
  EXPECT_EQ(Time::Unix(9223372037, 0).Sub(Time::Unix(0, 145224192)), nanoseconds::max());
  EXPECT_EQ(t.Hour(), 23);
  EXPECT_EQ(t.Minute(), 31);
  EXPECT_EQ(t.Second(), 30);
  EXPECT_EQ(t.WeekdayOf(), Weekday::Friday);
  // The second before the epoch belongs to the day before a Thursday.
  EXPECT_EQ(Time::Unix(-1).WeekdayOf(), Weekday::Wednesday);
  // 31 days of January and 13 of February.
  EXPECT_EQ(t.YearDay(), 44);
  EXPECT_EQ(Time::Date(2024, 12, 31).YearDay(), 366);
}

TEST(TimeTest, NowIsTheSystemClock) {
  Time before = Time::Unix(std::time(nullptr));
  Time now = Now();
  // std::time gives whole seconds while Now also has a fraction, so the upper bound needs one
  // second more.
  Time after = Time::Unix(std::time(nullptr) + 1);
  EXPECT_FALSE(now.Before(before));
  EXPECT_TRUE(now.Before(after));
}

}  // namespace
}  // namespace vorn::platform::time
