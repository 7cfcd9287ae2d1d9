/*
 * Stores header fields as a flat list and query parameters as a sorted map, and parses and writes
 * the text forms of both. Header canonicalizes a name once, when Add stores it, but lookups fold
 * case on both sides, so a caller may pass any spelling. ParseQuery fills a Values pair by pair,
 * and Values::Encode turns it back into text in key order.
 */
#include "platform/http/header.h"

#include <algorithm>

#include "platform/http/token.h"

namespace vorn::platform::http {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Folds ASCII letters only, so the result doesn't depend on the locale and bytes above 0x7f must
// match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key)
    if (!TokenByte(c)) return std::string(key);
  std::string out(key);
  // Starts true so that the first letter is raised; after that only a "-" raises the next one.
  // "X-FORWARDED-FOR" becomes "X-Forwarded-For".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  for (const auto& [k, v] : fields_)
    if (equalFold(k, key)) return v;
  return {};
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (equalFold(k, key)) out.push_back(v);
  return out;
}

bool Header::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, key); });
}

// The field moves to the end of the list, even if it stood earlier. Neither argument may view a
// string stored in this header, because Del destroys it before Add copies it.
void Header::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

void Header::Add(std::string_view key, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(key), std::string(value));
}

void Header::Del(std::string_view key) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, key); });
}

bool HeaderHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    // Without a comma, find gives npos and substr takes the whole rest, so the last element needs
    // no case of its own.
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (equalFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string Values::Get(std::string_view key) const {
  auto it = map_.find(key);
  // Set and Add leave at least one value under a key, but the check keeps front() from being
  // called on an empty vector.
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Values::Has(std::string_view key) const { return map_.find(key) != map_.end(); }

const std::vector<std::string>* Values::Find(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

void Values::Del(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : map_) {
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k);
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

std::pair<Values, std::optional<Error>> ParseQuery(std::string_view raw) {
  Values values;
  std::optional<Error> first;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Advances before the pair is examined, so every continue below moves on to the next pair.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!first) first = key.error();
      continue;
    }
    // A pair without "=" is a key with an empty value; only the first "=" splits, so "a=b=c" gives
    // "b=c".
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) {
      if (!first) first = value.error();
      continue;
    }
    values.Add(std::move(*key), std::move(*value));
  }
  return {std::move(values), std::move(first)};
}

}  // namespace vorn::platform::http
