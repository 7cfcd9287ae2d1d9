#pragma once
// Catalog-reference values in plans: the references a table's rows carry, which the workbench
// verifies on the target before it plans or writes them.
#include <optional>
#include <string_view>
#include <vector>

#include "domain/records.h"

namespace vorn::transfer {

// The references of one reference-column value: the elements of an array of `kind` (nulls
// included) when `array` is set, else the one reference, which must be of `kind`. nullopt when
// the text is no readable value of that shape.
std::optional<std::vector<std::optional<domain::PGCatalogReference>>> pgCatalogReferencesInValue(
    std::string_view value, std::string_view kind, bool array);

// The distinct references in the rows of the table's reference columns (those without a
// user-type dependency), ordered by wire text. Values that are not readable references are
// skipped.
std::vector<domain::PGCatalogReference> PGCatalogReferences(const domain::SnapshotTable& table);

}  // namespace vorn::transfer
