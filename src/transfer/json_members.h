#pragma once
// JSON documents read token by token with the rules of the system's JSON reader (numbers kept
// as their text, strings unescaped to UTF-8 with U+FFFD for each invalid byte or lone surrogate
// escape), for the two questions value code asks of a document: does some object repeat a
// member name, and what is its canonical text (members sorted, the last of repeated names
// kept, no white space).
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::transfer {

// Containers may nest this deep in a document a value holds.
inline constexpr size_t kMaxJSONDepth = 10000;

// One value: whether some object in it repeats a member name (after unescaping) and whether it
// is well formed (exactly one value, white space around it allowed). Names are compared per
// object only.
struct jsonMemberScan {
  bool duplicate = false;
  bool wellFormed = false;
};
jsonMemberScan scanJSONMembers(std::string_view text);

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
