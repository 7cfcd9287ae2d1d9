// Fuzzes the JSON reader: any input either fails cleanly or parses to a value whose written
// text parses back to the same value and writes the same text again; the stream reader must
// agree with the single-value reader on the first value, and the token reader with it on
// whether the input is one value (it alone reads a lone surrogate escape, as U+FFFD).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

using namespace vorn::platform;

namespace {

// Checks that containers open and close in pairs.
class balance final : public json::TokenHandler {
 public:
  int depth = 0;
  void beginObject() override { ++depth; }
  void endObject() override { close(); }
  void beginArray() override { ++depth; }
  void endArray() override { close(); }
  void key(std::string_view) override {}
  void string(std::string_view) override {}
  void number(std::string_view) override {}
  void literal(std::string_view) override {}

 private:
  void close() {
    if (--depth < 0) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  json::ParseOptions options{64};
  Result<json::Value> v = json::Parse(input, options);

  json::Decoder d(input, options);
  Result<std::optional<json::Value>> first = d.next();
  if (v) {
    if (!first || !first->has_value() || !(**first == *v)) std::abort();
  }
  balance tokens;
  Status read = json::Tokens(input, tokens, options);
  if (v && !read) std::abort();
  if (!v && read && input.find("\\u") == std::string_view::npos) std::abort();
  if (read && tokens.depth != 0) std::abort();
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
