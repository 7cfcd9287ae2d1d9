#pragma once
// The SQL pieces of one column or one index on a target engine, and the in-place change that
// widens or shortens an existing column. The structure diff never writes DDL text itself; it
// asks here. Each operation either answers SQL that is safe to run unchanged or says that the
// object needs manual handling: an error carrying the user's message for a column definition
// or an index, a plain refusal for a default or a resize.
//
// A default reaches SQL only through safeDefault, which accepts a few closed forms and writes
// them again for the target; function calls, casts to types the target does not accept,
// sequence defaults and everything else are refused rather than copied.
//
// Pure functions; the patterns are compiled once before first use and only read afterwards.
#include <optional>
#include <string>
#include <string_view>

#include "domain/records.h"
#include "platform/error/error.h"
#include "transfer/plan_records.h"
#include "transfer/suppliers.h"
#include "transfer/type_sql.h"
#include "transfer/types.h"

namespace vorn::transfer {

// The engine topics column DDL consults. An empty entry answers "not handled": a numeric
// default is then refused, ENUM and SET get no column definition, and no manual-type reason is
// given (the general message is).
struct ddlSuppliers {
  const typeSuppliers* types = nullptr;       // required
  const typeSQLSuppliers* typeSQL = nullptr;  // required
  // Whether the number text is a value of the column's field type (integer, decimal, ...).
  bool (*numericValueFits)(std::string_view number, const fieldType& field) = nullptr;
  // Whether a float field accepts the number text as a value.
  bool (*floatValueFits)(std::string_view number, const fieldType& field) = nullptr;
  // The column type of an OceanBase ENUM or SET with its members; refused when not valid.
  typeSQLAnswer (*oceanChoiceSQL)(std::string_view kind,
                                  const domain::OceanChoiceType* choice) = nullptr;
  // Why a PostgreSQL-family type needs manual handling on the engine, or "".
  std::string (*pgManualFieldReason)(std::string_view type, std::string_view engine) = nullptr;
};

// The suppliers of this build of the engine.
const ddlSuppliers& engineDDLSuppliers();

// A default as an SQL expression for the engine. An absent default is {"", true}; a refusal
// is {"", false}. The column supplies the type that numeric defaults must fit.
struct defaultSQL {
  std::string sql;
  bool accepted = false;

  bool operator==(const defaultSQL&) const = default;
};
defaultSQL safeDefault(const std::optional<std::string>& value, const domain::Column& column,
                       std::string_view engine);
defaultSQL safeDefault(const std::optional<std::string>& value, const domain::Column& column,
                       std::string_view engine, const ddlSuppliers& suppliers);

// The column definition that follows CREATE TABLE's opening parenthesis, ADD COLUMN or
// MODIFY COLUMN; or the reason the column needs manual handling.
platform::Result<std::string> columnSQL(const domain::Column& column, std::string_view engine);
platform::Result<std::string> columnSQL(const domain::Column& column, std::string_view engine,
                                        const ddlSuppliers& suppliers);

// CREATE [UNIQUE] INDEX without the terminating semicolon; or why it needs manual handling.
platform::Result<std::string> indexSQL(const domain::DbIndex& index, std::string_view table,
                                       const PlanConfig& config);

// The action that widens (or, optionally, shortens) the target's current column to the
// desired one in place; nullopt when no such action can express the change.
std::optional<StructureAction> resizeColumn(const domain::Column& current,
                                            const domain::Column& desired, std::string_view table,
                                            const PlanConfig& config);
std::optional<StructureAction> resizeColumn(const domain::Column& current,
                                            const domain::Column& desired, std::string_view table,
                                            const PlanConfig& config,
                                            const ddlSuppliers& suppliers);

// Whether two columns agree in everything but their type: nullability, key, generated and
// identity flags, and equivalent defaults on the engine.
bool columnQualifiersEqual(const domain::Column& a, const domain::Column& b,
                           std::string_view engine);
bool columnQualifiersEqual(const domain::Column& a, const domain::Column& b,
                           std::string_view engine, const ddlSuppliers& suppliers);

}  // namespace vorn::transfer
