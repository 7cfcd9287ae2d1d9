#pragma once
// Percent-encoding as URLs carry it (net/url's escaping rules).
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vorn::platform::text {

// "%XX" (upper case) for every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) and the
// ASCII bytes in `keep`; with `spaceAsPlus` a blank becomes "+".
std::string PercentEncode(std::string_view s, std::string_view keep = {}, bool spaceAsPlus = false);
// url.QueryEscape: a query value, blanks as "+".
std::string QueryEscape(std::string_view s);
// url.PathEscape: one path segment.
std::string PathEscape(std::string_view s);

// Decodes every "%XX" (hex of either case) and leaves '+' as it is; nullopt on an escape that
// is cut short or holds a non-hex digit.
std::optional<std::string> PercentDecode(std::string_view s);
// url.QueryUnescape ('+' becomes a blank) and url.PathUnescape; a bad escape fails with
// "invalid URL escape" and the escape quoted.
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace vorn::platform::text
