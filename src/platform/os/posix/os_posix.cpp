// POSIX half of platform/os.
#include <sys/utsname.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cctype>

#include "platform/os/os.h"

namespace vorn::platform::os {

// Cuts the kernel release from uname down to at most three dotted numbers, and asks glibc to
// return free heap memory to the system; neither function keeps any state.
std::string SystemVersion() {
#ifdef __linux__
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  std::string release = u.release, out;
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    std::size_t start = i;
    while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) ++i;
    // A dot with no digit after it is not copied: "6.1.-rc" gives "6.1".
    if (i == start) break;
    if (part > 0) out += '.';
    out.append(release, start, i - start);
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return out;
#else
  return {};
#endif
}

void ReleaseFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace vorn::platform::os
