#pragma once
// KingbaseES catalog types as target SQL, and the values of its BINARY/VARBINARY, SYS.BIT,
// SYS.BIT array and REGNAMESPACE types: validated and normalised into value keys and write
// values. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/data_plan.h"
#include "transfer/type_sql.h"
#include "transfer/types.h"
#include "transfer/value.h"

namespace vorn::transfer {

// The SQL form of a KingbaseES catalog declaration ("[]" once per dimension): handled with text,
// a refusal (handled, empty text), or not handled, leaving the general rules to decide.
engineTypeSQL kingbaseCatalogTypeSQL(std::string_view name, std::string_view parameters,
                                     std::string_view suffix, std::string_view lengthUnit,
                                     int32_t dimensions);

// "0x" + hexadecimal digits, or standard base64 of such a text; "0x" alone is zero bytes.
std::optional<std::string> parseKingbaseBinary(std::string_view text);
// "0x" + the bytes in upper-case hexadecimal.
std::string kingbaseBinaryText(std::string_view bytes);
// Key "x:" + base64 of the bytes; write value the kingbaseBinaryText. Sizes as the field has them.
valueResult kingbaseBinaryValue(std::string_view text, const fieldType& field);
// A byte value between a KingbaseES binary field and another binary field (either side may be
// an openGauss RAW); the value must be a text.
convertedValue convertKingbaseBinaryWire(const platform::json::Value& value,
                                         const fieldType& source, const fieldType& target);

// A SYS.BIT array as the row reader gives it ("kb-bit-array:" + hexadecimal of the binary array
// image): key "kb-bit-array:" + the canonical image in lower-case hexadecimal, write value a
// kingbaseBitArrayArgument of it.
valueResult kingbaseBitArrayValue(std::string_view text);
// Checks a SYS.BIT array image and clears the low byte of its has-null flag when no element is
// NULL, in place.
bool canonicalizeKingbaseBitArray(std::string& image);

// A SYS.BIT value read as "0x" + 2 to 16 hexadecimal digits: key "kingbase:" + the text in
// lower case, write value the kingbaseBitLiteral of its binary digits.
valueResult kingbaseCompatibilityBitValue(std::string_view text, const typeParts& parts);

// A REGNAMESPACE value (a schema name, quoted or not): key "kingbase:namespace:" + the name,
// write value the name as a quoted identifier.
valueResult kingbaseNamespaceValue(std::string_view text);

}  // namespace vorn::transfer
