// Windows has no zone folder of the same kind; only the built-in names are known there.
#include "platform/time/zone_internal.h"

namespace vorn::platform::time::detail {

bool systemZoneFile(std::string_view) { return false; }

}  // namespace vorn::platform::time::detail
