/*
 * Reads JSON text through Boost.JSON's event tokenizer, building a tree of Values or passing
 * tokens to a handler. The tokenizer calls a Builder or a Forwarder, and both keep the open
 * containers and a pending-key flag, so that a failure can be described from where it happened. A
 * one-shot read feeds the whole text at once and treats unread bytes as trailing data. The stream
 * reader feeds pieces from a source to one reused parser, resetting it before a value, and
 * remembers its first error.
 */
#include "platform/json/reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/utf8_internal.h"
#include "platform/text/format.h"

namespace vorn::platform::json {

// Callers compare against these with Error::Is; the message they read is the text given to
// Error::Wrap, so the wording can vary while the kind stays stable.
const Error ErrSyntax = Error::Sentinel("json: syntax error");
const Error ErrTrailingData = Error::Sentinel("json: trailing data");
const Error ErrTooDeep = Error::Sentinel("exceeded max depth");

namespace {

namespace bj = boost::json;

// Builds Values straight from the tokenizer's events: finished values wait on a stack until
// their container ends, which then takes them in one move into a list of the exact size.
struct Builder {
  // The tokenizer requires these four limits from its handler; the largest size_t means that size
  // alone stops no document, which leaves nesting depth as the configured limit.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Both vectors are shared by all open containers. Members of an inner container lie above those
  // of the outer one, so the last n entries belong to the container now ending.
  std::vector<Value> values;
  std::vector<std::string> keys;
  std::vector<char> open;  // 'a' or 'o' per open container, for error messages
  std::string part;        // a string, key or number split across pieces
  // Tells whether `part` holds the beginning of the current token; the piece that ends it must
  // then be appended instead of used alone.
  bool inPart = false;
  bool pendingKey = false;  // a key was read and its value is not complete yet

  void clear() {
    values.clear();
    keys.clear();
    open.clear();
    part.clear();
    inPart = false;
    pendingKey = false;
  }

  // The text of the token ending with `last`.
  std::string_view whole(std::string_view last) {
    // An unsplit token is returned as a view of the tokenizer's own bytes, without a copy. A split
    // one is returned as a view of `part`, so the caller must copy it before endPart() clears the
    // buffer.
    if (!inPart) return last;
    part.append(last);
    inPart = false;
    return part;
  }
  void endPart() { part.clear(); }

  static Value stringValue(std::string_view s) {
    // Validation runs on the joined token, since a multi-byte character may be cut between two
    // pieces and would look invalid in either half.
    std::size_t bad = text::FirstInvalidUTF8(s);
    if (bad == std::string_view::npos) return Value(s);
    return Value(std::string_view(detail::replaceInvalidUTF8(s, bad)));
  }
  static std::string keyText(std::string_view s) {
    std::size_t bad = text::FirstInvalidUTF8(s);
    if (bad == std::string_view::npos) return std::string(s);
    return detail::replaceInvalidUTF8(s, bad);
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    open.push_back('a');
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    // For [1,[2,3]] the stack holds 1, 2, 3 when the inner array ends with n = 2; 2 and 3 are
    // replaced by one array, and the outer end, also with n = 2, takes 1 and that array. An empty
    // array has n = 0 and just adds an empty list.
    auto first = values.end() - static_cast<std::ptrdiff_t>(n);
    Value::Array items(std::make_move_iterator(first), std::make_move_iterator(values.end()));
    values.erase(first, values.end());
    values.emplace_back(std::move(items));
    // The container itself is the value of a key in the enclosing object, so its end completes
    // that member.
    pendingKey = false;
    open.pop_back();
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    open.push_back('o');
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    Value::Object members;
    members.reserve(n);
    // The n newest keys pair with the n newest values, in reading order. This holds because a
    // nested container has already shrunk to one value and removed its own keys. Duplicate names
    // are all kept.
    const std::size_t vb = values.size() - n;
    const std::size_t kb = keys.size() - n;
    for (std::size_t i = 0; i < n; ++i)
      members.emplace_back(std::move(keys[kb + i]), std::move(values[vb + i]));
    // The entries from here up were moved from; dropping them uncovers the enclosing container's
    // entries before the new object is pushed.
    values.resize(vb);
    keys.resize(kb);
    values.emplace_back(std::move(members));
    pendingKey = false;
    open.pop_back();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    inPart = true;
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    // The Value is built before endPart(), as the text may be a view of `part`.
    values.push_back(stringValue(whole({s.data(), s.size()})));
    pendingKey = false;
    endPart();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    inPart = true;
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    keys.push_back(keyText(whole({s.data(), s.size()})));
    // Stays true until the value completes, so an error in between reads "after object key" rather
    // than "after object key:value pair".
    pendingKey = true;
    endPart();
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    part.append(s.data(), s.size());
    inPart = true;
    return true;
  }
  // The integer and double events all end here with their converted value ignored. Keeping the
  // text preserves 0.10, 1E400 and integers wider than 64 bits exactly.
  bool number(bj::string_view s) {
    values.push_back(Value::Number(whole({s.data(), s.size()})));
    pendingKey = false;
    endPart();
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_bool(bool b, bj::error_code&) {
    values.emplace_back(b);
    pendingKey = false;
    return true;
  }
  bool on_null(bj::error_code&) {
    values.emplace_back();
    pendingKey = false;
    return true;
  }
  // The tokenizer needs these callbacks to compile; comments are not enabled in parseOptions, so
  // one in the input is a syntax error.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

using Parser = bj::basic_parser<Builder>;

// Shared by all the readers, so they accept the same texts and the same depth.
bj::parse_options parseOptions(const ParseOptions& o) {
  bj::parse_options p;
  p.max_depth = o.maxDepth;
  // Invalid UTF-8 is read as U+FFFD by the builder instead of failing.
  p.allow_invalid_utf8 = true;
  return p;
}

// Exactly JSON's four white space characters. std::isspace would also take vertical tab and form
// feed, which JSON refuses.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Go's quoteChar: the offending byte in single quotes.
std::string quoteChar(unsigned char c) {
  // Both quote characters get a form of their own; other bytes outside printable ASCII become two
  // hex digits, so 0x01 gives '\x01' and 0xff gives '\xff'.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  const char* hex = "0123456789abcdef";
  return std::string("'\\x") + hex[c >> 4] + hex[c & 15] + "'";
}

// Where the tokenizer stood when it failed: the open containers and whether a member name
// waits for its value.
struct place {
  // A reference to the handler's list, so a place must not outlive the parser it was taken from.
  const std::vector<char>& open;
  bool pendingKey;
};

// Turns a tokenizer failure at `pos` into the reader's wording. The order of the tests matters:
// depth and early end come first because they name no byte, and the check on `pos` also protects
// the read of text[pos].
Error syntaxError(const bj::error_code& ec, std::string_view text, std::size_t pos,
                  const place& b) {
  if (ec == bj::error::too_deep) return Error::Wrap("exceeded max depth", ErrTooDeep);
  if (ec == bj::error::incomplete || pos >= text.size())
    return Error::Wrap("unexpected end of JSON input", ErrSyntax);
  // Name the place as Go's scanner does, from the open container and the byte before.
  unsigned char c = static_cast<unsigned char>(text[pos]);
  // Steps back over white space to the last significant byte. In {"a" 1} the failure is at '1' and
  // `prev` becomes the closing quote; with an open object and a pending key the result is "after
  // object key".
  std::size_t k = pos;
  while (k > 0 && isSpace(text[k - 1])) --k;
  char prev = k > 0 ? text[k - 1] : '\0';
  char in = b.open.empty() ? '\0' : b.open.back();
  std::string where;
  // Escape failures are tested before the structural cases, since the bytes around them are string
  // content and say nothing about containers.
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate ||
      ec == bj::error::expected_hex_digit || ec == bj::error::expected_utf16_escape ||
      prev == '\\') {
    where = "in string escape code";
  } else if (ec == bj::error::exponent_overflow) {
    where = "in exponent of numeric literal";
  } else if (c < 0x20 && !isSpace(static_cast<char>(c))) {
    where = "in string literal";
  } else if (in == 'o' && (prev == '{' || prev == ',')) {
    where = "looking for beginning of object key string";
  } else if (prev == ':' || prev == '[' || prev == ',' || k == 0) {
    where = "looking for beginning of value";
  } else if (in == 'o') {
    where = b.pendingKey ? "after object key" : "after object key:value pair";
  } else if (in == 'a') {
    where = "after array element";
  } else {
    where = "looking for beginning of value";
  }
  return Error::Wrap(
      "invalid character " + quoteChar(static_cast<unsigned char>(text[pos])) + " " + where,
      ErrSyntax);
}

Error syntaxError(const bj::error_code& ec, std::string_view text, std::size_t pos,
                  const Builder& b) {
  // Adapts the Builder to the common form, which the Forwarder's caller fills in by hand.
  return syntaxError(ec, text, pos, place{b.open, b.pendingKey});
}

// `at` must be below text.size(); callers check that unread bytes remain.
Error trailingData(std::string_view text, std::size_t at) {
  return Error::Wrap("invalid character " + quoteChar(static_cast<unsigned char>(text[at])) +
                         " after top-level value",
                     ErrTrailingData);
}

}  // namespace

Result<Value> Parse(std::string_view text, ParseOptions options) {
  Parser p(parseOptions(options));
  bj::error_code ec;
  // The false says no more input follows, so a text cut short is an error instead of a pause, and
  // a number at the very end is complete.
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) return Fail(syntaxError(ec, text, n, p.handler()));
  if (n < text.size()) return Fail(trailingData(text, n));
  // Success means one whole document was read, so the stack holds exactly its root value.
  return std::move(p.handler().values.back());
}

namespace {

// Hands the tokenizer's events on to a TokenHandler, joining split strings and numbers and
// repairing invalid UTF-8 as the Builder does.
struct Forwarder {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Forwarder(TokenHandler& h) : to(h) {}
  // The caller's handler is held by reference and must outlive the parse.
  TokenHandler& to;
  std::vector<char> open;
  std::string part;
  // Separate from `part`, because the text being repaired may itself be a view of `part`.
  std::string repaired;
  bool inPart = false;
  bool pendingKey = false;

  std::string_view whole(bj::string_view last) {
    if (!inPart) return {last.data(), last.size()};
    part.append(last.data(), last.size());
    inPart = false;
    return part;
  }
  // Valid text passes through without a copy. A repaired text lives in `repaired` until the next
  // repair, one reason why handlers must not keep the view.
  std::string_view valid(std::string_view s) {
    std::size_t bad = text::FirstInvalidUTF8(s);
    if (bad == std::string_view::npos) return s;
    repaired = detail::replaceInvalidUTF8(s, bad);
    return repaired;
  }
  bool appendPart(bj::string_view s) {
    part.append(s.data(), s.size());
    inPart = true;
    return true;
  }
  // Runs after the handler has returned, as it clears the buffer the handler's view may point
  // into. It also marks the enclosing member complete.
  bool done() {
    part.clear();
    pendingKey = false;
    return true;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    open.push_back('a');
    to.beginArray();
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    open.pop_back();
    to.endArray();
    return done();
  }
  bool on_object_begin(bj::error_code&) {
    open.push_back('o');
    to.beginObject();
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    open.pop_back();
    to.endObject();
    return done();
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return appendPart(s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    to.string(valid(whole(s)));
    return done();
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return appendPart(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    to.key(valid(whole(s)));
    // done() would not fit here: it clears pendingKey, which must become true after a name.
    part.clear();
    pendingKey = true;
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) { return appendPart(s); }
  bool number(bj::string_view s) {
    // No UTF-8 check is needed, since a JSON number consists of ASCII characters.
    to.number(whole(s));
    return done();
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_bool(bool b, bj::error_code&) {
    to.literal(b ? "true" : "false");
    return done();
  }
  bool on_null(bj::error_code&) {
    to.literal("null");
    return done();
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at `at`, or -1.
long utf16Escape(std::string_view s, std::size_t at) {
  // Checking for six remaining bytes first keeps the reads below in range, and lets callers probe
  // past the end of the text: they simply get -1.
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long u = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    int h = hexDigit(s[k]);
    if (h < 0) return -1;
    u = u * 16 + h;
  }
  return u;
}

// The tokenizer refuses an escaped surrogate without its other half, where the system reads it
// as U+FFFD. Such an escape is rewritten to "\ufffd", which has the same length, so offsets and
// error texts stay those of the input. Empty when the text has none.
std::optional<std::string> replaceLoneSurrogates(std::string_view s) {
  std::optional<std::string> out;
  for (std::size_t i = s.find('\\'); i != std::string_view::npos; i = s.find('\\', i)) {
    long u = utf16Escape(s, i);
    if (u < 0xD800 || u > 0xDFFF) {
      i += 2;  // any other escape (or a malformed one, left to the tokenizer)
      continue;
    }
    if (u < 0xDC00) {
      long low = utf16Escape(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    // The copy is made at the first replacement. The scan goes on reading `s`, whose offsets still
    // match the copy because both spellings take six bytes.
    if (!out) out.emplace(s);
    out->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return out;
}

}  // namespace

Status Tokens(std::string_view text, TokenHandler& handler, ParseOptions options) {
  std::optional<std::string> repaired = replaceLoneSurrogates(text);
  // `text` now views `repaired`, which therefore has to live until the errors below have been
  // built.
  if (repaired) text = *repaired;
  bj::basic_parser<Forwarder> p(parseOptions(options), handler);
  bj::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    const Forwarder& f = p.handler();
    return Fail(syntaxError(ec, text, n, place{f.open, f.pendingKey}));
  }
  if (n < text.size()) return Fail(trailingData(text, n));
  return {};
}

struct Decoder::State {
  explicit State(ParseOptions o) : parser(parseOptions(o)) {}
  Parser parser;
  Source source;
  std::string_view piece;  // the current piece of input
  std::size_t pos = 0;     // read position in `piece`
  // base + pos is the count of consumed bytes, and fill() keeps that sum unchanged when it moves
  // to another piece.
  std::size_t base = 0;    // bytes of input before `piece`
  bool ended = false;      // the source reported its end
  std::optional<Error> error;

  // Makes sure `piece` has unread bytes; false at the end of input.
  Result<bool> fill() {
    // The source is asked again only after the current piece is used up, so it may reuse its
    // buffer. An empty piece sets `ended`, after which the source is not called again.
    while (pos >= piece.size()) {
      if (ended) return false;
      base += piece.size();
      piece = {};
      pos = 0;
      Result<std::string_view> next = source();
      if (!next) return Fail(next.error());
      if (next->empty()) {
        ended = true;
        return false;
      }
      piece = *next;
    }
    return true;
  }
};

Decoder::Decoder(std::string_view input, ParseOptions options)
    : state_(std::make_unique<State>(options)) {
  // The lambda hands over the whole input once, then an empty piece for the end. It keeps a view,
  // so the input's bytes must outlive the Decoder.
  bool given = false;
  state_->source = [input, given]() mutable -> Result<std::string_view> {
    if (given) return std::string_view();
    given = true;
    return input;
  };
}

Decoder::Decoder(Source source, ParseOptions options) : state_(std::make_unique<State>(options)) {
  state_->source = std::move(source);
}

// Defined here, where State is complete, because destroying a unique_ptr needs the full type. A
// moved-from Decoder has no state and may only be assigned to or destroyed.
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

std::size_t Decoder::offset() const { return state_->base + state_->pos; }

Result<std::optional<Value>> Decoder::next() {
  State& s = *state_;
  // After a failure the position inside the broken value is meaningless, so the stored error is
  // returned without reading further.
  if (s.error) return Fail(*s.error);
  auto failWith = [&](Error e) -> Result<std::optional<Value>> {
    s.error = e;
    return Fail(std::move(e));
  };
  // Skip the white space before the value; only space left means the end.
  for (;;) {
    Result<bool> more = s.fill();
    if (!more) return failWith(more.error());
    // Running out of input between values is a normal end, not an error, and later calls come back
    // here with the same result.
    if (!*more) return std::optional<Value>();
    while (s.pos < s.piece.size() && isSpace(s.piece[s.pos])) ++s.pos;
    if (s.pos < s.piece.size()) break;
  }
  // reset() readies the tokenizer for a new document but leaves the handler's contents alone, so
  // those are cleared separately.
  s.parser.reset();
  s.parser.handler().clear();
  bj::error_code ec;
  for (;;) {
    std::string_view rest = s.piece.substr(s.pos);
    // The true lets a value pause at the end of a piece: its unfinished state stays in the parser
    // and Builder, and the next round continues it.
    std::size_t n = s.parser.write_some(true, rest.data(), rest.size(), ec);
    if (ec) {
      s.pos += n;
      return failWith(syntaxError(ec, s.piece, s.pos, s.parser.handler()));
    }
    s.pos += n;
    if (s.parser.done()) break;
    Result<bool> more = s.fill();
    if (!more) return failWith(more.error());
    if (!*more) {
      // Tells the parser that nothing follows. The number 12 at the end of input completes only
      // now, since another digit might have come; an open array or string fails instead.
      s.parser.write_some(false, nullptr, 0, ec);
      if (ec) return failWith(Error::Wrap("unexpected end of JSON input", ErrSyntax));
      break;
    }
  }
  Value v = std::move(s.parser.handler().values.back());
  s.parser.handler().clear();
  return std::optional<Value>(std::move(v));
}

}  // namespace vorn::platform::json
