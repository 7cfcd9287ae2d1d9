#pragma once
// Cookies: reading the "Cookie" header and writing "Set-Cookie".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header.h"
#include "platform/http/http_time.h"

namespace vorn::platform::http {

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::optional<SysTime> Expires;  // written only from the year 1601 on
  int MaxAge = 0;                  // 0: no attribute; < 0: "Max-Age=0" (delete now); > 0: seconds
  bool Secure = false;
  bool HttpOnly = false;
  http::SameSite SameSite = http::SameSite::Default;

  // The Set-Cookie value: "name=value; Path=/; Expires=...; Max-Age=60; HttpOnly; Secure;
  // SameSite=Lax". Bytes a cookie may not hold are dropped from the value and the path; a
  // value with a space or comma is quoted; an invalid domain is left out; an invalid name
  // gives "".
  std::string String() const;
};

// The cookies of the "Cookie" header lines, in order; with a non-empty `filter` only those of
// that name. Malformed pairs are skipped.
std::vector<Cookie> ReadCookies(const Header& h, std::string_view filter = {});

// Adds a "Set-Cookie" line for `c` (nothing when its name is invalid).
void AddSetCookie(Header& h, const Cookie& c);

}  // namespace vorn::platform::http
