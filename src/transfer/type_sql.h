#pragma once
// The one way a column type reaches SQL text for a target: safeTypeSQL answers the exact type
// text the target receives, or refuses. Every accepted answer is made only of names from fixed
// lists, digit-only parameters, the words CHAR or BYTE and a few fixed suffixes and renames, so
// a declaration taken from a source catalog or a rule set cannot carry other SQL into a
// statement. A refusal carries no reason: callers turn it into their own request for manual
// handling.
//
// The engine-specific spellings belong to the topics that own those types and are reached
// through typeSQLSuppliers (and the collection and vector entries of typeSuppliers). An empty
// entry answers "not handled": the general rules then decide, and they accept only the fixed
// names.
//
// Pure functions; the name sets are built once before first use and only read afterwards.
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/suppliers.h"
#include "transfer/types.h"

namespace vorn::transfer {

// A type as target SQL. A refusal is {"", false}.
struct typeSQLAnswer {
  std::string sql;
  bool accepted = false;

  bool operator==(const typeSQLAnswer&) const = default;
};

// The answer of an engine-specific type function: handled with text is the SQL form, handled
// with empty text a refusal, not handled leaves the decision to the general rules.
struct engineTypeSQL {
  std::string sql;
  bool handled = false;
};

struct typeSQLSuppliers {
  // Interval types: the declaration for the target and whether it is acceptable.
  typeSQLAnswer (*pgIntervalTypeSQL)(const typeParts& parts) = nullptr;
  // KingbaseES catalog types (JSON, BIT, native compatibility types and the like).
  engineTypeSQL (*kingbaseCatalogTypeSQL)(std::string_view name, std::string_view parameters,
                                          std::string_view suffix, std::string_view lengthUnit,
                                          int32_t dimensions) = nullptr;
  // openGauss native types and the catalog arrays whose elements are always NULL.
  engineTypeSQL (*openGaussNativeTypeSQL)(std::string_view name, std::string_view parameters,
                                          std::string_view suffix, std::string_view lengthUnit,
                                          int32_t dimensions) = nullptr;
  // The catalog-reference kind ("regclass", ...) a type stands for, or "".
  std::string (*pgCatalogReferenceType)(std::string_view name, std::string_view parameters,
                                        std::string_view suffix, std::string_view lengthUnit,
                                        int32_t dimensions) = nullptr;
};

// The suppliers of this build of the engine.
const typeSQLSuppliers& engineTypeSQLSuppliers();

// The declaration (any case and spacing) as SQL for the engine, or a refusal.
typeSQLAnswer safeTypeSQL(std::string_view declaration, std::string_view engine);
typeSQLAnswer safeTypeSQL(std::string_view declaration, std::string_view engine,
                          const typeSuppliers& types, const typeSQLSuppliers& suppliers);

// Why a NUMERIC target type exceeds the engine's precision or scale limits; empty when it does
// not, or when the parts are no NUMERIC with parameters.
std::string decimalTargetLimitIssue(const typeParts& parts, std::string_view engine);

}  // namespace vorn::transfer
