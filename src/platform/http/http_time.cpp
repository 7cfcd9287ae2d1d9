/*
 * Converts between time points and the text dates of HTTP by plain calendar arithmetic, without
 * the C library's time zone or locale. Formatting splits the seconds into days and a remainder and
 * turns the days into a date. Parsing tries three layouts in turn, each with a fresh Cursor over
 * the whole text, and make turns the fields of the first that fits into a time point.
 */
#include "platform/http/http_time.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace vorn::platform::http {
namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March here, which puts the leap day at the end; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The correction makes the division round down for negative
  // years, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For 2 January 2024 the year is 2023 and the month index 10, giving day 307 of the year, day
  // 8707 of era 5 and 19724 days since 1970.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365, so the last day of a leap year
  // doesn't spill into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Each step removes what it matched from the front of s and leaves s alone when it fails. A chain
// that fails halfway has already eaten its earlier pieces, so a Cursor can't be reused for another
// layout.
struct Cursor {
  std::string_view s;
  bool lit(std::string_view t) {
    if (s.substr(0, t.size()) != t) return false;
    s.remove_prefix(t.size());
    return true;
  }
  bool num(int width, int& out, bool spacePadded = false) {
    if (static_cast<int>(s.size()) < width) return false;
    out = 0;
    for (int i = 0; i < width; ++i) {
      char c = s[static_cast<std::size_t>(i)];
      // Only the first position may be a space, as in the " 2" of an asctime day.
      if (c == ' ' && spacePadded && i == 0) continue;
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    s.remove_prefix(static_cast<std::size_t>(width));
    return true;
  }
  bool month(int& out) {
    for (int i = 0; i < 12; ++i)
      if (lit(kMonths[static_cast<std::size_t>(i)])) {
        out = i + 1;
        return true;
      }
    return false;
  }
  template <std::size_t N>
  bool oneOf(const std::array<const char*, N>& names) {
    for (const char* n : names)
      if (lit(n)) return true;
    return false;
  }
};

std::optional<SysTime> make(std::int64_t year, int mon, int day, int h, int mi, int sec) {
  // Second 60 is let through for leap seconds and lands on the first second of the next minute.
  // The fields come from digits alone, so they can't be negative.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::int64_t days = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  std::int64_t y2;
  unsigned m2, d2;
  civilFromDays(days, y2, m2, d2);
  // The day count of 31 April converts back to 1 May, and the differing day gives it away.
  if (static_cast<int>(d2) != day) return std::nullopt;  // 31 April and the like
  return SysTime(std::chrono::seconds(days * 86400 + h * 3600 + mi * 60 + sec));
}

bool clock(Cursor& c, int& h, int& mi, int& sec) {
  return c.num(2, h) && c.lit(":") && c.num(2, mi) && c.lit(":") && c.num(2, sec);
}

}  // namespace

std::string FormatHTTPTime(SysTime t) {
  std::int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Rounds down before 1970 too: second -1 falls on day -1 with 86399 seconds left, not on day 0
  // with a negative time.
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t rem = secs - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // The remainder can be as low as -6, and adding 11 makes it positive and shifts day 0 to index
  // 4. Day 19724 gives 5 + 11 = 16, then 2, a Tuesday.
  int wd = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(wd)], d,
                     kMonths[m - 1], y, rem / 3600, rem / 60 % 60, rem % 60);
}

// The weekday must be a known name but is not compared with the date.
std::optional<SysTime> ParseHTTPTime(std::string_view s) {
  int day = 0, mon = 0, year = 0, h = 0, mi = 0, sec = 0;
  {  // Mon, 02 Jan 2006 15:04:05 GMT
    Cursor c{s};
    if (c.oneOf(kDays) && c.lit(", ") && c.num(2, day) && c.lit(" ") && c.month(mon) && c.lit(" ") &&
        c.num(4, year) && c.lit(" ") && clock(c, h, mi, sec) && c.lit(" GMT") && c.s.empty())
      return make(year, mon, day, h, mi, sec);
  }
  {  // Monday, 02-Jan-06 15:04:05 GMT
    Cursor c{s};
    // Two-digit years split at 69: 68 means 2068 and 69 means 1969.
    if (c.oneOf(kLongDays) && c.lit(", ") && c.num(2, day) && c.lit("-") && c.month(mon) && c.lit("-") &&
        c.num(2, year) && c.lit(" ") && clock(c, h, mi, sec) && c.lit(" GMT") && c.s.empty())
      return make(year < 69 ? 2000 + year : 1900 + year, mon, day, h, mi, sec);
  }
  {  // Mon Jan  2 15:04:05 2006
    Cursor c{s};
    if (c.oneOf(kDays) && c.lit(" ") && c.month(mon) && c.lit(" ") && c.num(2, day, true) && c.lit(" ") &&
        clock(c, h, mi, sec) && c.lit(" ") && c.num(4, year) && c.s.empty())
      return make(year, mon, day, h, mi, sec);
  }
  return std::nullopt;
}

}  // namespace vorn::platform::http
