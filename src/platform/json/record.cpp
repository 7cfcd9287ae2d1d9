/*
 * Supplies the parts of record decoding that do not depend on the record type: two sentinel
 * errors, the functions that wrap them in a full message, the comparison of member names, and the
 * compact text of a value. The decoding templates call these and keep the context's path up to
 * date, so a message can name the member being read.
 */
#include "platform/json/record.h"

#include "platform/text/format.h"
#include "platform/text/unicode.h"

namespace vorn::platform::json {

const Error ErrUnknownField = Error::Sentinel("json: unknown field");
const Error ErrUnmarshalType = Error::Sentinel("json: cannot unmarshal");

namespace detail {

Error typeError(const Value& v, const std::string& target, const DecodeContext& c) {
  std::string what(Value::KindName(v.kind()));
  if (v.isNumber()) what += " " + std::string(v.numberText());
  std::string into;
  // An empty path means the root itself did not fit. With top "TableRec" and path columns,
  // choices, charset the result is "record field TableRec.columns.choices.charset".
  if (c.path.empty()) {
    into = "value";
  } else {
    into = "record field " + c.top;
    for (std::string_view k : c.path) {
      into += '.';
      into += k;
    }
  }
  return Error::Wrap(text::Sprintf("json: cannot unmarshal %s into %s of type %s", what, into, target),
                     ErrUnmarshalType);
}

Error unknownField(std::string_view key) {
  return Error::Wrap(text::Sprintf("json: unknown field %q", key), ErrUnknownField);
}

bool keyMatches(std::string_view declared, std::string_view given, bool exact) {
  if (exact) return declared == given;
  // Case folding can change the byte length of non-ASCII text, so unequal lengths do not settle
  // the answer here; EqualFold decides. The loop settles pure ASCII names and gives up at the
  // first byte of 0x80 or above.
  if (declared.size() == given.size()) {
    bool ascii = true;
    for (std::size_t i = 0; i < given.size(); ++i) {
      unsigned char a = static_cast<unsigned char>(declared[i]);
      unsigned char b = static_cast<unsigned char>(given[i]);
      if ((a | b) >= 0x80) {
        ascii = false;
        break;
      }
      if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
      if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
      if (a != b) return false;
    }
    if (ascii) return true;
  }
  return text::EqualFold(declared, given);
}

std::string compactText(const Value& v) {
  Result<std::string> t = Write(v, WriteOptions{.escapeHTML = false});
  return t ? *t : std::string("null");
}

}  // namespace detail
}  // namespace vorn::platform::json
