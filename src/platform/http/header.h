#pragma once
// Header fields and query values of HTTP messages.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/text/url.h"

namespace vorn::platform::http {

// "content-type" -> "Content-Type"; a key holding a space or a byte outside the token set is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// Header fields in their order of arrival; names compare without regard to letter case and are
// stored in canonical form.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `key`, or "" when absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);  // replaces every value
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  void Clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// True when the comma-separated list `value` holds `token`, ignoring case ("keep-alive, Upgrade").
bool HeaderHasToken(std::string_view value, std::string_view token);

// Decoded query parameters, keys in byte order, values in order of appearance.
class Values {
 public:
  std::string Get(std::string_view key) const;  // first value or ""
  bool Has(std::string_view key) const;
  const std::vector<std::string>* Find(std::string_view key) const;
  void Add(std::string key, std::string value) { map_[std::move(key)].push_back(std::move(value)); }
  void Set(std::string key, std::string value) { map_[std::move(key)] = {std::move(value)}; }
  void Del(std::string_view key);
  std::string Encode() const;  // "a=1&b=x+y", keys sorted
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return map_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> map_;
};

// Parses "a=1&b=%20x+y". Pairs that fail to decode (bad escapes, a ';') are left out and the
// first such failure is returned alongside the values that did decode.
std::pair<Values, std::optional<Error>> ParseQuery(std::string_view raw);

// Percent-decoding: the query form also turns '+' into a space; the path form keeps it.
using text::PathUnescape;
using text::QueryEscape;
using text::QueryUnescape;

}  // namespace vorn::platform::http
