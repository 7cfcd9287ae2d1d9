#pragma once
// openGauss native types that need rules of their own. For now the sparse vectors: which
// declarations are one, and whether a plan table touches any.
#include <cstdint>
#include <optional>

#include "transfer/plan_records.h"
#include "transfer/types.h"

namespace vorn::transfer {

// The declared dimension (0 = any) of PG_CATALOG.SPARSEVEC with at most 6 dimensions, no length
// unit and no suffix, whose parameters, when given, are one unsigned decimal from 1 to
// 1000000000; nullopt for every other declaration.
std::optional<uint32_t> openGaussSparseType(const typeParts& parts);

// Some column of the source, desired or (when present) target table is an openGauss sparse
// vector. The engines are not looked at: the caller re-checks the live target when it holds.
bool UsesOpenGaussSparseStorage(const PlanTable& plan);

}  // namespace vorn::transfer
