#include "platform/time/zone.h"

#include <gtest/gtest.h>

namespace vorn::platform::time {
namespace {

// Windows keeps no zone database of these names: only the built-in ones are known there.
#ifdef _WIN32
constexpr bool kSystemZones = false;
#else
constexpr bool kSystemZones = true;
#endif

TEST(ZoneKnown, BuiltInSystemAndUnsafeNames) {
  const std::pair<const char*, bool> cases[] = {
      {"UTC", true},           {"Etc/UTC", true},        {"Etc/GMT+5", true},   {"Etc/GMT-14", true},
      {"Etc/GMT-15", false},   {"Etc/GMT+05", false},    {"Asia/Shanghai", kSystemZones}, {"Mars/Olympus", false},
      {"", false},             {"/etc/passwd", false},   {"../zoneinfo/UTC", false}, {"Asia", false},
      {"Asia//Shanghai", false},
  };
  for (auto [name, known] : cases) EXPECT_EQ(ZoneKnown(name), known) << name;
}

}  // namespace
}  // namespace vorn::platform::time
