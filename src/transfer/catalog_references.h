#pragma once
// Catalog-reference values in plans. Rows of a PostgreSQL-family source carry reg* and aclitem
// values as portable wire texts, never as the source's object identifiers. Here a wire text
// becomes its comparison key (the wire text itself) and the text the target's input function
// parses back into the object; the distinct references of a table are listed so that the
// workbench can verify them on the target; and a row value whose references were not verified
// there (PGReferenceOIDs of the plan settings) is refused.
//
// Pure functions over values; safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "transfer/plan_records.h"
#include "transfer/types.h"
#include "transfer/value.h"

namespace vorn::transfer {

// The reference kind ("regclass", ...) of a type's parts; "" when the type has parameters, a
// suffix, a length unit or more than 6 dimensions, or is no reference type.
std::string pgCatalogReferenceType(std::string_view name, std::string_view parameters,
                                   std::string_view suffix, std::string_view lengthUnit,
                                   int32_t dimensions);

// The value of a reference column: key = the wire text, write value = the target text of the
// reference (scalar) or the array literal (array field). Not ok when the text is no readable
// value of the field's kind and shape.
valueResult pgCatalogReferenceValue(std::string_view text, const fieldType& field);

// The text the target's input function for the reference's kind accepts, identifiers quoted
// for the engine: "-" for the zero-OID role, "=r/\"owner\"" for an item granted to PUBLIC.
std::string pgReferenceQualified(const domain::PGCatalogReference& ref, std::string_view engine);

// A PostgreSQL array literal of the elements (row-major, as many as the sizes' product): with a
// bounds prefix ("[0:1]=") only when some lower bound is not 1; NULL for a null element.
std::string pgCatalogReferenceArrayParameter(
    const std::vector<domain::PGReferenceArrayDimension>& dimensions,
    const std::vector<std::optional<domain::PGCatalogReference>>& elements,
    std::string_view engine);

// The references of one reference-column value: the elements of an array of `kind` (nulls
// included) when `array` is set, else the one reference, which must be of `kind`. nullopt when
// the text is no readable value of that shape.
std::optional<std::vector<std::optional<domain::PGCatalogReference>>> pgCatalogReferencesInValue(
    std::string_view value, std::string_view kind, bool array);

// The check of one row value of a column: the two field types must be compatible when either
// is a reference column, and every reference of a non-null value must have been verified on
// the target (a non-empty entry in config.PGReferenceOIDs).
platform::Status validatePGCatalogReference(std::string_view column,
                                            const platform::json::Value& value,
                                            const fieldType& source, const fieldType& target,
                                            const PlanConfig& config);

// The distinct references in the rows of the table's reference columns (those without a
// user-type dependency), ordered by wire text. Values that are not readable references are
// skipped.
std::vector<domain::PGCatalogReference> PGCatalogReferences(const domain::SnapshotTable& table);

// Both modes are known (not empty) and equal after trimming, ignoring letter case.
bool pgCatalogReferenceModesMatch(std::string_view sourceMode, std::string_view targetMode);

}  // namespace vorn::transfer
