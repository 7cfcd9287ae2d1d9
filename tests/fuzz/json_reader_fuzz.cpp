// Fuzzes the JSON reader: any input either fails cleanly or parses to a value whose written
// text parses back to the same value and writes the same text again; the stream reader must
// agree with the single-value reader on the first value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

using namespace vorn::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  json::ParseOptions options{64};
  Result<json::Value> v = json::Parse(input, options);

  json::Decoder d(input, options);
  Result<std::optional<json::Value>> first = d.next();
  if (v) {
    if (!first || !first->has_value() || !(**first == *v)) std::abort();
  }
  if (!v) return 0;

  for (bool html : {true, false}) {
    Result<std::string> text = json::Write(*v, json::WriteOptions{.escapeHTML = html});
    if (!text) {
      // Only a number text can fail, and the reader never produces an invalid one.
      std::abort();
    }
    Result<json::Value> again = json::Parse(*text, options);
    if (!again || !(*again == *v)) std::abort();
    Result<std::string> twice = json::Write(*again, json::WriteOptions{.escapeHTML = html});
    if (!twice || *twice != *text) std::abort();
  }
  return 0;
}
