#pragma once
// Steps through a JSON document that this program wrote, read piece by piece from its file,
// without building it: a plan file's tables can be hundreds of MB. Only what the caller asks to
// keep (a key, a value) is held; a value stepped over is read and dropped, so memory stays at
// the largest value kept.
//
//   jsonStream s(read);
//   s.enter('{');
//   while (s.next('}')) { std::string k = s.key(); if (k == "x") use(s.value()); else s.skip(); }
//
// The text is trusted to be the program's own valid JSON (written atomically); a text that ends
// early, or a container other than the one expected, fails the stream, and once failed every
// call answers false or an empty value. Anything else is not checked again.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vorn::workbench {

class jsonStream {
 public:
  // Reads up to `size` bytes into `into`; 0 at the end.
  using Source = std::function<platform::Result<std::size_t>(char* into, std::size_t size)>;
  // Takes a piece of a value being copied; false to stop.
  using Sink = std::function<bool(std::string_view piece)>;
  explicit jsonStream(Source source, std::size_t piece = 1 << 20);

  bool failed() const { return failed_; }
  // The next character that is not white space; '\0' at the end.
  char peek();
  // Steps into the object ('{') or array ('[') that starts here.
  bool enter(char open);
  // Before each member or element of the container entered last: false once its closing
  // character (`close`) has been stepped over.
  bool next(char close);
  // A member's name as written between its quotes (escapes kept), and its colon.
  std::string key();
  // The value that starts here, as written; valid until the next call.
  std::string_view value();
  // Steps over the value that starts here without keeping it.
  bool skip();
  // Passes the value that starts here to `sink` piece by piece as it is read, keeping none of
  // it: at most a window's worth per piece. False when the stream fails or `sink` stops it.
  bool copy(const Sink& sink);

 private:
  bool fail();
  bool more(std::size_t keep);  // reads on, keeping the text from `keep`; false at the end
  bool scan(bool keep, std::size_t& start, std::size_t& end, const Sink* sink = nullptr);
  Source source_;
  std::string window_;
  std::size_t at_ = 0, end_ = 0;
  bool done_ = false, failed_ = false;
};

// Compacts JSON text that arrives in pieces exactly as platform::json::AppendCompactJSON
// compacts it whole: white space outside strings dropped and, with `escapeHTML`, "<", ">", "&",
// U+2028 and U+2029 escaped inside strings. The string and escape state, and the first bytes of
// a U+2028 or U+2029 cut by a border, carry over to the next piece, so any cut of a text gives
// the same output.
class jsonCompactor {
 public:
  explicit jsonCompactor(bool escapeHTML = true) : html_(escapeHTML) {}
  void append(std::string& out, std::string_view piece);
  // After the last piece: the bytes still held back.
  void finish(std::string& out);

 private:
  enum class state { outside, inside, escaped, lead, lead2 };  // lead: after E2, lead2: after E2 80
  bool html_;
  state state_ = state::outside;
};

}  // namespace vorn::workbench
