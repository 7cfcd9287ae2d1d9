// Typed reading of column values for Rows::Scan.
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/sql/db.h"
#include "platform/text/format.h"

namespace vorn::platform::sql {

namespace {

// dest is the type name shown in the message, not the destination itself, which stays untouched.
Status nullInto(std::string_view dest) {
  return Fail(text::Sprintf("converting NULL to %s is unsupported", dest));
}

Status cannot(const Value& v, std::string_view dest) {
  return Fail(text::Sprintf("unsupported Scan, storing driver value of kind %s into type %s", KindName(v.kind()), dest));
}

// Parses base-10 text that must be a number from its first character to its last. dest is written
// only on success, so a failed scan keeps the old value.
template <class I>
Status parseInt(std::string_view s, I& dest, std::string_view dest_name) {
  I out{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size())
    return Fail(text::Sprintf("converting driver value %q to a %s: invalid syntax", s, dest_name));
  dest = out;
  return {};
}

// An integer value into I, refusing what does not fit.
template <class I>
Status intInto(const Value& v, I& dest, std::string_view name) {
  switch (v.kind()) {
    case Value::Kind::Null: return nullInto(name);
    case Value::Kind::Int64: {
      std::int64_t x = v.int64();
      // The branches are split at compile time because comparing a negative x with unsigned limits
      // would convert it to a huge positive number.
      if constexpr (std::is_signed_v<I>) {
        if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max())
          return Fail(text::Sprintf("converting driver value %d to a %s: value out of range", x, name));
      } else {
        // The sign is the only check needed: the unsigned type used here is uint64, which holds
        // every non-negative int64.
        if (x < 0) return Fail(text::Sprintf("converting driver value %d to a %s: value out of range", x, name));
      }
      dest = static_cast<I>(x);
      return {};
    }
    case Value::Kind::Uint64: {
      std::uint64_t x = v.uint64();
      // The limit is cast so that both sides are unsigned. For int64 this refuses values from 2^63
      // up; for uint64 it refuses nothing.
      if (x > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return Fail(text::Sprintf("converting driver value %d to a %s: value out of range", x, name));
      dest = static_cast<I>(x);
      return {};
    }
    case Value::Kind::Text: return parseInt(v.text(), dest, name);
    case Value::Kind::Bytes: return parseInt(v.bytes(), dest, name);
    // Floating-point values end here, even whole ones such as 3.0, so no fraction is dropped
    // silently. Bool and Time are refused as well.
    default: return cannot(v, name);
  }
}

}  // namespace

// Accepts every kind, NULL included, so a caller can look at the kind itself.
Status scanInto(const Value& v, Value& dest) {
  dest = v;
  return {};
}

Status scanInto(const Value& v, std::string& dest) {
  switch (v.kind()) {
    case Value::Kind::Null: return nullInto("string");
    case Value::Kind::Text: dest = v.text(); return {};
    case Value::Kind::Bytes: dest = v.bytes(); return {};
    case Value::Kind::Int64: dest = std::to_string(v.int64()); return {};
    case Value::Kind::Uint64: dest = std::to_string(v.uint64()); return {};
    case Value::Kind::Bool: dest = v.boolean() ? "true" : "false"; return {};
    case Value::Kind::Float: dest = text::Sprintf("%v", v.float32()); return {};
    case Value::Kind::Double: dest = text::Sprintf("%v", v.float64()); return {};
    // A Time ends here: it is not formatted as text.
    default: return cannot(v, "string");
  }
}

Status scanInto(const Value& v, std::int64_t& dest) { return intInto(v, dest, "int64"); }
Status scanInto(const Value& v, int& dest) { return intInto(v, dest, "int"); }
Status scanInto(const Value& v, std::uint64_t& dest) { return intInto(v, dest, "uint64"); }

Status scanInto(const Value& v, double& dest) {
  switch (v.kind()) {
    case Value::Kind::Null: return nullInto("float64");
    case Value::Kind::Double: dest = v.float64(); return {};
    case Value::Kind::Float: dest = v.float32(); return {};
    case Value::Kind::Int64: dest = static_cast<double>(v.int64()); return {};
    case Value::Kind::Uint64: dest = static_cast<double>(v.uint64()); return {};
    // Text is refused, although the integer destinations do parse it.
    default: return cannot(v, "float64");
  }
}

Status scanInto(const Value& v, float& dest) {
  switch (v.kind()) {
    case Value::Kind::Null: return nullInto("float32");
    case Value::Kind::Float: dest = v.float32(); return {};
    // A Double is refused too, since narrowing it could lose digits; integers are not converted
    // either.
    default: return cannot(v, "float32");
  }
}

Status scanInto(const Value& v, bool& dest) {
  switch (v.kind()) {
    case Value::Kind::Null: return nullInto("bool");
    case Value::Kind::Bool: dest = v.boolean(); return {};
    case Value::Kind::Int64:
      // Only 0 and 1 count as truth values; 2 is an error, not true.
      if (v.int64() == 0 || v.int64() == 1) {
        dest = v.int64() == 1;
        return {};
      }
      return Fail(text::Sprintf("sql/driver: couldn't convert %d into type bool", v.int64()));
    // Text such as "t" and unsigned integers end here, even an unsigned 0 or 1.
    default: return cannot(v, "bool");
  }
}

Status scanInto(const Value& v, Bytes& dest) {
  switch (v.kind()) {
    case Value::Kind::Null: return nullInto("bytes");
    case Value::Kind::Bytes: dest.data = v.bytes(); return {};
    // The characters are taken as they are, with no decoding of hex or other escapes.
    case Value::Kind::Text: dest.data = v.text(); return {};
    default: return cannot(v, "bytes");
  }
}

Status scanInto(const Value& v, Time& dest) {
  switch (v.kind()) {
    case Value::Kind::Null: return nullInto("time");
    case Value::Kind::Time: dest = v.time(); return {};
    // Text holding a date is not parsed; the driver must deliver a Time.
    default: return cannot(v, "time");
  }
}

}  // namespace vorn::platform::sql
