#pragma once
// Values between the SQL layer and the server: parameters into Bind and COPY text, column
// values of DataRows back into SQL-layer values, by format and type OID.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drovik/conn.h"
#include "platform/error/error.h"
#include "platform/sql/value.h"

namespace drovik {

namespace sql = vorn::platform::sql;

// The text of a parameter value for a parameter of type `oid`.
std::string encode(const parameterStatus& ps, const sql::Value& v, std::uint32_t oid);
// COPY text: "\N" for null, escaped text, escaped bytea text, times, numbers and booleans.
void appendEncodedText(const parameterStatus& ps, std::string& buf, const sql::Value& v);
// COPY escapes: backslash, newline, carriage return and tab.
void appendEscapedText(std::string& buf, std::string_view text);

// One column value into `dest` (format 0 text, 1 binary; any other is a protocol violation).
// Text and bytes go into dest's own string, so a reused row keeps its buffers.
void decode(const parameterStatus& ps, std::string_view s, std::uint32_t oid, std::int16_t format, sql::Value& dest);
void textDecode(const parameterStatus& ps, std::string_view s, std::uint32_t oid, sql::Value& dest);
void binaryDecode(const parameterStatus& ps, std::string_view s, std::uint32_t oid, sql::Value& dest);

// bytea text: "\x" and hex from server version 90000 on, else the escape form.
std::string encodeBytea(std::int32_t serverVersion, std::string_view v);
vorn::platform::Result<std::string> parseBytea(std::string_view s);
// Decodes hex text in place; raises the decoder's error.
void decodeHexToBlob(std::string& buf);
vorn::platform::Result<std::string> decodeUUIDBinary(std::string_view s);

// "2006-01-02 15:04:05.999999999Z07:00:00", with " BC" for years 0 and below.
std::string FormatTimestamp(const sql::Time& t);
std::string formatTs(const sql::Time& t);
// A date or timestamp text. `location` is the server's zone name, if known; values keep the
// offset of their text, so it changes nothing.
vorn::platform::Result<sql::Time> ParseTimestamp(const std::optional<std::string>& location, std::string_view s);
// "infinity" and "-infinity" stay bytes; any other text goes to ParseTimestamp (its error raised).
void parseTs(const std::optional<std::string>& location, std::string_view s, sql::Value& dest);
// A time (1083) or timetz (1266) text; 24:00 becomes Hour 24 on 0000-01-01.
sql::Time mustParse(std::string_view layout, std::uint32_t oid, std::string_view s);

// An unnamed zone of a fixed offset, made once per offset.
struct fixedZone {
  std::int32_t offset;
};
const fixedZone& getLocation(std::int32_t offset);

// The type names of the OIDs joined with ","; an unknown OID adds an empty name.
std::string ConvertOidsToString(std::span<const std::uint32_t> oids);

}  // namespace drovik
