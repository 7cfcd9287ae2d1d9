#pragma once
// KingbaseES type predicates shared by conversion, compatibility and data planning. The native
// type table itself is in kingbase_native.h; classification marks a field of it with
// fieldType::kingbaseNative.
#include <string>
#include <string_view>

#include "transfer/plan_records.h"
#include "transfer/types.h"

namespace vorn::transfer {

// A KingbaseES field whose type is one of the BINARY or VARBINARY spellings (kingbaseBinaryName).
bool kingbaseBinaryField(const fieldType& field);

// The target is KingbaseES in MySQL mode ("mysql" after trimming, any case).
bool kingbaseMySQLMode(const PlanConfig& config);

// Why a KingbaseES optimizer-statistics or expression-tree type cannot be copied as field
// values; empty for every other declaration.
std::string kingbaseOptimizerFieldReason(std::string_view declaration);

// A field of the KingbaseES native type table (set by classification).
inline bool kingbaseNativeField(const fieldType& field) { return field.kingbaseNative; }

}  // namespace vorn::transfer
