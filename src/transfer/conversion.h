#pragma once
// Column conversion between engines. For now only the predicate that compatibility shares
// with it: the PostgreSQL-family text types both engines carry the same way.
#include <string_view>

#include "transfer/types.h"

namespace vorn::transfer {

// "NAME", "HASH16" or "INT2VECTOR".
bool sharedPGNativeText(std::string_view name);

// Neither field on OceanBase, equal parts without parameters or suffix, and a shared native text
// name: the value text moves between the two engines unchanged.
bool compatiblePGNativeText(const fieldType& source, const fieldType& target);

}  // namespace vorn::transfer
