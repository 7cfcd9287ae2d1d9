// The update helper's entry and the ready mark, with the build's own update key.
#include "host/host.h"
#include "host/lifecycle.h"
#include "update/portable.h"

namespace vorn::host {

platform::Result<bool> handlePortableUpdate(const std::vector<std::string>& args) {
  return update::HandlePortableUpdate(args, UpdatePublicKey);
}

platform::Status markReady() { return update::MarkReady(); }

}  // namespace vorn::host
