#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdio>

#include "platform/http/server.h"

namespace vorn::platform::http {
namespace {

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  rlimit want = lim;
  want.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return;
#ifdef __linux__
  // An unlimited hard limit is more than the kernel grants one process; take its ceiling.
  std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re");
  if (!f) return;
  unsigned long long ceiling = 0;
  bool read = std::fscanf(f, "%llu", &ceiling) == 1;
  std::fclose(f);
  if (!read || ceiling <= lim.rlim_cur || ceiling >= lim.rlim_max) return;
  want.rlim_cur = static_cast<rlim_t>(ceiling);
  (void)::setrlimit(RLIMIT_NOFILE, &want);
#endif
}

// By default a new thread gets an arena of its own up to eight per processor, each reserving
// 64 MiB of address space and keeping the freed memory at its top: under a limited address space
// the arenas of a burst leave no room for the threads' stacks. Eight are enough that connection
// threads seldom wait for one another's allocations.
constexpr int kArenas = 8;

}  // namespace

void PrepareForManyConnections() {
  raiseOpenFileLimit();
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, kArenas);
#endif
}

}  // namespace vorn::platform::http
