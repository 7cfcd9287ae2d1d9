#pragma once
// The values that cross the SQL layer: arguments to statements and the column values of result
// rows. Every driver delivers exactly these kinds; text and bytes stay distinct.
//
// What a driver delivers for a column:
//   Null      SQL NULL
//   Int64     signed integers of every width
//   Uint64    unsigned integers (MySQL protocol only)
//   Float     single-precision floats, parsed at 32 bits (never widened on the way)
//   Double    double-precision floats; NaN and the infinities included
//   Bool      booleans
//   Bytes     byte strings of binary types (bytea, BLOB, ...) and, for the MySQL protocol, the
//             types it delivers as raw bytes (DECIMAL, BIT, JSON, spatial)
//   Text      character data exactly as the server sent it: a driver does not check or repair
//             its encoding, so a reader that needs valid UTF-8 must check it
//   Time      a date/time value the driver parsed (see Time); a driver that cannot parse a
//             server's time text (for example "infinity") delivers that text as Text instead
// DriverArg is an argument only: a driver-specific value that one driver understands and
// every other driver refuses (for example the openGauss client's binary parameter).
#include <compare>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn::platform::sql {

// A byte string; a distinct type so it never passes for text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A date/time value as broken-down fields, as the server wrote them (no conversion to another
// zone). A DATE has a zero time of day; a TIME / TIME WITH TIME ZONE has the date 0000-01-01.
// `Year` is astronomical: 1 BC is 0, 2 BC is -1.
struct Time {
  std::int64_t Year = 0;
  std::int32_t Month = 1;   // 1..12
  std::int32_t Day = 1;     // 1..31
  std::int32_t Hour = 0;    // 0..24 (PostgreSQL allows 24:00:00)
  std::int32_t Minute = 0;  // 0..59
  std::int32_t Second = 0;  // 0..60
  std::int32_t Nanosecond = 0;
  // The zone the value carries, as seconds east of UTC. Without a zone (DATE, TIME, TIMESTAMP)
  // HasZone is false and Offset is 0: the fields are then read as a UTC wall clock.
  std::int32_t Offset = 0;
  bool HasZone = false;

  bool operator==(const Time&) const = default;

  // Days since 1970-01-01 of the date fields (proleptic Gregorian calendar).
  std::int64_t DaysSinceEpoch() const;
  // Nanoseconds since the Unix epoch of the instant (the offset subtracted); saturates at the
  // range of int64.
  std::int64_t UnixNanos() const;
};

// A driver-specific argument. A driver recognises its own arguments by `Tag()` (a constant
// address owned by the type) and refuses every other; `TypeName()` names it in messages.
class DriverArg {
 public:
  virtual ~DriverArg() = default;
  virtual const void* Tag() const = 0;
  virtual std::string_view TypeName() const = 0;
};
using DriverArgPtr = std::shared_ptr<const DriverArg>;

// The openGauss client's binary parameter: bytes passed to the server in binary format,
// unchanged, while every other argument goes as text. Other drivers refuse it.
class BinaryParameter final : public DriverArg {
 public:
  explicit BinaryParameter(std::string bytes) : bytes_(std::move(bytes)) {}
  static const void* tag();
  const void* Tag() const override { return tag(); }
  std::string_view TypeName() const override { return "BinaryParameter"; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

struct Null {
  bool operator==(const Null&) const = default;
};

class Value {
 public:
  // The order of the kinds is the order of the alternatives in Storage.
  enum class Kind { Null, Int64, Uint64, Float, Double, Bool, Bytes, Text, Time, DriverArg };
  using Storage =
      std::variant<sql::Null, std::int64_t, std::uint64_t, float, double, bool, sql::Bytes, std::string, sql::Time,
                   DriverArgPtr>;

  Value() = default;
  Value(sql::Null) {}
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(float f) : v_(f) {}
  Value(double d) : v_(d) {}
  Value(sql::Bytes b) : v_(std::move(b)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(sql::Time t) : v_(t) {}
  Value(DriverArgPtr a) : v_(std::move(a)) {}

  static Value FromBytes(std::string data) { return Value(sql::Bytes{std::move(data)}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return v_.index() == 0; }

  // Accessors; each requires the matching kind.
  std::int64_t int64() const { return std::get<std::int64_t>(v_); }
  std::uint64_t uint64() const { return std::get<std::uint64_t>(v_); }
  float float32() const { return std::get<float>(v_); }
  double float64() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  const std::string& bytes() const { return std::get<sql::Bytes>(v_).data; }
  const std::string& text() const { return std::get<std::string>(v_); }
  const sql::Time& time() const { return std::get<sql::Time>(v_); }
  const DriverArgPtr& driverArg() const { return std::get<DriverArgPtr>(v_); }

  // For drivers that fill values in place: the string of a Text or Bytes value, so a reused
  // row keeps its buffers.
  std::string& setText();
  std::string& setBytes();

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  Storage v_;
};

// The name of a kind, for messages ("int64", "text", ...).
std::string_view KindName(Value::Kind k);

// A debugging text of a value (kind and content); not a wire or JSON form.
std::string DebugString(const Value& v);
std::ostream& operator<<(std::ostream& os, const Value& v);  // writes DebugString

}  // namespace vorn::platform::sql
