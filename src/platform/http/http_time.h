#pragma once
// The date form of HTTP headers ("Mon, 02 Jan 2006 15:04:05 GMT"), always in UTC.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::platform::http {

using SysTime = std::chrono::system_clock::time_point;

// Whole seconds; the fraction is dropped.
std::string FormatHTTPTime(SysTime t);
// Reads the preferred form, the obsolete RFC 850 form ("Monday, 02-Jan-06 15:04:05 GMT") and
// the asctime form ("Mon Jan  2 15:04:05 2006"); nothing for anything else.
std::optional<SysTime> ParseHTTPTime(std::string_view s);

}  // namespace vorn::platform::http
