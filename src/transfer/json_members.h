#pragma once
// JSON documents read token by token with the rules of the system's JSON reader (numbers kept
// as their text, strings unescaped to UTF-8 with U+FFFD for each invalid byte or lone surrogate
// escape), for the two questions value code asks of a document: does some object repeat a
// member name, and what is its canonical text (members sorted, the last of repeated names
// kept, no white space).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::transfer {

enum class jsonTokenType : unsigned char {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  String,  // a string value or a member name; text() is the unescaped string
  Number,  // text() is the number as written
  True,
  False,
  Null,
  End,    // nothing but white space is left after a complete value
  Error,  // malformed input; every later call gives Error again
};

// A reader of the tokens of one JSON value. Separators (commas and colons) are checked and
// skipped; a member name arrives as a String token while isKey() is true.
class jsonTokenReader {
 public:
  explicit jsonTokenReader(std::string_view text, size_t maxDepth = 10000);

  jsonTokenType next();
  std::string_view text() const { return token_; }  // valid until the next call
  bool isKey() const { return key_; }

 private:
  // What the reader expects next.
  enum class place : unsigned char { Value, ArrayFirst, ArrayNext, KeyFirst, KeyNext, Done };
  jsonTokenType fail();
  jsonTokenType readValue();
  jsonTokenType readKey();
  bool readString();
  bool readNumber();
  void afterValue();
  void skipSpace();

  std::string_view in_;
  size_t pos_ = 0;
  size_t maxDepth_;
  std::vector<char> open_;  // 'a' or 'o' per open container
  place expect_ = place::Value;
  bool failed_ = false;
  bool key_ = false;
  std::string_view token_;
  std::string buf_;  // unescaped strings
};

// One value from the reader: whether some object in it repeats a member name (after
// unescaping) and whether it is well formed. Names are compared per object only.
struct jsonMemberScan {
  bool duplicate = false;
  bool wellFormed = false;
};
jsonMemberScan scanJSONMembers(jsonTokenReader& reader);

// True only when the text is one well-formed JSON value, followed by nothing but white space,
// with a duplicate member name in some object.
bool duplicateJSONMember(std::string_view text);

// True when the text is exactly one well-formed JSON value (white space around it allowed).
bool wellFormedJSON(std::string_view text);

// The canonical text of one JSON value: compact, object members in byte order of their names
// (of repeated names only the last), numbers as written, strings escaped as stored documents
// escape them. Appended to out; false (out unchanged) when the text is not exactly one value.
bool canonicalJSON(std::string_view text, std::string& out);

}  // namespace vorn::transfer
