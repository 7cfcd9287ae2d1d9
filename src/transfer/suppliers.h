#pragma once
// The engine-specific type families whose recognition belongs to the topics that own them:
// OceanBase collections, ENUM and SET; openGauss dense and sparse vectors; PostgreSQL-family
// user-defined types. The type layer reaches them only through this table.
//
// An empty entry means that topic is not part of the engine yet. The type layer then refuses
// the whole family explicitly as FieldKind::Unsupported, so that no column of it is ever
// treated as some other kind; the owning topic fills its entry in suppliers.cpp when it joins.
//
// The overloads taking a table let tests run the type layer with a given set of suppliers.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "transfer/collection_type.h"
#include "transfer/plan_records.h"
#include "transfer/types.h"

namespace vorn::transfer {

struct typeSuppliers {
  // The type tree of an OceanBase collection declaration, or null when it is none.
  std::shared_ptr<const oceanCollectionType> (*parseOceanCollection)(std::string_view declaration) =
      nullptr;
  // The canonical declaration of a parsed collection (MAP(INT,VARCHAR(5))).
  std::string (*collectionDeclaration)(const oceanCollectionType& node) = nullptr;
  // The dense vector an openGauss PG_CATALOG.VECTOR declaration stands for, or null.
  std::shared_ptr<const oceanCollectionType> (*openGaussDenseVector)(const typeParts& parts) =
      nullptr;
  // The declared dimension (0 = any) of an openGauss sparse vector type, or nullopt.
  std::optional<uint32_t> (*openGaussSparseType)(const typeParts& parts) = nullptr;
  // "ENUM", "SET" or "" for an OceanBase declaration.
  std::string (*oceanChoiceKind)(std::string_view declaration) = nullptr;
  // Whether the members, charset and collation form a valid definition of that kind.
  bool (*validOceanChoice)(std::string_view kind, const domain::OceanChoiceType* choice) = nullptr;
  // The field type of a column that depends on a user-defined type.
  fieldType (*pgDependencyField)(const fieldType& field, const domain::PGTypeDependency& dependency,
                                 const PlanConfig& settings) = nullptr;
};

// The suppliers of this build of the engine.
const typeSuppliers& engineTypeSuppliers();

typeParts effectiveParts(std::string_view declaration, std::string_view engine,
                         const typeSuppliers& suppliers);
typeParts targetTypeParts(std::string_view declaration, const PlanConfig& config,
                          const typeSuppliers& suppliers);
fieldType classifyParts(const typeParts& parts, std::string_view engine,
                        const typeSuppliers& suppliers);
fieldType classifyTarget(std::string_view declaration, const PlanConfig& config,
                         const typeSuppliers& suppliers);
fieldMap dataColumns(const std::vector<domain::Column>& columns,
                                             std::string_view engine, std::string_view mode,
                                             const typeSuppliers& suppliers);
bool openGaussDenseVectorArray(const typeParts& parts, const typeSuppliers& suppliers);

}  // namespace vorn::transfer
