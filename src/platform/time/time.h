#pragma once
// Instants in UTC, RFC 3339 text and the proleptic Gregorian calendar in 64-bit integers, as
// Go's time package has them for UTC. Nothing here reads the machine's time zone.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vorn::platform::time {

using Duration = std::chrono::nanoseconds;

// A calendar date; months and days count from 1.
struct CivilDate {
  std::int64_t Year = 1;
  int Month = 1;
  int Day = 1;
  bool operator==(const CivilDate&) const = default;
};

// Days since 1970-01-01 of a date (negative before it). The date is not checked.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);
CivilDate CivilFromDays(std::int64_t days);
bool IsLeapYear(std::int64_t year);
int DaysIn(std::int64_t year, int month);  // 0 for a month outside 1..12
bool ValidDate(std::int64_t year, int month, int day);

enum class Weekday { Sunday, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };

// An instant: seconds since 1970-01-01T00:00:00Z and nanoseconds within the second. The
// default value is Go's zero time, 0001-01-01T00:00:00Z.
class Time {
 public:
  constexpr Time() = default;

  // Normalizes nsec into the second, as Go's time.Unix.
  static Time Unix(std::int64_t sec, std::int64_t nsec = 0);
  static Time UnixMilli(std::int64_t msec);
  // Go's time.Date in UTC: values out of their usual ranges carry over (month 13 is January
  // of the next year, day 0 the last day of the month before).
  static Time Date(std::int64_t year, int month, int day, int hour = 0, int min = 0, int sec = 0,
                   std::int64_t nsec = 0);
  static Time FromSystem(std::chrono::system_clock::time_point t);

  std::int64_t Unix() const { return sec_; }
  std::int32_t Nanosecond() const { return nsec_; }
  std::int64_t UnixMilli() const;
  std::int64_t UnixNano() const;  // only meaningful within about 1678..2262, as in Go
  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }

  CivilDate Civil() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  Weekday WeekdayOf() const;
  int YearDay() const;  // 1..366

  Time Add(Duration d) const;
  Duration Sub(Time u) const;  // saturates at the limits of Duration, as Go's Sub
  Time Truncate(Duration d) const;  // rounds down to a multiple of d since the zero time

  auto operator<=>(const Time&) const = default;
  bool Before(Time u) const { return *this < u; }
  bool After(Time u) const { return *this > u; }
  bool Equal(Time u) const { return *this == u; }

 private:
  static constexpr std::int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t sec_ = kZeroSec;
  std::int32_t nsec_ = 0;
};

Time Now();

// "2006-01-02T15:04:05Z" (time.RFC3339 in UTC; the fraction is dropped).
std::string FormatRFC3339(Time t);
// "2006-01-02T15:04:05.999999999Z" (time.RFC3339Nano in UTC: the fraction's trailing zeros
// dropped, no fraction at all for a whole second).
std::string FormatRFC3339Nano(Time t);
// RFC 3339 as Go's time.Parse(time.RFC3339, s) takes it: four-digit year, a valid date and
// time, an optional fraction of any length (digits past the ninth ignored), and "Z" or an
// offset ±hh:mm, which is taken off so that the result is UTC.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace vorn::platform::time
