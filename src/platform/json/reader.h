#pragma once
// Reading JSON text into Values. Numbers keep their text; strings are UTF-8, with each byte of
// an invalid sequence read as U+FFFD (as the design's reader does). Errors have Go's texts:
// "unexpected end of JSON input", "invalid character 'x' after top-level value",
// "invalid character 'x' looking for beginning of value", "exceeded max depth".
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/value.h"

namespace vorn::platform::json {

// Sentinels every reader error wraps, so callers can tell the kinds apart with Error::Is.
extern const Error ErrSyntax;        // malformed JSON, including an early end
extern const Error ErrTrailingData;  // a complete value followed by something other than space
extern const Error ErrTooDeep;       // nesting beyond ParseOptions::maxDepth

struct ParseOptions {
  // Arrays and objects may nest this deep ("[[1]]" is depth 2); deeper fails with ErrTooDeep.
  std::size_t maxDepth = 1000;
};

// Exactly one value, surrounded by nothing but white space.
Result<Value> Parse(std::string_view text, ParseOptions options = {});

// The tokens of one value in document order, for code that asks a question of a document
// without building it. Strings and member names arrive unescaped, with each invalid UTF-8 byte
// and each lone surrogate escape read as U+FFFD; numbers arrive as written. A view is valid only
// during its call.
class TokenHandler {
 public:
  virtual ~TokenHandler() = default;
  virtual void beginObject() = 0;
  virtual void endObject() = 0;
  virtual void beginArray() = 0;
  virtual void endArray() = 0;
  virtual void key(std::string_view name) = 0;
  virtual void string(std::string_view s) = 0;
  virtual void number(std::string_view text) = 0;
  virtual void literal(std::string_view word) = 0;  // "true", "false" or "null"
};

// Reads exactly one value, surrounded by nothing but white space, into `handler`; fails as
// Parse does. Tokens reported before a failure are not taken back.
Status Tokens(std::string_view text, TokenHandler& handler, ParseOptions options = {});

// A reader of consecutive values (line-delimited or simply concatenated), one at a time, like
// a stream decoder: white space, blank lines included, separates values. An error is final:
// every later call returns it again.
class Decoder {
 public:
  // Gives the next piece of input; an empty piece means the end. The piece must stay valid
  // until the next call.
  using Source = std::function<Result<std::string_view>()>;

  explicit Decoder(std::string_view input, ParseOptions options = {});
  explicit Decoder(Source source, ParseOptions options = {});
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  // The next value; nullopt once only white space remains.
  Result<std::optional<Value>> next();
  // Bytes of input consumed so far (for a string_view input: the offset after the last value
  // and the space that followed it).
  std::size_t offset() const;

  struct State;  // opaque

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vorn::platform::json
