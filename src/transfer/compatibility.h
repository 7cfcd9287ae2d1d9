#pragma once
// Whether a value classified under one column type can be written into another unchanged, with
// no conversion step. Data planning passes such values through (others it converts) and refuses
// key columns whose types are not compatible. The answer concerns the kind of value only: each
// value is still checked against the target type when it is keyed.
//
// Pure functions; call them once per column pair, not per value.
#include <string_view>

#include "transfer/types.h"

namespace vorn::transfer {

bool compatibleFields(const fieldType& source, const fieldType& target);

// The element rules for two PostgreSQL-family arrays whose declarations differ.
bool compatiblePGArrayElements(const fieldType& source, const fieldType& target);

// Whether an array of the element name moves between two PostgreSQL-family engines as it is.
bool portablePGArray(std::string_view name, std::string_view sourceEngine,
                     std::string_view targetEngine);

// Integer arrays whose target element holds every value of the source element.
bool compatiblePGIntegerArrays(const fieldType& source, const fieldType& target);

// JSON whose text the engine keeps exactly as written: openGauss JSON, KingbaseES
// PG_CATALOG.JSON (and arrays of them).
bool exactPGTextJSON(const fieldType& field);

// A KingbaseES BLOB, TINYBLOB, MEDIUMBLOB or LONGBLOB into an openGauss BYTEA (by type names;
// arrays of them included).
bool kingbaseBlobToOpenGauss(const fieldType& source, const fieldType& target);

}  // namespace vorn::transfer
