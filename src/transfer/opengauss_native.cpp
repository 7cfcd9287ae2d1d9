#include "transfer/opengauss_native.h"

#include <algorithm>
#include <vector>

namespace vorn::transfer {

namespace {

constexpr uint64_t maxSparseDimension = 1'000'000'000;

bool anySparse(const std::vector<domain::Column>& columns) {
  return std::any_of(columns.begin(), columns.end(), [](const domain::Column& c) {
    return openGaussSparseType(parseType(c.Type)).has_value();
  });
}

}  // namespace

std::optional<uint32_t> openGaussSparseType(const typeParts& parts) {
  if (parts.name != "PG_CATALOG.SPARSEVEC" || parts.dimensions > 6 || !parts.lengthUnit.empty() ||
      !parts.suffix.empty())
    return std::nullopt;
  if (parts.parameters.empty()) return 0;
  // Digits only; more than ten of them is beyond the limit whatever they are.
  if (parts.parameters.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : parts.parameters) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n < 1 || n > maxSparseDimension) return std::nullopt;
  return static_cast<uint32_t>(n);
}

bool UsesOpenGaussSparseStorage(const PlanTable& plan) {
  return anySparse(plan.Source.Columns) || anySparse(plan.Desired.Columns) ||
         (plan.Target && anySparse(plan.Target->Columns));
}

}  // namespace vorn::transfer
