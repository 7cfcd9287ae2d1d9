#pragma once
#include <string_view>

namespace vorn::platform::time::detail {

// Whether the system's zone folder holds a zone file of this (already checked) name.
bool systemZoneFile(std::string_view name);

}  // namespace vorn::platform::time::detail
