#pragma once
// Percent-encoding as URLs carry it (net/url's escaping rules).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

namespace vorn::platform::text {

// The user information of a URL: a name and, when one was given, a password.
struct URLUserinfo {
  std::string Username;
  std::optional<std::string> Password;
};

// A URL as RFC 3986 writes it (net/url's reading): the parts decoded, the query kept raw.
struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // the rest after "scheme:" when it does not start with "/"
  std::optional<URLUserinfo> User;
  std::string Host;  // the authority after the user information: host, or host:port
  std::string Path;
  std::string RawQuery;
  std::string Fragment;
  bool ForceQuery = false;  // a "?" with nothing after it

  // The URL written again, each part escaped as its place requires.
  std::string String() const;
};

// Reads a URL; its authority must end in an empty or decimal port (after the last ":" or the
// first "]" of a bracketed host). The error texts never repeat the input, which may hold a
// password.
Result<URL> ParseURL(std::string_view s);

// The pairs of a raw query in their order, each key and value decoded ("+" as a blank); a pair
// holding ";" or a bad escape is skipped, as a query read without its errors.
std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view rawQuery);
// The first value of `key` in a raw query, or nothing.
std::optional<std::string> QueryFirst(std::string_view rawQuery, std::string_view key);

}  // namespace vorn::platform::text
