#pragma once
// The one-byte PostgreSQL-family type "char" and its arrays. The row reader delivers a "char"
// value as its integer code and an array as "pg-char-array:" + the array of codes; the
// engine's own texts (a character, {a,b}) are read too, and both give the same key.
#include <string_view>

#include "transfer/types.h"
#include "transfer/value.h"

namespace vorn::transfer {

// Key "char:" + the byte as a signed decimal; write value a pgCharArgument. A string is the
// character itself (empty is byte 0, one byte below 128 is that byte); a number must be a
// decimal integer from -128 to 127.
valueResult pgCatalogCharValue(const inputValue& value);

// The "array:" key over the codes as 8-bit integers; write value a pgCharArrayArgument of the
// canonical array text of codes. The array reader comes from the suppliers; without one every
// value is refused.
valueResult pgCatalogCharArrayValue(std::string_view text, const fieldType& field);
valueResult pgCatalogCharArrayValue(std::string_view text, const fieldType& field,
                                    const valueSuppliers& suppliers);

}  // namespace vorn::transfer
