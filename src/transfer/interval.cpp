/*
 * Checks interval declarations and turns interval texts into one normal form that serves as both
 * key and write value. A text is split into number and unit pairs with an optional clock at the
 * end; years and months are summed into months, while days and the clock stay separate. Days are
 * never carried into months nor hours into days, so "24:00:00" and "1 day" give different keys.
 * Malformed or out-of-range input yields nullopt or a result whose ok is not set.
 */
#include "transfer/interval.h"

#include <charconv>
#include <limits>

#include "platform/text/unicode.h"
#include "transfer/helpers.h"

namespace vorn::transfer {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// to_chars writes the minus itself, so only the plus is added, also for zero. It writes no
// terminator, which is why r.ptr marks the end.
void appendSigned(std::string& out, int64_t v) {
  if (v >= 0) out += '+';
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::optional<std::string> pgIntervalTypeSQL(const typeParts& parts) {
  if (!parts.suffix.empty() || !parts.lengthUnit.empty() || parts.dimensions > 6)
    return std::nullopt;
  if (!parts.parameters.empty()) {
    const std::string& p = parts.parameters;
    if (p.size() != 1 || p[0] < '0' || p[0] > '6') return std::nullopt;
    // The name is compared in upper case only: INTERVAL DAY TO SECOND may carry a precision,
    // INTERVAL DAY may not.
    if (parts.name != "INTERVAL" && !parts.name.ends_with("SECOND")) return std::nullopt;
  }
  return formatTypeParts(parts);
}

std::optional<int64_t> intervalClockMicros(std::string_view s) {
  // ^([+-]?)([0-9]{1,10}):([0-5][0-9]):([0-5][0-9])(?:\.([0-9]{1,6}))?$
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Reading stops after an eleventh digit, enough to tell that there are too many while hours
  // still fits.
  size_t a = i;
  uint64_t hours = 0;
  while (i < s.size() && isDigit(s[i]) && i - a < 11) hours = hours * 10 + (s[i++] - '0');
  if (i == a || i - a > 10) return std::nullopt;
  auto pair = [&](uint64_t& out) {
    if (i + 3 > s.size() || s[i] != ':' || s[i + 1] < '0' || s[i + 1] > '5' || !isDigit(s[i + 2]))
      return false;
    out = static_cast<uint64_t>((s[i + 1] - '0') * 10 + (s[i + 2] - '0'));
    i += 3;
    return true;
  };
  uint64_t minutes = 0, seconds = 0, micros = 0;
  if (!pair(minutes) || !pair(seconds)) return std::nullopt;
  if (i < s.size()) {
    if (s[i] != '.') return std::nullopt;
    std::string_view frac = s.substr(i + 1);
    if (frac.empty() || frac.size() > 6) return std::nullopt;
    // Missing digits count as zeros on the right, so ".5" becomes 500000 microseconds.
    for (size_t k = 0; k < 6; ++k) {
      char c = k < frac.size() ? frac[k] : '0';
      if (!isDigit(c)) return std::nullopt;
      micros = micros * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  // 2562047788 is the last hour count that can fit in the signed range. Refusing larger ones
  // before multiplying keeps the product from wrapping around in 64 bits and passing the limit
  // check below.
  if (hours >= 2562047789ULL) return std::nullopt;
  uint64_t total = hours * 3600000000ULL + minutes * 60000000ULL + seconds * 1000000ULL + micros;
  uint64_t limit = neg ? (uint64_t{1} << 63) : static_cast<uint64_t>(INT64_MAX);
  if (total > limit) return std::nullopt;
  // Negating while unsigned lets the magnitude 2^63 become INT64_MIN without signed overflow.
  return neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
}

valueResult pgIntervalValue(std::string_view text) {
  valueResult r;
  std::vector<std::string_view> fields = platform::text::Fields(text);
  // Seven fields are the most possible: three pairs and a clock.
  if (fields.empty() || fields.size() > 7) return r;
  int64_t months = 0, days = 0, clock = 0;
  bool sawYears = false, sawMonths = false, sawDays = false;
  for (size_t i = 0; i < fields.size(); i += 2) {
    // A field without a partner can only be the last one, so a clock placed earlier is read as a
    // number and refused.
    if (i + 1 == fields.size()) {
      std::optional<int64_t> micros = intervalClockMicros(fields[i]);
      if (!micros) return r;
      clock = *micros;
      break;
    }
    std::optional<int64_t> n = parseSignedDecimal(fields[i], std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max());
    if (!n) return r;
    std::string_view unit = fields[i + 1];
    if (unit == "year" || unit == "years") {
      // A flag, not the value, detects repeats, so "0 years 1 year" is refused too.
      if (sawYears) return r;
      sawYears = true;
      months += *n * 12;
    } else if (unit == "mon" || unit == "mons" || unit == "month" || unit == "months") {
      if (sawMonths) return r;
      sawMonths = true;
      months += *n;
    } else if (unit == "day" || unit == "days") {
      if (sawDays) return r;
      sawDays = true;
      days = *n;
    } else {
      return r;
    }
  }
  // Only the sum must fit 32 bits: "178956971 years" is 2147483652 months and fails, but adding
  // "-5 mons" brings it to 2147483647.
  if (months < std::numeric_limits<int32_t>::min() || months > std::numeric_limits<int32_t>::max())
    return r;
  uint64_t magnitude = clock < 0 ? 0 - static_cast<uint64_t>(clock) : static_cast<uint64_t>(clock);
  std::string normal;
  normal.reserve(48);
  appendSigned(normal, months);
  normal += " mons ";
  appendSigned(normal, days);
  normal += " days ";
  normal += clock < 0 ? '-' : '+';
  // For 14706500000 microseconds these steps give 04, 05, 06 and 500000. The width is a minimum,
  // so 100 hours keep three digits.
  appendPadded(normal, magnitude / 3600000000ULL, 2);
  normal += ':';
  appendPadded(normal, magnitude / 60000000ULL % 60, 2);
  normal += ':';
  appendPadded(normal, magnitude / 1000000ULL % 60, 2);
  normal += '.';
  appendPadded(normal, magnitude % 1000000ULL, 6);
  // The key must be built before normal is moved from.
  r.key = "interval:" + normal;
  r.write = std::move(normal);
  r.ok = true;
  return r;
}

}  // namespace vorn::transfer
