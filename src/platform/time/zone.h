#pragma once
// Named time zones, as far as the system needs them: whether a zone name is known. Values keep
// the offset they were read with, so no zone rules are applied anywhere.
#include <string_view>

namespace vorn::platform::time {

// "UTC" and the "Etc/" zones are always known; on POSIX a name is also known when the system's
// zone folder holds a zone file (TZif) of that name. Names that could leave the folder ("..",
// a leading "/") are never known.
bool ZoneKnown(std::string_view name);

}  // namespace vorn::platform::time
