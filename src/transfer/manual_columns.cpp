#include "transfer/manual_columns.h"

namespace vorn::transfer {

bool compatiblePGDependency(const fieldType& a, const fieldType& b) {
  if (!a.pgType || !b.pgType) return false;
  const domain::PGTypeDependency& da = *a.pgType;
  const domain::PGTypeDependency& db = *b.pgType;
  if (da.Kind == "enum" && db.Kind == "enum")
    return !da.Array && !db.Array && da.Labels == db.Labels;
  if (da.Kind == "domain" && db.Kind == "domain")
    return a.kind != FieldKind::Unsupported && a.kind == b.kind && a.parts == b.parts &&
           a.isUnsigned == b.isUnsigned;
  return false;
}

}  // namespace vorn::transfer
