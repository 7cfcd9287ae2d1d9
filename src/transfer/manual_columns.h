#pragma once
// Columns of user-defined PostgreSQL-family types. For now only the compatibility of two of
// them, which the field compatibility, row preparation and column comparison share.
#include "transfer/types.h"

namespace vorn::transfer {

// a's values may be written into b: both enums (not arrays) with the same labels in the same
// order, or both plain domains of the same supported base (kind, parts and signedness equal).
bool compatiblePGDependency(const fieldType& a, const fieldType& b);

}  // namespace vorn::transfer
