#pragma once
// MIME media types with parameters, as "Content-Type" and "Content-Disposition" carry them.
#include <map>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vorn::platform::http {

using MediaParams = std::map<std::string, std::string>;

// "attachment; filename=\"a b.vorn\"": the type and parameter names lower-cased, parameters in
// name order; a value that is not a token is quoted with backslash escapes (RFC 2045), and a
// value with bytes outside printable ASCII is written as name*=utf-8''%XX... (RFC 2231). An
// invalid type or parameter name gives "".
std::string FormatMediaType(std::string_view type, const MediaParams& params);

struct MediaType {
  std::string Type;    // lower case
  MediaParams Params;  // names lower case; RFC 2231 forms decoded and joined
};
Result<MediaType> ParseMediaType(std::string_view value);

// The content type for a file name's extension (".html" -> "text/html; charset=utf-8"), or ""
// when unknown.
std::string TypeByExtension(std::string_view name);

}  // namespace vorn::platform::http
