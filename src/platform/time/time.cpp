/*
 * Converts between calendar dates, RFC 3339 text and instants kept as seconds plus nanoseconds.
 * Parsing checks the text field by field, then passes through Time::Date, DaysFromCivil and
 * Time::Unix; formatting goes back through CivilFromDays. The factories end in Time::Unix, which
 * keeps nsec_ within 0..999999999, and the other methods rely on that. Days and clock fields are
 * split with flooring division, so instants before 1970 need no case of their own.
 */
#include "platform/time/time.h"

#include <limits>

#include "platform/text/format.h"

namespace vorn::platform::time {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// C++ division rounds toward zero; this steps down once when the signs differ and a remainder is
// left, so -1 / 86400 gives -1 and not 0. b must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// For a positive b the result lies in 0..b-1: floorMod(-1, 86400) is 86399.
std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

// (a * b) mod m for a, b < m, in 64 bits: doubling and adding, each step reduced.
std::uint64_t mulMod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
  std::uint64_t r = 0;
  while (b) {
    // r and a both stay below m, and comparing with m - a first keeps the sum from wrapping. For 3
    // * 5 mod 7, r goes 0, 3, 1 while a goes 3, 6, 5.
    if (b & 1) r = r >= m - a ? r - (m - a) : r + a;
    b >>= 1;
    a = a >= m - a ? a - (m - a) : a + a;
  }
  return r;
}

// Digits come out lowest first and are read back in reverse. v must not be negative; width is a
// minimum, so 10000 at width 4 keeps all five digits.
void appendDigits(std::string& out, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

void appendRFC3339(std::string& out, Time t, bool nanos) {
  CivilDate d = t.Civil();
  // Go writes years outside 0..9999 with a sign or more digits rather than refusing them.
  if (d.Year < 0) {
    // The sign is written apart because appendDigits takes no negative value; year -1 becomes
    // "-0001".
    out += '-';
    appendDigits(out, -d.Year, 4);
  } else {
    appendDigits(out, d.Year, 4);
  }
  out += '-';
  appendDigits(out, d.Month, 2);
  out += '-';
  appendDigits(out, d.Day, 2);
  out += 'T';
  appendDigits(out, t.Hour(), 2);
  out += ':';
  appendDigits(out, t.Minute(), 2);
  out += ':';
  appendDigits(out, t.Second(), 2);
  if (nanos && t.Nanosecond() != 0) {
    // The padding keeps leading zeros: 1000 ns is "000001000", cut to "000001". The check for
    // non-zero above guarantees that a digit remains after the point.
    std::string frac;
    appendDigits(frac, t.Nanosecond(), 9);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'Z';
}

// Only quoted in error texts; the parser works from its own position tables.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// rest is the text from the point of failure on, and elem the piece of the layout expected there.
Error parseError(std::string_view value, std::string_view rest, std::string_view elem) {
  return Error(Sprintf("parsing time %q as %q: cannot parse %q as %q", value, kLayout, rest, elem),
               ErrorKind::Invalid);
}

Error rangeError(std::string_view value, std::string_view what) {
  return Error(Sprintf("parsing time %q: %s out of range", value, what), ErrorKind::Invalid);
}

// The length check comes first, so a text that is too short is refused without reading past its
// end.
bool digitsAt(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Checks nothing itself: digitsAt must have accepted the same span. Spans here are at most four
// digits, so an int holds them.
int numberAt(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // Howard Hinnant's algorithm over 400-year eras, with March as the first month.
  std::int64_t y = month <= 2 ? year - 1 : year;
  // An era is 400 years, after which the calendar repeats; flooring keeps yoe non-negative for
  // years before 0.
  std::int64_t era = floorDiv(y, 400);
  std::int64_t yoe = y - era * 400;                                   // [0, 399]
  std::int64_t mp = (month + 9) % 12;                                 // March = 0
  // With March first, the leap day falls at the year's end and the days before a month follow one
  // formula: April (mp 1) gives 155 / 5 = 31, May (mp 2) gives 308 / 5 = 61.
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;                    // [0, 365]
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  // 719468 is the distance from 0000-03-01 to 1970-01-01. For 1970-01-01 era is 4 and doe 135080,
  // and 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(std::int64_t days) {
  std::int64_t z = days + 719468;
  std::int64_t era = floorDiv(z, 146097);
  std::int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. On the last day of an era, doe 146096 becomes
  // 145999 and gives year 399; plain division would give 400.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of DaysFromCivil: doy 31 gives 157 / 153 = 1, which is April, and
  // the next line makes it day 1.
  std::int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d};
}

bool IsLeapYear(std::int64_t year) {
  return floorMod(year, 4) == 0 && (floorMod(year, 100) != 0 || floorMod(year, 400) == 0);
}

int DaysIn(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Guards the table index, and the 0 makes ValidDate refuse every day of such a month.
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool ValidDate(std::int64_t year, int month, int day) {
  return day >= 1 && day <= DaysIn(year, month);
}

Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  // Each instant must have a single form, because comparison goes member by member. (0, -1)
  // becomes second -1 with 999999999 ns.
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    sec += floorDiv(nsec, kNanosPerSecond);
    nsec = floorMod(nsec, kNanosPerSecond);
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t;
}

Time Time::UnixMilli(std::int64_t msec) {
  return Unix(floorDiv(msec, 1000), floorMod(msec, 1000) * 1'000'000);
}

Time Time::Date(std::int64_t year, int month, int day, int hour, int min, int sec, std::int64_t nsec) {
  // Carry months into years first, then let the day count and the seconds absorb the rest.
  std::int64_t m = static_cast<std::int64_t>(month) - 1;
  // Month 13 gives m = 12, so one year is carried and January remains; month 0 gives m = -1, which
  // is December of the year before.
  year += floorDiv(m, 12);
  m = floorMod(m, 12) + 1;
  // Counting from the first of the month lets day 0 or 32 run into the neighbouring month.
  std::int64_t days = DaysFromCivil(year, static_cast<int>(m), 1) + (static_cast<std::int64_t>(day) - 1);
  std::int64_t secs = days * kSecondsPerDay + static_cast<std::int64_t>(hour) * 3600 +
                      static_cast<std::int64_t>(min) * 60 + sec;
  return Unix(secs, nsec);
}

Time Time::FromSystem(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return Unix(floorDiv(ns, kNanosPerSecond), floorMod(ns, kNanosPerSecond));
}

// Outside the representable range these wrap, as Go's do, rather than being undefined.
std::int64_t Time::UnixMilli() const {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(sec_) * 1000u +
                                   static_cast<std::uint64_t>(nsec_ / 1'000'000));
}
std::int64_t Time::UnixNano() const {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(sec_) * 1'000'000'000u +
                                   static_cast<std::uint64_t>(nsec_));
}

// Second -1 lies in day -1, so the date is 1969-12-31 and Hour, Minute and Second read 23:59:59.
CivilDate Time::Civil() const { return CivilFromDays(floorDiv(sec_, kSecondsPerDay)); }
int Time::Hour() const { return static_cast<int>(floorMod(sec_, kSecondsPerDay) / 3600); }
int Time::Minute() const { return static_cast<int>(floorMod(sec_, 3600) / 60); }
int Time::Second() const { return static_cast<int>(floorMod(sec_, 60)); }

Weekday Time::WeekdayOf() const {
  // 1970-01-01 was a Thursday.
  return static_cast<Weekday>(floorMod(floorDiv(sec_, kSecondsPerDay) + 4, 7));
}

int Time::YearDay() const {
  std::int64_t days = floorDiv(sec_, kSecondsPerDay);
  return static_cast<int>(days - DaysFromCivil(CivilFromDays(days).Year, 1, 1)) + 1;
}

Time Time::Add(Duration d) const {
  // The quotient and remainder both take the sign of d; the nanosecond sum may leave 0..999999999
  // by one second, which Unix carries.
  std::int64_t ns = d.count();
  return Unix(sec_ + ns / kNanosPerSecond, nsec_ + ns % kNanosPerSecond);
}

Duration Time::Sub(Time u) const {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  std::int64_t s = sec_ - u.sec_;
  std::int64_t n = nsec_ - u.nsec_;
  // Both parts of one sign, so that an overflow of either is an overflow of the whole.
  if (s > 0 && n < 0) {
    // Borrowing keeps results near the limit: 9223372037 s less 145224194 ns becomes 9223372036 s
    // and 854775806 ns, which fits, whereas 9223372037 s in nanoseconds would not.
    --s;
    n += kNanosPerSecond;
  } else if (s < 0 && n > 0) {
    ++s;
    n -= kNanosPerSecond;
  }
  std::int64_t ns;
  if (__builtin_mul_overflow(s, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, n, &ns))
    return Duration(s < 0 || (s == 0 && n < 0) ? lo : hi);
  return Duration(ns);
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // The remainder of the nanoseconds since the zero time, which exceed 64 bits: taken by parts.
  const auto step = static_cast<std::uint64_t>(d.count());
  // Reducing the seconds by the step first leaves the final remainder unchanged and gives mulMod
  // the operand below m that it needs.
  std::uint64_t secs = static_cast<std::uint64_t>(floorMod(sec_ - kZeroSec, d.count()));
  std::uint64_t rem = mulMod(secs, static_cast<std::uint64_t>(kNanosPerSecond) % step, step);
  rem = (rem + static_cast<std::uint64_t>(nsec_) % step) % step;
  const auto back = static_cast<std::int64_t>(rem);
  // back may hold more nanoseconds than nsec_ does; Unix then borrows from the seconds.
  return Unix(sec_ - back / kNanosPerSecond, nsec_ - back % kNanosPerSecond);
}

Time Now() { return Time::FromSystem(std::chrono::system_clock::now()); }

std::string FormatRFC3339(Time t) {
  std::string out;
  out.reserve(20);
  appendRFC3339(out, t, false);
  return out;
}

std::string FormatRFC3339Nano(Time t) {
  std::string out;
  out.reserve(30);
  appendRFC3339(out, t, true);
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  // Element by element, so that a refusal names the part that is wrong.
  struct Field {
    size_t pos, len;
    const char* elem;
    const char* name;
    int lo, hi;
  };
  static constexpr Field kFields[] = {
      {0, 4, "2006", "year", 0, 9999}, {5, 2, "01", "month", 1, 12}, {8, 2, "02", "day", 1, 31},
      {11, 2, "15", "hour", 0, 23},    {14, 2, "04", "minute", 0, 59}, {17, 2, "05", "second", 0, 59},
  };
  static constexpr struct {
    size_t pos;
    char c;
    const char* elem;
  } kSeparators[] = {{4, '-', "-"}, {7, '-', "-"}, {10, 'T', "T"}, {13, ':', ":"}, {16, ':', ":"}};
  int v[6];
  // The separator before a field is checked first, then its digits, then its range, so the
  // leftmost fault is reported.
  for (int i = 0; i < 6; ++i) {
    const Field& f = kFields[i];
    if (i > 0) {
      const auto& sep = kSeparators[i - 1];
      if (sep.pos >= s.size() || s[sep.pos] != sep.c) return Fail(parseError(s, s.substr(std::min(sep.pos, s.size())), sep.elem));
    }
    if (!digitsAt(s, f.pos, f.len)) return Fail(parseError(s, s.substr(std::min(f.pos, s.size())), f.elem));
    v[i] = numberAt(s, f.pos, f.len);
    if (v[i] < f.lo || v[i] > f.hi) return Fail(rangeError(s, f.name));
  }
  // The table admits day 31 in any month; this refuses 2001-02-29 and 2006-04-31.
  if (!ValidDate(v[0], v[1], v[2])) return Fail(rangeError(s, "day"));

  size_t pos = 19;
  std::int64_t nsec = 0;
  // A point without a digit after it is not consumed, so ".Z" is refused as a bad zone below.
  if (pos + 1 < s.size() && s[pos] == '.' && digitsAt(s, pos + 1, 1)) {
    size_t n = pos + 1;
    int used = 0;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      if (used < 9) {  // digits past nanoseconds are dropped, as Go does
        nsec = nsec * 10 + (s[n] - '0');
        ++used;
      }
    }
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (; used < 9; ++used) nsec *= 10;
    pos = n;
  }

  // The zone is all that is left, so trailing characters are refused too.
  std::string_view zone = s.substr(pos);
  Time t = Time::Date(v[0], v[1], v[2], v[3], v[4], v[5], nsec);
  if (zone == "Z") return t;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
      !digitsAt(zone, 1, 2) || !digitsAt(zone, 4, 2))
    return Fail(parseError(s, zone, "Z07:00"));
  int hr = numberAt(zone, 1, 2), mm = numberAt(zone, 4, 2);
  if (hr > 23) return Fail(rangeError(s, "time zone offset hour"));
  if (mm > 59) return Fail(rangeError(s, "time zone offset minute"));
  std::int64_t offset = (hr * 60 + mm) * 60;
  if (zone[0] == '-') offset = -offset;
  // t holds the local clock reading as if it were UTC; taking off +07:00, or 25200 s, turns
  // 15:04:05 into 08:04:05.
  return Time::Unix(t.Unix() - offset, t.Nanosecond());
}

}  // namespace vorn::platform::time
