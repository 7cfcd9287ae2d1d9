/*
 * Does the calendar arithmetic behind Time, gives Value its in-place string access and turns kinds
 * and values into message text. UnixNanos starts from DaysSinceEpoch, which passes the date fields
 * to daysFromCivil, and no field is range-checked on the way. DebugString switches on kind()
 * before it calls an accessor, because the accessors use std::get and throw on a mismatched kind.
 */
#include "platform/sql/value.h"

#include <fmt/format.h>

#include <limits>
#include <ostream>

namespace vorn::platform::sql {

// The address of the local static is the identity, and its value is never read. All
// BinaryParameter objects share it, so comparing pointers is enough to recognise the type.
const void* BinaryParameter::tag() {
  static const char t = 0;
  return &t;
}

namespace {
// Days from 1970-01-01 to the given proleptic Gregorian date (H. Hinnant's algorithm), for any
// 64-bit year that keeps the result in range.
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // January and February count as months of the previous year, which puts the leap day at the end
  // of the counted year.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: y = -1 gives era -1 and yoe
  // 399, so yoe stays within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days since 1 March: 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5 = 306.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 has era 4 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}
}  // namespace

std::int64_t Time::DaysSinceEpoch() const { return daysFromCivil(Year, Month, Day); }

std::int64_t Time::UnixNanos() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kNanosPerDay = 86'400'000'000'000LL;
  const std::int64_t days = DaysSinceEpoch();
  // |days| beyond ~106,751 overflows int64 nanoseconds.
  if (days > 106'750) return kMax;
  // Both limits are tested before the multiplication below, which would otherwise overflow. They
  // leave almost two days of room for the time of day and the offset.
  if (days < -106'750) return kMin;
  std::int64_t secs = std::int64_t(Hour) * 3600 + std::int64_t(Minute) * 60 + Second - Offset;
  return days * kNanosPerDay + secs * 1'000'000'000LL + Nanosecond;
}

// A value that is already Text keeps its old content, so the caller must overwrite it. Any other
// kind is replaced by an empty string, which ends references into the old value.
std::string& Value::setText() {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  return v_.emplace<std::string>();
}

std::string& Value::setBytes() {
  if (auto* b = std::get_if<sql::Bytes>(&v_)) return b->data;
  return v_.emplace<sql::Bytes>().data;
}

std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Int64: return "int64";
    case Value::Kind::Uint64: return "uint64";
    case Value::Kind::Float: return "float32";
    case Value::Kind::Double: return "float64";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Bytes: return "bytes";
    case Value::Kind::Text: return "text";
    case Value::Kind::Time: return "time";
    case Value::Kind::DriverArg: return "driver argument";
  }
  return "unknown";
}

std::string DebugString(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Int64: return fmt::format("int64({})", v.int64());
    case Value::Kind::Uint64: return fmt::format("uint64({})", v.uint64());
    case Value::Kind::Float: return fmt::format("float32({})", v.float32());
    case Value::Kind::Double: return fmt::format("float64({})", v.float64());
    case Value::Kind::Bool: return v.boolean() ? "bool(true)" : "bool(false)";
    case Value::Kind::Bytes: {
      std::string out = "bytes(";
      // Reading the bytes as unsigned keeps 0xff as "ff" instead of a negative number.
      for (unsigned char c : v.bytes()) out += fmt::format("{:02x}", c);
      return out + ")";
    }
    case Value::Kind::Text: return fmt::format("text({:?})", v.text());
    case Value::Kind::Time: {
      const Time& t = v.time();
      std::string s = fmt::format("time({:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}", t.Year, t.Month, t.Day, t.Hour,
                                  t.Minute, t.Second, t.Nanosecond);
      // A value with an explicit UTC zone shows "+0s", which tells it apart from one without a
      // zone.
      if (t.HasZone) s += fmt::format(" {:+}s", t.Offset);
      return s + ")";
    }
    case Value::Kind::DriverArg:
      return fmt::format("driverArg({})", v.driverArg() ? v.driverArg()->TypeName() : "nil");
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << DebugString(v); }

}  // namespace vorn::platform::sql
