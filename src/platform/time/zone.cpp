/*
 * Recognises a few fixed UTC names in code, and passes the remaining names to the platform's file
 * lookup once their path parts are checked. An Etc/ name that misses the fixed list still goes on
 * to that lookup.
 */
#include "platform/time/zone.h"

#include <charconv>

#include "platform/time/zone_internal.h"

namespace vorn::platform::time {
namespace {

// Etc/GMT-14 to Etc/GMT+12 and the aliases of UTC.
bool etcZone(std::string_view rest) {
  for (std::string_view alias : {"UTC", "UCT", "GMT", "GMT0", "GMT+0", "GMT-0", "Greenwich", "Universal", "Zulu"})
    if (rest == alias) return true;
  // Five characters are the sign plus at least one digit, so rest[3] exists when it is read.
  if (rest.size() < 5 || !rest.starts_with("GMT") || (rest[3] != '+' && rest[3] != '-')) return false;
  std::string_view digits = rest.substr(4);
  if (digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) return false;
  int hours = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), hours);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  return rest[3] == '-' ? hours <= 14 : hours <= 12;
}

}  // namespace

bool ZoneKnown(std::string_view name) {
  if (name == "UTC") return true;
  if (name.starts_with("Etc/") && etcZone(name.substr(4))) return true;
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  // The <= lets a trailing slash count: "Asia/" leaves start equal to the size, giving an empty
  // part, which is refused.
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return detail::systemZoneFile(name);
}

}  // namespace vorn::platform::time
