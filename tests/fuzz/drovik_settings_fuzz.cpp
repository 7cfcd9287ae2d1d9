// Fuzzes the reading of connection strings without touching files or the environment: the URL
// reader, the settings of the text alone and the masking of passwords. Any input must end in
// settings or an error, and masking must end in a text: no crash, no read outside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "drovik/config.h"
#include "platform/text/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto u = vorn::platform::text::ParseURL(s)) {
    (void)u->String();
    (void)vorn::platform::text::QueryPairs(u->RawQuery);
  }
  (void)drovik::ParseURLToMap(s);
  (void)drovik::redactPW(s);
  return 0;
}
