#pragma once
// Writing Values and records as JSON text: compact by default, escaped as stored documents
// need. Inside strings '"' and '\' get a backslash; newline, carriage return and tab are \n,
// \r and \t; every other byte below 0x20 is \u00xx (lower-case hex, so \u0008 and \u000c);
// U+2028 and U+2029 are always \u2028 and \u2029; with escapeHTML '<', '>' and '&' are
// \u003c, \u003e and \u0026; each byte that is not part of valid UTF-8 is \ufffd.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/value.h"

namespace vorn::platform::json {

struct WriteOptions {
  bool escapeHTML = true;
  bool sortKeys = false;  // objects of a Value written with members in key byte order
  // Non-empty: one element per line, indented by this text per level, "key": value
  // (pretty form of exchange files). Empty: compact.
  std::string_view indent = {};
};

// A failure (a number text that is no JSON number, a NaN or infinity) is an error, never an
// empty or partial text.
Result<std::string> Write(const Value& v, WriteOptions options = {});
// Appends to `out`; on failure `out` is left as it was.
Status Write(const Value& v, std::string& out, WriteOptions options = {});

// Appends `s` as a JSON string (quotes included) with the escapes above.
void AppendString(std::string& out, std::string_view s, bool escapeHTML = true);
// Appends `text`, which must be one valid JSON value, without the white space between tokens
// and with the escapes of escapeHTML applied inside strings: what writing it as raw JSON gives,
// without checking it again.
void AppendCompactJSON(std::string& out, std::string_view text, bool escapeHTML = true);
// True when `text` is a JSON number (Go's json.Number rule).
bool ValidNumber(std::string_view text) noexcept;

// One-pass streaming writer; commas, colons and indentation are placed for the caller. The
// first failure is kept (later calls still write, so the text must then be discarded) and
// reported by status().
class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions options = {});

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);  // inside an object, before each member's value

  void null();
  void boolean(bool b);
  void string(std::string_view s);
  void number(std::string_view text);  // verbatim; fails unless ValidNumber
  void integer(std::int64_t i);
  void unsignedInteger(std::uint64_t u);
  void floating(double d, int bitSize = 64);  // Go's float layout; fails for NaN/Inf
  void value(const Value& v);
  // A complete JSON text the caller vouches for, inserted as is.
  void raw(std::string_view json);

  // Streams the text: whenever what was written has grown to `bytes`, it is handed to `sink`
  // at the start of the next object or array and cleared, so a large document is never held
  // whole. The caller hands the rest over with flush() at the end. A sink failure is recorded
  // as the writer's failure.
  void flushTo(std::function<Status(std::string_view)> sink, std::size_t bytes);
  Status flush();

  // With a sink, the elements of a long array (see elements) are encoded on up to `threads`
  // threads at once, in pieces of about the sink's size, each handed to the sink in its turn:
  // the text and its first failure are the same, only its pieces differ (after a failure the
  // rest of the list may be left out: the text is discarded anyway). Each thread holds one
  // piece at a time; a piece that grows past four times the sink's size goes on into the sink.
  void encodeInParallel(std::size_t threads) { threads_ = threads; }
  // Whether elements may encode on several threads: so set, with a sink and no failure yet.
  bool parallel() const { return threads_ > 1 && sink_ && !failed_; }
  // Writes the `count` elements of the open array, `element(w, i)` writing the i-th to `w`: on
  // this writer in order, or with parallel() on writers of the same options and depth, one
  // piece of elements each. `element` must then be safe to call from several threads at once.
  void elements(std::size_t count, const std::function<void(Writer&, std::size_t)>& element);

  void fail(Error e);  // records a failure from an encoder (first one wins)
  bool failed() const { return failed_; }
  Status status() const;

  const WriteOptions& options() const { return options_; }
  std::string& out() { return out_; }

 private:
  void beforeValue();
  char separator();  // the comma to place before the next value, or 0
  bool plainKey(std::string_view k) const;
  void newline();
  void parallelElements(std::size_t from, std::size_t count, std::size_t per,
                        const std::function<void(Writer&, std::size_t)>& element);
  std::string& out_;
  WriteOptions options_;
  // One entry per open container: whether it already has an element.
  std::vector<char> hasElement_;
  bool afterKey_ = false;
  bool failed_ = false;
  std::function<Status(std::string_view)> sink_;
  std::size_t flushAt_ = 0;
  std::size_t handed_ = 0;  // bytes given to the sink so far
  std::size_t threads_ = 0;
  void maybeFlush() {
    if (sink_ && out_.size() >= flushAt_) (void)flush();
  }
  std::optional<Error> error_;
};

}  // namespace vorn::platform::json
