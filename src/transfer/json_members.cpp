#include "transfer/json_members.h"

#include <algorithm>
#include <numeric>

#include "platform/json/writer.h"
#include "platform/text/unicode.h"

namespace vorn::transfer {

namespace text = platform::text;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

jsonTokenReader::jsonTokenReader(std::string_view text, size_t maxDepth)
    : in_(text), maxDepth_(maxDepth) {}

jsonTokenType jsonTokenReader::fail() {
  failed_ = true;
  token_ = {};
  return jsonTokenType::Error;
}

void jsonTokenReader::skipSpace() {
  while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
}

// After a complete value: the container (if any) now expects a separator or its end.
void jsonTokenReader::afterValue() {
  if (open_.empty()) {
    expect_ = place::Done;
  } else {
    expect_ = open_.back() == 'o' ? place::KeyNext : place::ArrayNext;
  }
}

jsonTokenType jsonTokenReader::readKey() {
  skipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '"' || !readString()) return fail();
  skipSpace();
  if (pos_ >= in_.size() || in_[pos_] != ':') return fail();
  ++pos_;
  expect_ = place::Value;
  key_ = true;
  return jsonTokenType::String;
}

jsonTokenType jsonTokenReader::readValue() {
  skipSpace();
  if (pos_ >= in_.size()) return fail();
  char c = in_[pos_];
  switch (c) {
    case '{':
    case '[':
      if (open_.size() >= maxDepth_) return fail();
      ++pos_;
      open_.push_back(c == '{' ? 'o' : 'a');
      expect_ = c == '{' ? place::KeyFirst : place::ArrayFirst;
      return c == '{' ? jsonTokenType::BeginObject : jsonTokenType::BeginArray;
    case '"':
      if (!readString()) return fail();
      afterValue();
      return jsonTokenType::String;
    case 't':
    case 'f':
    case 'n': {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (in_.substr(pos_, word.size()) != word) return fail();
      pos_ += word.size();
      token_ = word;
      afterValue();
      return c == 't' ? jsonTokenType::True : c == 'f' ? jsonTokenType::False : jsonTokenType::Null;
    }
    default:
      if ((c == '-' || isDigit(c)) && readNumber()) {
        afterValue();
        return jsonTokenType::Number;
      }
      return fail();
  }
}

jsonTokenType jsonTokenReader::next() {
  if (failed_) return jsonTokenType::Error;
  key_ = false;
  skipSpace();
  char c = pos_ < in_.size() ? in_[pos_] : '\0';
  auto close = [&](jsonTokenType t) {
    ++pos_;
    open_.pop_back();
    afterValue();
    token_ = {};
    return t;
  };
  switch (expect_) {
    case place::Done:
      if (pos_ != in_.size()) return fail();
      token_ = {};
      return jsonTokenType::End;
    case place::Value:
      return readValue();
    case place::ArrayFirst:
      if (c == ']') return close(jsonTokenType::EndArray);
      return readValue();
    case place::ArrayNext:
      if (c == ']') return close(jsonTokenType::EndArray);
      if (c != ',') return fail();
      ++pos_;
      return readValue();
    case place::KeyFirst:
      if (c == '}') return close(jsonTokenType::EndObject);
      return readKey();
    case place::KeyNext:
      if (c == '}') return close(jsonTokenType::EndObject);
      if (c != ',') return fail();
      ++pos_;
      return readKey();
  }
  return fail();
}

// -?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?
bool jsonTokenReader::readNumber() {
  size_t a = pos_, i = pos_;
  if (i < in_.size() && in_[i] == '-') ++i;
  if (i >= in_.size() || !isDigit(in_[i])) return false;
  if (in_[i] == '0') {
    ++i;
  } else {
    while (i < in_.size() && isDigit(in_[i])) ++i;
  }
  if (i < in_.size() && in_[i] == '.') {
    ++i;
    if (i >= in_.size() || !isDigit(in_[i])) return false;
    while (i < in_.size() && isDigit(in_[i])) ++i;
  }
  if (i < in_.size() && (in_[i] == 'e' || in_[i] == 'E')) {
    ++i;
    if (i < in_.size() && (in_[i] == '+' || in_[i] == '-')) ++i;
    if (i >= in_.size() || !isDigit(in_[i])) return false;
    while (i < in_.size() && isDigit(in_[i])) ++i;
  }
  pos_ = i;
  token_ = in_.substr(a, i - a);
  return true;
}

// A string at pos_ (on its opening quote), unescaped into buf_ unless it needs no change.
bool jsonTokenReader::readString() {
  size_t i = pos_ + 1;
  size_t start = i;
  // Fast path: no escapes and only ASCII.
  while (i < in_.size()) {
    unsigned char c = static_cast<unsigned char>(in_[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  if (i < in_.size() && in_[i] == '"') {
    token_ = in_.substr(start, i - start);
    pos_ = i + 1;
    return true;
  }
  buf_.assign(in_.substr(start, i - start));
  while (i < in_.size()) {
    unsigned char c = static_cast<unsigned char>(in_[i]);
    if (c == '"') {
      token_ = buf_;
      pos_ = i + 1;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      text::DecodedRune d = text::DecodeRune(in_, i);
      if (d.rune == text::RuneError && d.size == 1) {
        text::AppendRune(buf_, text::RuneError);
      } else {
        buf_.append(in_.substr(i, static_cast<size_t>(d.size)));
      }
      i += static_cast<size_t>(d.size);
      continue;
    }
    if (c != '\\') {
      buf_ += static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 >= in_.size()) return false;
    char e = in_[i + 1];
    i += 2;
    switch (e) {
      case '"': buf_ += '"'; break;
      case '\\': buf_ += '\\'; break;
      case '/': buf_ += '/'; break;
      case 'b': buf_ += '\b'; break;
      case 'f': buf_ += '\f'; break;
      case 'n': buf_ += '\n'; break;
      case 'r': buf_ += '\r'; break;
      case 't': buf_ += '\t'; break;
      case 'u': {
        auto hex4 = [&](size_t at, char32_t& out) {
          if (at + 4 > in_.size()) return false;
          out = 0;
          for (size_t k = 0; k < 4; ++k) {
            int h = hexValue(in_[at + k]);
            if (h < 0) return false;
            out = out * 16 + static_cast<char32_t>(h);
          }
          return true;
        };
        char32_t r;
        if (!hex4(i, r)) return false;
        i += 4;
        if (r >= 0xD800 && r < 0xE000) {
          // A surrogate pair, or U+FFFD for a lone half.
          char32_t r2;
          if (r < 0xDC00 && i + 6 <= in_.size() && in_[i] == '\\' && in_[i + 1] == 'u' &&
              hex4(i + 2, r2) && r2 >= 0xDC00 && r2 < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
            i += 6;
          } else {
            r = text::RuneError;
          }
        }
        text::AppendRune(buf_, r);
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

jsonMemberScan scanJSONMembers(jsonTokenReader& reader) {
  jsonMemberScan result;
  // The names of the open objects, one arena; each object remembers where its names start.
  std::string arena;
  std::vector<std::pair<size_t, size_t>> names;  // offset and length in arena
  std::vector<size_t> objectStart;               // index into names, per open object
  std::vector<char> open;
  auto closeObject = [&] {
    size_t from = objectStart.back();
    objectStart.pop_back();
    auto name = [&](size_t k) {
      return std::string_view(arena).substr(names[k].first, names[k].second);
    };
    size_t n = names.size() - from;
    if (!result.duplicate && n > 1) {
      std::vector<size_t> idx(n);
      std::iota(idx.begin(), idx.end(), from);
      std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return name(a) < name(b); });
      for (size_t k = 1; k < n; ++k)
        if (name(idx[k]) == name(idx[k - 1])) result.duplicate = true;
    }
    size_t keep = from < names.size() ? names[from].first : arena.size();
    names.resize(from);
    arena.resize(keep);
  };
  do {
    jsonTokenType t = reader.next();
    switch (t) {
      case jsonTokenType::BeginObject:
        open.push_back('o');
        objectStart.push_back(names.size());
        break;
      case jsonTokenType::BeginArray:
        open.push_back('a');
        break;
      case jsonTokenType::EndObject:
        if (open.empty() || open.back() != 'o') return {};
        open.pop_back();
        closeObject();
        break;
      case jsonTokenType::EndArray:
        if (open.empty() || open.back() != 'a') return {};
        open.pop_back();
        break;
      case jsonTokenType::String:
        if (reader.isKey()) {
          if (open.empty() || open.back() != 'o') return {};
          names.emplace_back(arena.size(), reader.text().size());
          arena += reader.text();
        }
        break;
      case jsonTokenType::Number:
      case jsonTokenType::True:
      case jsonTokenType::False:
      case jsonTokenType::Null:
        break;
      default:
        return {};
    }
  } while (!open.empty());
  result.wellFormed = true;
  return result;
}

bool duplicateJSONMember(std::string_view text) {
  jsonTokenReader reader(text);
  jsonMemberScan scan = scanJSONMembers(reader);
  return scan.wellFormed && scan.duplicate && reader.next() == jsonTokenType::End;
}

bool wellFormedJSON(std::string_view text) {
  jsonTokenReader reader(text);
  return scanJSONMembers(reader).wellFormed && reader.next() == jsonTokenType::End;
}

bool canonicalJSON(std::string_view text, std::string& out) {
  struct member {
    std::string name;
    size_t offset, length;  // of the canonical value in the frame's buffer
  };
  struct frame {
    bool object;
    std::string buf;
    std::vector<member> members;
    std::string pendingName;
    bool first = true;
  };
  jsonTokenReader reader(text);
  std::vector<frame> stack;
  std::string scratch;
  std::string result;
  bool haveResult = false;
  // Places one finished value into the enclosing container (or makes it the result).
  auto emit = [&](std::string_view value) {
    if (stack.empty()) {
      result.assign(value);
      haveResult = true;
      return;
    }
    frame& f = stack.back();
    if (f.object) {
      f.members.push_back({std::move(f.pendingName), f.buf.size(), value.size()});
      f.pendingName.clear();
    } else if (!f.first) {
      f.buf += ',';
    }
    f.first = false;
    f.buf += value;
  };
  for (;;) {
    jsonTokenType t = reader.next();
    switch (t) {
      case jsonTokenType::BeginObject:
      case jsonTokenType::BeginArray:
        stack.push_back(frame{t == jsonTokenType::BeginObject, {}, {}, {}, true});
        continue;
      case jsonTokenType::EndArray: {
        if (stack.empty() || stack.back().object) return false;
        std::string done = "[" + std::move(stack.back().buf) + "]";
        stack.pop_back();
        emit(done);
        break;
      }
      case jsonTokenType::EndObject: {
        if (stack.empty() || !stack.back().object) return false;
        frame& f = stack.back();
        std::vector<size_t> order(f.members.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
          return f.members[a].name < f.members[b].name;
        });
        std::string done = "{";
        bool firstMember = true;
        for (size_t k = 0; k < order.size(); ++k) {
          // Of repeated names only the last survives.
          if (k + 1 < order.size() && f.members[order[k + 1]].name == f.members[order[k]].name)
            continue;
          const member& m = f.members[order[k]];
          if (!firstMember) done += ',';
          firstMember = false;
          platform::json::AppendString(done, m.name, true);
          done += ':';
          done.append(f.buf, m.offset, m.length);
        }
        done += '}';
        stack.pop_back();
        emit(done);
        break;
      }
      case jsonTokenType::String:
        if (reader.isKey()) {
          if (stack.empty() || !stack.back().object) return false;
          stack.back().pendingName.assign(reader.text());
          continue;
        }
        scratch.clear();
        platform::json::AppendString(scratch, reader.text(), true);
        emit(scratch);
        break;
      case jsonTokenType::Number:
        emit(reader.text());
        break;
      case jsonTokenType::True:
        emit("true");
        break;
      case jsonTokenType::False:
        emit("false");
        break;
      case jsonTokenType::Null:
        emit("null");
        break;
      default:
        return false;
    }
    if (stack.empty()) break;
  }
  if (!haveResult || reader.next() != jsonTokenType::End) return false;
  out += result;
  return true;
}

}  // namespace vorn::transfer
