// Settings text of the PostgreSQL driver: a postgresql URL or libpq key=value text, with our
// own keys taken out before libpq sees it.
#include <libpq-fe.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "database/postgres/driver.h"
#include "platform/text/format.h"
#include "platform/text/url.h"

namespace vorn::database::postgres {

using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

const std::set<std::string, std::less<>>& libpqKeywords() {
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> k;
    if (PQconninfoOption* opts = PQconndefaults()) {
      for (PQconninfoOption* o = opts; o->keyword; ++o) k.insert(o->keyword);
      PQconninfoFree(opts);
    }
    return k;
  }();
  return keys;
}

// One word of libpq's options text: blanks and backslashes escaped with a backslash.
std::string optionWord(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') out += '\\';
    out += c;
  }
  return out;
}

Result<bool> parseBool(std::string_view v) {
  if (v == "yes" || v == "true" || v == "on" || v == "1") return true;
  if (v == "no" || v == "false" || v == "off" || v == "0" || v.empty()) return false;
  return Fail(platform::text::Sprintf("pq: invalid value %q for binary_parameters", v));
}

}  // namespace

Result<Settings> ParseSettings(std::string_view text) {
  Settings out;
  std::string libpqText(text);
  std::string runtime;  // "-c key=value" words for the server

  const bool isURL = text.starts_with("postgresql://") || text.starts_with("postgres://");
  if (isURL) {
    auto q = text.find('?');
    if (q != std::string_view::npos) {
      std::string_view base = text.substr(0, q);
      std::string_view query = text.substr(q + 1);
      std::string kept;
      while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) return Fail("pq: settings parameter without a value");
        auto decodedKey = platform::text::PercentDecode(part.substr(0, eq));
        auto decodedValue = platform::text::PercentDecode(part.substr(eq + 1));
        if (!decodedKey || !decodedValue) return Fail("pq: invalid percent-encoding in settings");
        const std::string& key = *decodedKey;
        const std::string& value = *decodedValue;
        if (key == "binary_parameters") {
          auto b = parseBool(value);
          if (!b) return Fail(b.error());
          out.BinaryParameters = *b;
        } else if (libpqKeywords().contains(key)) {
          if (!kept.empty()) kept += '&';
          kept += part;
        } else {
          runtime += " -c " + optionWord(key) + "=" + optionWord(value);
        }
      }
      libpqText = std::string(base);
      if (!kept.empty()) libpqText += "?" + kept;
    }
  }

  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(libpqText.c_str(), &err);
  if (!opts) {
    std::string msg = err ? err : "out of memory";
    if (err) PQfreemem(err);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return Fail(Error("pq: " + msg));
  }
  std::string options;
  bool encoding = false;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    std::string k = o->keyword;
    if (k == "options") {
      options = o->val;
      continue;
    }
    if (k == "client_encoding") encoding = true;
    if (k == "connect_timeout") out.ConnectTimeoutSeconds = std::atoi(o->val);
    out.Params.emplace_back(k, o->val);
  }
  PQconninfoFree(opts);
  out.ClientEncodingGiven = encoding;
  if (!encoding) out.Params.emplace_back("client_encoding", "UTF8");
  // The value reader reads the ISO date style only; set last, so it wins.
  options += runtime + " -c DateStyle=ISO";
  if (options.front() == ' ') options.erase(0, 1);
  out.Params.emplace_back("options", options);
  if (out.ConnectTimeoutSeconds > 0 && out.ConnectTimeoutSeconds < 2) out.ConnectTimeoutSeconds = 2;  // as libpq
  return out;
}

}  // namespace vorn::database::postgres
