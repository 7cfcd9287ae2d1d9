#include "platform/http/server.h"

namespace vorn::platform::http {

// Windows has no per-process limit on open sockets to raise, and its heap needs no tuning for
// many threads.
void PrepareForManyConnections() {}

}  // namespace vorn::platform::http
