/*
 * Turns "char" values and arrays into a key and a write value built from integer codes. A single
 * value is read right here; an array is passed to the supplied array reader with element types
 * chosen by the form of the text, and the result is rewrapped as a "char" array argument. A result
 * starts out refused, and `ok` is set only once key and write value are both in place.
 */
#include "transfer/pg_char.h"

#include <charconv>

#include "transfer/helpers.h"

namespace vorn::transfer {

namespace {

fieldType elementField(std::string name, FieldKind kind, int32_t size, const fieldType& column) {
  fieldType f;
  f.parts.name = std::move(name);
  f.engine = column.engine;
  f.kind = kind;
  f.size = size;
  return f;
}

}  // namespace

valueResult pgCatalogCharValue(const inputValue& value) {
  valueResult r;
  int64_t code = 0;
  if (value.isString()) {
    std::string_view s = value.text();
    if (s.size() > 1 || (s.size() == 1 && static_cast<unsigned char>(s[0]) >= 128)) return r;
    // Bytes of 128 and up were refused above, so the signedness of char has no effect here.
    code = s.empty() ? 0 : s[0];
  } else {
    std::optional<std::string> text = scalarText(value);
    if (!text) return r;
    std::optional<int64_t> n = parseSignedDecimal(*text, -128, 127);
    if (!n) return r;
    code = *n;
  }
  r.key = "char:";
  // The longest code, -128, takes four characters, so the conversion cannot run out of room.
  char buf[8];
  auto end = std::to_chars(buf, buf + sizeof buf, code).ptr;
  r.key.append(buf, end);
  r.write = pgCharArgument{code};
  r.ok = true;
  return r;
}

valueResult pgCatalogCharArrayValue(std::string_view text, const fieldType& field,
                                    const valueSuppliers& suppliers) {
  valueResult r;
  if (!suppliers.pgArrayWireValue) return r;
  static constexpr std::string_view rowPrefix = "pg-char-array:";
  // Row text such as {97} is codes on both sides; the engine's own {a} is read as a character and
  // written as the code 97.
  fieldType code = elementField("INTEGER", FieldKind::Integer, 8, field);
  valueResult a;
  if (text.starts_with(rowPrefix)) {
    a = suppliers.pgArrayWireValue(text.substr(rowPrefix.size()), code, code);
  } else {
    fieldType character = elementField("PG_CATALOG.\"CHAR\"", FieldKind::PGChar, -1, field);
    a = suppliers.pgArrayWireValue(text, character, code);
  }
  const std::string* canonical = std::get_if<std::string>(&a.write);
  if (!a.ok || !canonical) return r;
  r.key = std::move(a.key);
  r.write = pgCharArrayArgument{*canonical};
  r.ok = true;
  return r;
}

valueResult pgCatalogCharArrayValue(std::string_view text, const fieldType& field) {
  return pgCatalogCharArrayValue(text, field, engineValueSuppliers());
}

}  // namespace vorn::transfer
