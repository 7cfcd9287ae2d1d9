#pragma once
// OceanBase ENUM and SET columns: which declarations are one, whether a member list with its
// character set and collation is a definition the engine writes, the column type SQL of one, and
// the values of one.
//
// Member texts never reach SQL as text: each is written as the hexadecimal literal of its bytes,
// and only a character set and collation of the checked forms stand beside them.
//
// Pure functions; any thread may call them.
#include <string>
#include <string_view>

#include "domain/records.h"
#include "transfer/type_sql.h"
#include "transfer/types.h"
#include "transfer/value.h"

namespace vorn::transfer {

// "ENUM" or "SET" when the upper-cased declaration reads exactly so before its first "(";
// otherwise "" (a space before the parenthesis gives "").
std::string oceanChoiceKind(std::string_view declaration);

// The kind is given and the choice has 1 to 65535 members, a collation of the form
// [a-z][a-z0-9_]{0,63}, the character set utf8, utf8mb3, utf8mb4 or ascii, members of valid
// UTF-8 without NUL, no two alike, at most 65536 bytes with 2 more per member, and for a SET no
// member holding ",".
bool validOceanChoice(std::string_view kind, const domain::OceanChoiceType* choice);

// KIND(X'..', ...) CHARACTER SET charset COLLATE collation for a valid definition; refused
// otherwise.
typeSQLAnswer oceanChoiceSQL(std::string_view kind, const domain::OceanChoiceType* choice);

// An ENUM value is one member: key "enum:" + member. A SET value lists members in the members'
// order, each at most once, joined by "," (empty for the empty set): key "set:" + value. A SET
// with an empty member takes no value, since its values cannot be told apart. The write value is
// the text unchanged.
valueResult oceanChoiceValue(std::string_view text, const fieldType& field);

}  // namespace vorn::transfer
