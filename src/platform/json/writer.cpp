#include "platform/json/writer.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>

#include "platform/context/jobs.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/utf8_internal.h"
#include "platform/text/float.h"
#include "platform/text/format.h"

namespace vorn::platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that cannot be copied into a string as they are.
struct EscapeTable {
  bool html[128];
  bool plain[128];
  constexpr EscapeTable() : html(), plain() {
    for (int c = 0; c < 0x20; ++c) html[c] = plain[c] = true;
    for (unsigned char c : {'"', '\\'}) html[c] = plain[c] = true;
    for (unsigned char c : {'<', '>', '&'}) html[c] = true;
  }
};
constexpr EscapeTable kEscape;

// Whether eight bytes can all be copied as they are: none is 0x80 or above, below 0x20, '"',
// '\\' or, with html, '<', '>' or '&'. Each test is exact for "some byte is", which is all
// that is asked: most texts are plain and go eight bytes a step.
inline bool plainWord(const unsigned char* p, bool html) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  auto zeroByte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t bad = (x & highs) | ((x - ones * 0x20) & ~x & highs) | zeroByte(x ^ (ones * '"')) |
                      zeroByte(x ^ (ones * '\\'));
  if (html) bad |= zeroByte(x ^ (ones * '<')) | zeroByte(x ^ (ones * '>')) | zeroByte(x ^ (ones * '&'));
  return bad == 0;
}

// The length of the leading run of `s` that needs no escape.
inline std::size_t plainPrefix(const unsigned char* s, std::size_t n, bool html) {
  const bool* table = html ? kEscape.html : kEscape.plain;
  std::size_t i = 0;
  while (i + 8 <= n && plainWord(s + i, html)) i += 8;
  while (i < n && s[i] < 0x80 && !table[s[i]]) ++i;
  return i;
}

// Copies `n` bytes to `q` and returns the end. Tokens, keys and short values are a few bytes:
// they are copied in two overlapping words instead of a call.
inline char* put(char* q, const char* p, std::size_t n) {
  if (n > 16) {
    std::memcpy(q, p, n);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    std::memcpy(q, &a, 8);
    std::memcpy(q + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    std::memcpy(q, &a, 4);
    std::memcpy(q + n - 4, &b, 4);
  } else if (n > 0) {
    q[0] = p[0];
    q[n / 2] = p[n / 2];
    q[n - 1] = p[n - 1];
  }
  return q + n;
}

// Appends sep (when not 0) and the three texts with one size check, no per-byte calls.
inline void appendPieces(std::string& out, char sep, std::string_view a, std::string_view b,
                         std::string_view c) {
  const std::size_t old = out.size();
  const std::size_t add = (sep ? 1 : 0) + a.size() + b.size() + c.size();
  out.resize_and_overwrite(old + add, [&](char* p, std::size_t) {
    char* q = p + old;
    if (sep) *q++ = sep;
    q = put(q, a.data(), a.size());
    q = put(q, b.data(), b.size());
    put(q, c.data(), c.size());
    return old + add;
  });
}

constexpr std::string_view kColon = "\":";
constexpr std::string_view kColonSpace = "\": ";

// Appends sep (when not 0) and `sv` as a JSON string with the escapes above.
void appendString(std::string& out, char sep, std::string_view sv, bool escapeHTML) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const std::size_t n = sv.size();
  const bool* table = escapeHTML ? kEscape.html : kEscape.plain;
  // Most texts need no escape at all: copied as they are checked, into room for just them.
  std::size_t i = 0;
  bool plain = false;
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + 3 + n, [&](char* base, std::size_t) {
    char* q = base + start;
    if (sep) *q++ = sep;
    *q++ = '"';
    while (i + 8 <= n && plainWord(s + i, escapeHTML)) {
      std::memcpy(q + i, s + i, 8);
      i += 8;
    }
    while (i < n && s[i] < 0x80 && !table[s[i]]) {
      q[i] = static_cast<char>(s[i]);
      ++i;
    }
    if (i == n) {
      q[n] = '"';
      plain = true;
      return static_cast<std::size_t>(q - base) + n + 1;
    }
    return static_cast<std::size_t>(q - base) + i;  // the plain part; the rest follows
  });
  if (plain) return;
  // The rest is written straight into room for the worst case (every byte six), then cut to
  // what was written: preview SQL escapes every quoted name, and a call per escape would cost
  // more than the bytes.
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + (n - i) * 6 + 1, [&](char* base, std::size_t) {
    char* q = base + old;
    auto emit = [&q](const char* text, std::size_t len) {
      std::memcpy(q, text, len);
      q += len;
    };
    while (i < n) {
      if (i + 8 <= n && plainWord(s + i, escapeHTML)) {
        std::memcpy(q, s + i, 8);
        q += 8;
        i += 8;
        continue;
      }
      const unsigned char c = s[i];
      if (c < 0x80) {
        if (!table[c]) {
          *q++ = static_cast<char>(c);
          ++i;
          continue;
        }
        switch (c) {
          case '"': emit("\\\"", 2); break;
          case '\\': emit("\\\\", 2); break;
          case '\n': emit("\\n", 2); break;
          case '\r': emit("\\r", 2); break;
          case '\t': emit("\\t", 2); break;
          default: {
            const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            emit(escape, 6);
          }
        }
        ++i;
        continue;
      }
      const std::size_t len = text::UTF8SequenceLength(s, i, n);
      if (len == 0) {
        emit("\\ufffd", 6);
        ++i;
        continue;
      }
      if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
        emit(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        i += 3;
        continue;
      }
      std::memcpy(q, s + i, len);
      q += len;
      i += len;
    }
    *q++ = '"';
    return static_cast<std::size_t>(q - base);
  });
}

void appendUnicodeEscape(std::string& out, unsigned char c) {
  char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  out.append(buf, 6);
}

}  // namespace

void AppendString(std::string& out, std::string_view sv, bool escapeHTML) {
  appendString(out, 0, sv, escapeHTML);
}

bool ValidNumber(std::string_view t) noexcept {
  std::size_t i = 0;
  const std::size_t n = t.size();
  auto digit = [&](std::size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

Writer::Writer(std::string& out, WriteOptions options) : out_(out), options_(options) {}

void Writer::newline() {
  out_.push_back('\n');
  for (std::size_t d = 0; d < hasElement_.size(); ++d) out_.append(options_.indent);
}

char Writer::separator() {
  if (afterKey_) {
    afterKey_ = false;
    return 0;
  }
  if (hasElement_.empty()) return 0;
  char sep = hasElement_.back() ? ',' : 0;
  hasElement_.back() = 1;
  if (options_.indent.empty()) return sep;
  if (sep) out_.push_back(sep);
  newline();
  return 0;
}

void Writer::beforeValue() {
  if (char sep = separator()) out_.push_back(sep);
}

void Writer::beginObject() {
  maybeFlush();
  appendPieces(out_, separator(), "{", {}, {});
  hasElement_.push_back(0);
}

void Writer::endObject() {
  bool had = !hasElement_.empty() && hasElement_.back();
  if (!hasElement_.empty()) hasElement_.pop_back();
  if (had && !options_.indent.empty()) newline();
  out_.push_back('}');
}

void Writer::beginArray() {
  maybeFlush();
  appendPieces(out_, separator(), "[", {}, {});
  hasElement_.push_back(0);
}

void Writer::endArray() {
  bool had = !hasElement_.empty() && hasElement_.back();
  if (!hasElement_.empty()) hasElement_.pop_back();
  if (had && !options_.indent.empty()) newline();
  out_.push_back(']');
}

void Writer::key(std::string_view k) {
  char sep = separator();
  if (plainKey(k)) {
    appendPieces(out_, sep, "\"", k, options_.indent.empty() ? kColon : kColonSpace);
  } else {
    if (sep) out_.push_back(sep);
    AppendString(out_, k, options_.escapeHTML);
    out_.push_back(':');
    if (!options_.indent.empty()) out_.push_back(' ');
  }
  afterKey_ = true;
}

bool Writer::plainKey(std::string_view k) const {
  return plainPrefix(reinterpret_cast<const unsigned char*>(k.data()), k.size(), options_.escapeHTML) ==
         k.size();
}

void Writer::null() { appendPieces(out_, separator(), "null", {}, {}); }

void Writer::boolean(bool b) {
  appendPieces(out_, separator(), b ? std::string_view("true") : std::string_view("false"), {}, {});
}

void Writer::string(std::string_view s) { appendString(out_, separator(), s, options_.escapeHTML); }

void Writer::number(std::string_view t) {
  char sep = separator();
  if (!ValidNumber(t)) {
    if (t == "NaN" || t == "+Inf" || t == "-Inf") {
      fail(Error(text::Sprintf("json: unsupported value: %s", t)));
    } else {
      fail(Error(text::Sprintf("json: invalid number literal %q", t)));
    }
    // Something that keeps the text well formed for a caller that ignores the failure.
    appendPieces(out_, sep, "null", {}, {});
    return;
  }
  appendPieces(out_, sep, t, {}, {});
}

void Writer::integer(std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  appendPieces(out_, separator(), std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), {}, {});
}

void Writer::unsignedInteger(std::uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  appendPieces(out_, separator(), std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), {}, {});
}

void Writer::floating(double d, int bitSize) {
  if (!std::isfinite(d)) {
    number(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
    return;
  }
  appendPieces(out_, separator(), text::FormatFloatJSON(d, bitSize), {}, {});
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      null();
      return;
    case Value::Kind::Bool:
      boolean(v.asBool());
      return;
    case Value::Kind::Number:
      number(v.numberText());
      return;
    case Value::Kind::String:
      string(v.asString());
      return;
    case Value::Kind::Array:
      beginArray();
      for (const Value& e : v.asArray()) value(e);
      endArray();
      return;
    case Value::Kind::Object:
      beginObject();
      if (options_.sortKeys && v.asObject().size() > 1) {
        for (const Value::Member* m : v.sortedMembers()) {
          key(m->first);
          value(m->second);
        }
      } else {
        for (const auto& m : v.asObject()) {
          key(m.first);
          value(m.second);
        }
      }
      endObject();
      return;
  }
}

void Writer::raw(std::string_view json) { appendPieces(out_, separator(), json, {}, {}); }

void Writer::flushTo(std::function<Status(std::string_view)> sink, std::size_t bytes) {
  sink_ = std::move(sink);
  flushAt_ = bytes;
}

Status Writer::flush() {
  if (!sink_ || failed_) return status();
  if (!out_.empty()) {
    if (auto st = sink_(out_); !st) fail(st.error());
    handed_ += out_.size();
    out_.clear();
  }
  return status();
}

void Writer::elements(std::size_t count, const std::function<void(Writer&, std::size_t)>& element) {
  std::size_t i = 0;
  if (parallel()) {
    // The first elements, written here, tell how many make a piece of about the sink's size.
    const std::size_t probe = std::min<std::size_t>(count, 64);
    const std::size_t before = handed_ + out_.size();
    for (; i < probe; ++i) element(*this, i);
    const std::size_t each = std::max<std::size_t>(1, (handed_ + out_.size() - before) / probe);
    const std::size_t per = std::max<std::size_t>(1, flushAt_ / each);
    if (count - i >= 2 * per) {
      (void)flush();
      if (!failed_) {
        parallelElements(i, count, per, element);
        return;
      }
    }
  }
  for (; i < count; ++i) element(*this, i);
}

void Writer::parallelElements(std::size_t from, std::size_t count, std::size_t per,
                              const std::function<void(Writer&, std::size_t)>& element) {
  const std::size_t pieces = (count - from + per - 1) / per;
  // Pieces are claimed in order and handed to the sink in order: piece k waits for its turn,
  // which piece k-1 passes on once its text is in the sink. After a failure no piece writes.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable turnPassed;
  std::size_t turn = 0;  // under mu

  auto awaitTurn = [&](std::size_t k) {
    std::unique_lock lock(mu);
    turnPassed.wait(lock, [&] { return turn == k; });
  };
  auto passTurn = [&](std::size_t k, std::optional<Error> failure) {
    {
      std::lock_guard lock(mu);
      if (failure && !stop.load()) {
        fail(std::move(*failure));
        stop.store(true);
      }
      turn = k + 1;
    }
    turnPassed.notify_all();
  };
  // The writer's sink, called by the piece that holds the turn.
  auto hand = [&](std::string_view text) -> Status {
    try {
      Status st = sink_(text);
      handed_ += text.size();
      return st;
    } catch (const std::exception& e) {
      return Fail(Error(std::string("json: ") + e.what()));
    } catch (...) {
      return Fail(Error("json: the sink failed"));
    }
  };

  auto work = [&]() noexcept {
    std::string text;
    text.reserve(flushAt_ + flushAt_ / 4);
    for (;;) {
      if (stop.load()) return;
      const std::size_t k = next.fetch_add(1);
      if (k >= pieces) return;
      const std::size_t begin = from + k * per;
      const std::size_t end = std::min(count, begin + per);
      text.clear();
      Writer sub(text, options_);
      // Inside the same array at the same depth, past its first element.
      sub.hasElement_ = hasElement_;
      // A piece that outgrows its room waits for its turn and goes on straight into the sink.
      bool ownTurn = false;
      sub.flushTo(
          [&](std::string_view data) -> Status {
            if (!ownTurn) {
              awaitTurn(k);
              ownTurn = true;
            }
            if (stop.load()) return Fail(Error("json: stopped"));
            return hand(data);
          },
          4 * flushAt_);
      try {
        for (std::size_t j = begin; j < end && !sub.failed_ && !stop.load(std::memory_order_relaxed); ++j) {
          element(sub, j);
          sub.maybeFlush();
        }
      } catch (const std::exception& e) {
        sub.fail(Error(std::string("json: ") + e.what()));
      } catch (...) {
        sub.fail(Error("json: encoding failed"));
      }
      if (!ownTurn) awaitTurn(k);
      std::optional<Error> failure;
      if (!stop.load()) {
        if (sub.failed_) {
          failure = *sub.error_;
        } else if (!text.empty()) {
          if (Status st = hand(text); !st) failure = st.error();
        }
      }
      passTurn(k, std::move(failure));
    }
  };

  // Each worker claims pieces until none is left.
  const std::size_t workers = std::min(threads_, pieces);
  RunJobs(workers, workers, [&](std::size_t) { work(); });
}

void Writer::fail(Error e) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(e);
}

Status Writer::status() const {
  if (failed_) return Fail(*error_);
  return {};
}

Result<std::string> Write(const Value& v, WriteOptions options) {
  std::string out;
  Status st = Write(v, out, options);
  if (!st) return Fail(st.error());
  return out;
}

Status Write(const Value& v, std::string& out, WriteOptions options) {
  std::size_t mark = out.size();
  Writer w(out, options);
  w.value(v);
  if (w.failed()) {
    out.resize(mark);
    return w.status();
  }
  return {};
}

void AppendCompactJSON(std::string& out, std::string_view text, bool escapeHTML) {
  out.reserve(out.size() + text.size());
  const bool html = escapeHTML;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      out.push_back('\\');
      out.push_back(text[++i]);
      continue;
    }
    if (c == '"') inString = false;
    if (html && (c == '<' || c == '>' || c == '&')) {
      appendUnicodeEscape(out, c);
      continue;
    }
    if (html && c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & ~1u) == 0xA8) {
      out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
}

namespace detail {

// Raw JSON is checked to be one value, then copied as AppendCompactJSON copies it.
void encodeRawJSON(Writer& w, std::string_view text) {
  if (text.empty()) {
    w.null();
    return;
  }
  Result<Value> parsed = Parse(text);
  if (!parsed) {
    w.fail(Error::Wrap("json: invalid raw JSON: " + parsed.error().message(), parsed.error()));
    w.null();
    return;
  }
  std::string compact;
  AppendCompactJSON(compact, text, w.options().escapeHTML);
  w.raw(compact);
}

}  // namespace detail
}  // namespace vorn::platform::json
