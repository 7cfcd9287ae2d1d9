#pragma once
// PostgreSQL-family interval values and declarations. An interval value is normalised to
// "+14 mons +3 days +04:05:06.500000": total months, days and a signed time part, so that the
// many ways of writing one interval give one key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/types.h"
#include "transfer/value.h"

namespace vorn::transfer {

// The declaration of an interval type for a target, or nullopt when it is not acceptable: no
// suffix or length unit, at most 6 dimensions, and a precision of one digit 0 to 6 only on
// INTERVAL and the names ending with SECOND.
std::optional<std::string> pgIntervalTypeSQL(const typeParts& parts);

// Key "interval:" + the normalised text; write value the normalised text.
valueResult pgIntervalValue(std::string_view text);

// The time part of an interval text ([+-]h:mm:ss[.ffffff], hours up to ten digits) in
// microseconds, or nullopt when it is malformed or beyond the signed 64-bit range.
std::optional<int64_t> intervalClockMicros(std::string_view clock);

}  // namespace vorn::transfer
