#include "transfer/catalog_references.h"

#include <map>
#include <string>

#include "domain/catalog_reference.h"

namespace vorn::transfer {

std::optional<std::vector<std::optional<domain::PGCatalogReference>>> pgCatalogReferencesInValue(
    std::string_view value, std::string_view kind, bool array) {
  if (array) {
    auto read = domain::ReadPGCatalogReferenceArray(value, kind);
    if (!read || !read->Elements) return std::nullopt;
    return std::move(*read->Elements);
  }
  auto read = domain::ReadPGCatalogReference(value);
  if (!read || read->Kind != kind) return std::nullopt;
  return std::vector<std::optional<domain::PGCatalogReference>>{std::move(*read)};
}

std::vector<domain::PGCatalogReference> PGCatalogReferences(const domain::SnapshotTable& table) {
  struct referenceColumn {
    const std::string* name;
    domain::PGCatalogReferenceColumnKind shape;
  };
  std::vector<referenceColumn> columns;
  for (const domain::Column& c : table.Columns) {
    if (c.PGType) continue;
    auto shape = domain::PGCatalogReferenceColumn(c.Type);
    if (!shape.Kind.empty()) columns.push_back({&c.Name, std::move(shape)});
  }
  std::map<std::string, domain::PGCatalogReference> found;  // by wire text
  if (!columns.empty() && table.Rows) {
    for (const domain::Row& row : *table.Rows) {
      for (const referenceColumn& column : columns) {
        auto value = row.find(*column.name);
        if (value == row.end() || !value->second.isString()) continue;
        auto refs = pgCatalogReferencesInValue(value->second.asString(), column.shape.Kind, column.shape.Array);
        if (!refs) continue;
        for (auto& ref : *refs) {
          if (!ref) continue;
          std::string wire = ref->Wire();
          found.try_emplace(std::move(wire), std::move(*ref));
        }
      }
    }
  }
  std::vector<domain::PGCatalogReference> out;
  out.reserve(found.size());
  for (auto& [wire, ref] : found) out.push_back(std::move(ref));
  return out;
}

}  // namespace vorn::transfer
