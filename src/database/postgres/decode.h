#pragma once
// Reading PostgreSQL's text output forms into values (DateStyle ISO).
#include <string_view>

#include "platform/sql/value.h"

namespace vorn::database::postgres {

// How a column's values are read, chosen once per column from its type OID.
enum class Decoder { Text, Int, Float4, Float8, Bool, Bytea, Date, Time, TimeTZ, Timestamp, TimestampTZ };
Decoder DecoderFor(unsigned oid);

// Reads `s` into `out`. False when the text is not in the expected form; `out` is then left
// for the caller to fill (as Text).
bool DecodeText(Decoder d, std::string_view s, platform::sql::Value& out);

// The time forms: "2024-01-02", "03:04:05.5", "03:04:05+05:30", "2024-01-02 03:04:05.123456",
// "2024-01-02 03:04:05+00", each date optionally followed by " BC".
bool ParseTime(Decoder d, std::string_view s, platform::sql::Time& out);

// bytea output in hex ("\x0102") or escape form.
bool DecodeBytea(std::string_view s, std::string& out);

}  // namespace vorn::database::postgres
