#pragma once
// OceanBase collection and bitmap types: collection declarations (ARRAY, MAP, VECTOR,
// SPARSEVECTOR) as a type tree and back as SQL, collection value texts as one canonical text
// (sorted maps, canonical numbers, strings re-escaped), and roaring bitmap texts. The openGauss
// dense vector shares the tree.
//
// The canonical text is what two collection values are compared by, so it must be the same for
// two texts of one value and differ for two different values; a text that cannot be read
// exactly is refused as a whole rather than guessed.
//
// Pure functions; any thread may call them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "transfer/collection_type.h"
#include "transfer/types.h"
#include "transfer/value.h"

namespace vorn::transfer {

// The type tree of a collection declaration (any case and spacing), or null when it is none.
// MAP only at the top with a number or VARCHAR key, ARRAY nested at most six levels, VECTOR(n)
// with n from 1 to 16000, SPARSEVECTOR bare, VARCHAR(n) only as an element; INTEGER reads INT.
std::shared_ptr<const oceanCollectionType> parseOceanCollection(std::string_view declaration);

// The canonical SQL of a node: MAP(INT,VARCHAR(5)), ARRAY(INT UNSIGNED), VECTOR(3).
std::string declaration(const oceanCollectionType& node);

// The node holds FLOAT, VECTOR or SPARSEVECTOR somewhere: its values compare only when their
// floats were read exactly.
bool needsExactFloat(const oceanCollectionType& node);

// The dense vector an openGauss PG_CATALOG.VECTOR declaration without dimensions, length unit
// and suffix stands for: VECTOR(n) with its parameters, VECTOR of size -1 without; else null.
std::shared_ptr<const oceanCollectionType> openGaussDenseVector(const typeParts& parts);

// A hand-written test equal to the pattern
// (?i)^([+-]?)(?:(\d+)(?:\.(\d*))?|\.(\d+))(?:e([+-]?\d+))?$ : a plain decimal float token, no
// "inf", "nan", hexadecimal or digit separators.
bool decimalFloatToken(std::string_view token);

// A cursor over one collection value text. Each step appends the canonical text of what it read
// to `out` and answers false when the text is not a value of the node; the cursor is then of no
// further use.
class oceanCollectionParser {
 public:
  // `escapes`: backslash escapes are allowed in string elements.
  oceanCollectionParser(std::string_view text, bool escapes) : rest_(text), escapes_(escapes) {}

  // Skips leading white space; consumes the token when the text begins with it.
  bool take(std::string_view token);
  // One value of the node; "NULL" is taken only when nulls are allowed.
  bool value(const oceanCollectionType& node, bool nullsAllowed, std::string& out);
  // "[" values "]". count -1: any number of elements, NULL among them; otherwise exactly count
  // elements, none NULL.
  bool array(const oceanCollectionType& element, int32_t count, std::string& out);
  // "{" key ":" value, ... "}" with unique keys, written in ascending byte order of the entries.
  bool mapping(const oceanCollectionType& key, const oceanCollectionType& value,
               bool valuesNotNull, std::string& out);
  // The canonical text of a number token of the node's number type.
  static bool number(const oceanCollectionType& node, std::string_view token, std::string& out);

  // What is left of the text.
  std::string_view rest() const { return rest_; }

 private:
  void skipSpace();
  bool string(int32_t size, std::string& out);

  std::string_view rest_;
  bool escapes_ = false;
};

// The value key "ob:" + canonical text and the canonical text as write value of a collection
// value text; not ok unless the whole text (up to trailing spaces) is one value of the node.
valueResult oceanCollectionValue(std::string_view text, const oceanCollectionType& node,
                                 bool escapes);

// A roaring bitmap text: empty, or canonical unsigned 64-bit decimals in strictly ascending
// order joined by ",". Key "ob-bitmap:" + text, write value an oceanBitmapArgument of it.
valueResult oceanBitmapValue(std::string_view text);

}  // namespace vorn::transfer
