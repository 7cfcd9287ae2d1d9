#pragma once
// Wire values: each value a driver delivers for a row becomes one JSON-safe value that survives
// JSON, snapshot files and version packages unchanged and can later be written to another
// engine exactly. The transfer engine parses these forms, so they are fixed:
//
//   SQL NULL                          null
//   boolean                           true / false
//   integer, |i| < 2^53               JSON number; from 2^53 on its decimal text
//   finite float or double            JSON number (single precision widened to double)
//   non-finite float                  "+Inf", "-Inf", "NaN"
//   text                              the text, which must be valid UTF-8
//   bytes of a binary type            standard padded base64
//   bytes of another type             the text when valid UTF-8 (BIT: base64 when not, or with NUL)
//   time value                        by type: DATE "2006-01-02", TIME "15:04:05.999999999",
//                                     TIMETZ the same and "Z" / "+07:00", DATETIME / TIMESTAMP
//                                     "2006-01-02 15:04:05.999999999", anything else RFC 3339
//
// and the engine conversions below.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/value.h"
#include "platform/sql/value.h"

namespace vorn::database {

// What the wire conversion decides from a column's database type name, once per column.
struct wireType {
  enum class Bytes : std::uint8_t { Text, Binary, Bit };
  enum class Time : std::uint8_t { Date, Clock, ClockZone, DateTime, RFC3339 };
  Bytes bytes = Bytes::Text;
  Time time = Time::RFC3339;
};
// The type name is upper-cased and a leading "UNSIGNED " removed.
wireType wireTypeOf(std::string_view databaseTypeName);

// The row value of one delivered value.
platform::Result<platform::json::Value> wireValue(std::string_view databaseTypeName, const platform::sql::Value& v);
platform::Result<platform::json::Value> wireValue(const wireType& type, const platform::sql::Value& v);

// A time value in the layout of `form` (see the table above).
std::string wireTime(const platform::sql::Time& t, wireType::Time form);

// OceanBase TIMESTAMP: the server's "YYYY-MM-DD hh:mm:ss[.fraction]" text, which is UTC, as
// RFC 3339 with "Z"; a text that does not parse stays as it is.
platform::Result<platform::json::Value> oceanTimestamp(const platform::sql::Value& v);
// OceanBase BIT: an integer as "bit-value:" and its binary digits, bytes as "b64:" and base64.
platform::Result<platform::json::Value> oceanBit(const platform::sql::Value& v);
// OceanBase spatial value: the server's binary form as base64.
platform::Result<platform::json::Value> oceanSpatial(const platform::sql::Value& v);
// openGauss dense vector delivered as the hex of its binary send form: "[c1,c2,...]", each
// coefficient the shortest text that reads back as the same (widened) double.
platform::Result<platform::json::Value> openGaussVectorWire(const platform::sql::Value& v);

// True when `s` is valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool validWireText(std::string_view s) noexcept;

}  // namespace vorn::database
