// Placeholder until the Go layouts are written: shortest round-trip text only.
#include "platform/text/float.h"

#include <charconv>

namespace vorn::platform::text {

std::string FormatFloat(double f, char, int, int bitSize) {
  char buf[64];
  auto r = bitSize == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f))
                         : std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

std::string FormatFloatJSON(double f, int bitSize) { return FormatFloat(f, 'g', -1, bitSize); }

}  // namespace vorn::platform::text
