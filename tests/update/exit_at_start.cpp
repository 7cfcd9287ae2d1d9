// Linked into a release that fails its start check: the program ends before its server
// listens, as a release that cannot start on the machine would.
#include <cstdlib>

namespace {
[[maybe_unused]] const int endsAtOnce = (std::_Exit(3), 0);
}  // namespace
