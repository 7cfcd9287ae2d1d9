#pragma once
// Facts about the running operating system.
#include <string>

namespace vorn::platform::os {

// The system's version as up to three dotted numbers: major, minor and build on Windows
// (RtlGetVersion, so no compatibility shim lowers it; 6.1.7601 for Windows 7 SP1), the first
// three numbers of the kernel release on Linux ("6.1.0" of "6.1.0-18-amd64"); empty when it
// cannot be read or on other systems.
std::string SystemVersion();

// Hands memory the allocator keeps after large frees (in its per-thread arenas) back to the
// system, so that one large task's peak does not stay as the next one's floor. Nothing where the
// allocator has no such call.
void ReleaseFreedMemory();

}  // namespace vorn::platform::os
