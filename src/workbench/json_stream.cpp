/*
 * Reads JSON text through a sliding window, and compacts JSON text that arrives in cut pieces. In
 * the reader, bytes go from the source into the window and a cursor moves over them; key, value,
 * skip and copy share one scan, told whether to keep the value's text or hand it to a sink.
 * Failure is sticky, so a caller can run its loops and ask once at the end. The compactor is a
 * separate state machine that carries its state from one append to the next.
 */
#include "workbench/json_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vorn::workbench {
namespace {

bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

jsonStream::jsonStream(Source source, std::size_t piece) : source_(std::move(source)), window_(piece, '\0') {}

// Emptying the unread range makes the next peek ask for more, which refuses once `failed_` is set,
// so later calls see the end of the text.
bool jsonStream::fail() {
  failed_ = true;
  at_ = end_;
  return false;
}

// Callers pass a `keep` no greater than `at_`. Moving the text changes its positions and a resize
// may change its address, so views into the window die here and saved indexes must be lowered by
// `keep`.
bool jsonStream::more(std::size_t keep) {
  // Drop what is no longer needed; grow only when a kept value fills the window.
  if (keep > 0) {
    std::memmove(window_.data(), window_.data() + keep, end_ - keep);
    at_ -= keep;
    end_ -= keep;
  }
  if (done_ || failed_) return false;
  if (end_ == window_.size()) window_.resize(window_.size() * 2);
  auto got = source_(window_.data() + end_, window_.size() - end_);
  if (!got) return fail();
  if (*got == 0) {
    done_ = true;
    return false;
  }
  end_ += *got;
  return true;
}

char jsonStream::peek() {
  for (;;) {
    while (at_ < end_ && space(window_[at_])) ++at_;
    if (at_ < end_) return window_[at_];
    if (!more(at_)) return '\0';
  }
}

// A wrong character fails the whole stream, so a caller that may meet null or another kind of
// value has to peek first.
bool jsonStream::enter(char open) {
  if (failed_ || peek() != open) return fail();
  ++at_;
  return true;
}

bool jsonStream::next(char close) {
  if (failed_) return false;
  char c = peek();
  if (c == ',') {
    ++at_;
    c = peek();
  }
  if (c == close) {
    ++at_;
    return false;
  }
  if (c == '\0' || c == '}' || c == ']') return fail();
  return true;
}

// Finds the end of the value at the cursor. Positions are indexes into the window, whose text
// moves to its front as more is read; with `keep` it keeps the value's text from `start`.
bool jsonStream::scan(bool keep, std::size_t& start, std::size_t& end, const Sink* sink) {
  const char first = peek();
  if (failed_ || first == '\0' || first == ',' || first == ':' || first == '}' || first == ']') return fail();
  start = at_;
  std::size_t i = at_, depth = 0, sent = at_;  // with `sink`: the text before `sent` went out
  bool inString = false, escaped = false;
  for (;;) {
    if (i == end_) {
      if (sink) {
        if (i > sent && !(*sink)(std::string_view(window_).substr(sent, i - sent))) return fail();
        sent = 0;
      }
      const std::size_t from = keep ? start : i;
      // Take a window of 4 and a kept value that starts at 1: its three bytes move to the front,
      // `i` goes from 4 to 3 and one byte is read; if the value goes on, the next round finds the
      // window full and doubles it to 8. Without `keep` the whole window is free again, so it does
      // not grow.
      at_ = from;
      const bool read = more(from);
      i -= from;
      if (keep) start = 0;
      if (failed_) return false;
      if (!read) {
        if (inString || depth != 0) return fail();
        end = i;  // a number or word that ends with the text
        break;
      }
      continue;
    }
    if (inString) {
      if (escaped) {
        escaped = false;
        ++i;
        continue;
      }
      // String text is most of a plan file: searched for, not walked.
      const char* base = window_.data();
      const void* quote = std::memchr(base + i, '"', end_ - i);
      const std::size_t limit = quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - base) : end_;
      // Only a backslash before the quote counts. In x\"y the first quote found is the escaped
      // one; the backslash before it is then found, and the scan goes on behind it with the quote
      // passed over.
      if (const void* slash = std::memchr(base + i, '\\', limit - i)) {
        i = static_cast<std::size_t>(static_cast<const char*>(slash) - base) + 1;
        escaped = true;
        continue;
      }
      i = limit;
      if (!quote) continue;
      inString = false;
      ++i;
      if (depth == 0) {
        end = i;
        break;
      }
      continue;
    }
    const char c = window_[i];
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // This bracket closes the container around the value, as in {"a":1}, and is left for next to
      // step over.
      if (depth == 0) {
        end = i;
        break;
      }
      if (--depth == 0) {
        end = i + 1;
        break;
      }
    } else if (depth == 0 && (c == ',' || c == ':' || space(c))) {
      end = i;
      break;
    }
    ++i;
  }
  if (sink && end > sent && !(*sink)(std::string_view(window_).substr(sent, end - sent))) return fail();
  at_ = end;
  return true;
}

std::string jsonStream::key() {
  if (failed_ || peek() != '"') {
    fail();
    return {};
  }
  std::size_t start = 0, end = 0;
  if (!scan(true, start, end)) return {};
  // Copied before the peek below, which may read on and overwrite the window. The arithmetic drops
  // the two quotes: "ab" from 0 to 4 gives two characters from 1.
  std::string name = window_.substr(start + 1, end - start - 2);
  if (peek() != ':') {
    fail();
    return {};
  }
  ++at_;
  return name;
}

std::string_view jsonStream::value() {
  std::size_t start = 0, end = 0;
  if (!scan(true, start, end)) return {};
  return std::string_view(window_).substr(start, end - start);
}

bool jsonStream::skip() {
  std::size_t start = 0, end = 0;
  return scan(false, start, end);
}

bool jsonStream::copy(const Sink& sink) {
  std::size_t start = 0, end = 0;
  return scan(false, start, end, &sink);
}

void jsonCompactor::append(std::string& out, std::string_view piece) {
  const char* p = piece.data();
  const char* const stop = p + piece.size();
  auto hex = [&out](unsigned char c) {
    static constexpr char digits[] = "0123456789abcdef";
    const char text[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]};
    out.append(text, 6);
  };
  while (p < stop) {
    const auto c = static_cast<unsigned char>(*p);
    switch (state_) {
      case state::outside:
        ++p;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        out.push_back(static_cast<char>(c));
        if (c == '"') state_ = state::inside;
        continue;
      case state::escaped:
        ++p;
        out.push_back(static_cast<char>(c));
        state_ = state::inside;
        continue;
      case state::lead:
        // E2 starts many other characters too. For the euro sign, E2 82 AC, the second byte is not
        // 80, so the held E2 is written and 82 is looked at afresh; a quote or another E2 in that
        // place is thus still seen for what it is.
        if (c == 0x80) {
          ++p;
          state_ = state::lead2;
          continue;
        }
        out.push_back('\xE2');
        state_ = state::inside;
        continue;  // the byte is read again as string text
      case state::lead2:
        if ((c & ~1u) == 0xA8) {
          ++p;
          out.append(c == 0xA8 ? "\\u2028" : "\\u2029");
        } else {
          out.append("\xE2\x80");
        }
        state_ = state::inside;
        continue;
      case state::inside: {
        // Most of the text: plain string bytes go out as a run.
        const char* run = p;
        while (p < stop) {
          const char b = *p;
          if (b == '"' || b == '\\' || (html_ && (b == '<' || b == '>' || b == '&' || b == '\xE2'))) break;
          ++p;
        }
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == stop) continue;
        const auto b = static_cast<unsigned char>(*p++);
        if (b == '"') {
          out.push_back('"');
          state_ = state::outside;
        } else if (b == '\\') {
          out.push_back('\\');
          state_ = state::escaped;
        } else if (b == 0xE2) {
          state_ = state::lead;
        } else {
          hex(b);
        }
        continue;
      }
    }
  }
}

void jsonCompactor::finish(std::string& out) {
  // No byte can follow to complete the character, so what was held goes out as it came; the reset
  // makes the object ready for another text.
  if (state_ == state::lead) out.push_back('\xE2');
  if (state_ == state::lead2) out.append("\xE2\x80");
  state_ = state::outside;
}

}  // namespace vorn::workbench
