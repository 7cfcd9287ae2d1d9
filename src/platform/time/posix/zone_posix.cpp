// The system's zone folder is /usr/share/zoneinfo.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/time/zone_internal.h"

namespace vorn::platform::time::detail {

// Tells whether the named zone exists by opening its file and comparing the first four bytes with
// "TZif"; a missing or shorter file gives false.
bool systemZoneFile(std::string_view name) {
  std::string path = "/usr/share/zoneinfo/";
  path += name;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char magic[4] = {};
  bool ok = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "TZif", 4) == 0;
  std::fclose(f);
  return ok;
}

}  // namespace vorn::platform::time::detail
