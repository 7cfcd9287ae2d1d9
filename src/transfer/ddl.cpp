#include "transfer/ddl.h"

#include <re2/re2.h>

#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "transfer/helpers.h"
#include "transfer/manual_columns.h"
#include "transfer/ocean_choice.h"
#include "transfer/value.h"

namespace vorn::transfer {

namespace text = platform::text;
using domain::EngineOceanBase;
using platform::Error;
using platform::Fail;

namespace {

struct defaultPatterns {
  // A single-quoted text with doubled quotes and no backslash.
  RE2 quotedLiteral{R"(^'(?:[^'\\]|'')*'$)"};
  // The two alternatives are captured apart so that the answer is always the fixed word.
  RE2 currentTime{R"((?i)^(?:(CURRENT_TIMESTAMP)|(CURRENT_TIME))(?:\(([0-6])\))?$)"};
  RE2 decimalNumber{R"((?i)^([+-]?)(?:(\d+)(?:\.(\d*))?|\.(\d+))(?:e([+-]?\d+))?$)"};
};

const defaultPatterns& patterns() {
  static const defaultPatterns p;
  return p;
}

re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

// A table left empty falls back to the engine's own.
const typeSuppliers& typesOf(const ddlSuppliers& suppliers) {
  return suppliers.types != nullptr ? *suppliers.types : engineTypeSuppliers();
}
const typeSQLSuppliers& typeSQLOf(const ddlSuppliers& suppliers) {
  return suppliers.typeSQL != nullptr ? *suppliers.typeSQL : engineTypeSQLSuppliers();
}

defaultSQL acceptDefault(std::string sql) { return {std::move(sql), true}; }
defaultSQL refuseDefault() { return {}; }

fieldType classifyWith(std::string_view declaration, std::string_view engine,
                       const ddlSuppliers& suppliers) {
  return classifyParts(effectiveParts(declaration, engine, typesOf(suppliers)), engine,
                       typesOf(suppliers));
}

bool catalogReferenceType(const typeParts& parts, const ddlSuppliers& suppliers) {
  const auto reference = typeSQLOf(suppliers).pgCatalogReferenceType;
  return reference != nullptr &&
         !reference(parts.name, parts.parameters, parts.suffix, parts.lengthUnit, parts.dimensions)
              .empty();
}

// The value rules decide whether a number default is a value of the column's type.
bool numberValueFits(std::string_view number, const fieldType& field) {
  return numericValue(inputValue(number), field).ok;
}
bool floatValueFits(std::string_view number, const fieldType& field) {
  return valueFor(inputValue(number), field).ok;
}

bool byteCountingMode(std::string_view mode) {
  const std::string m = text::ToUpper(text::TrimSpace(mode));
  return m == "A" || m == "ORA" || m == "ORACLE";
}

}  // namespace

const ddlSuppliers& engineDDLSuppliers() {
  // Each topic sets its entry here when it becomes part of the engine.
  static const ddlSuppliers suppliers{
      .types = &engineTypeSuppliers(),
      .typeSQL = &engineTypeSQLSuppliers(),
      .numericValueFits = numberValueFits,
      .floatValueFits = floatValueFits,
      .oceanChoiceSQL = oceanChoiceSQL,
      .pgManualFieldReason = pgManualFieldReason,
  };
  return suppliers;
}

// ---- defaults ----

defaultSQL safeDefault(const std::optional<std::string>& value, const domain::Column& column,
                       std::string_view engine) {
  return safeDefault(value, column, engine, engineDDLSuppliers());
}

defaultSQL safeDefault(const std::optional<std::string>& value, const domain::Column& column,
                       std::string_view engine, const ddlSuppliers& suppliers) {
  // 1.
  if (!value) return acceptDefault("");

  // 2.
  std::string_view s = text::TrimSpace(*value);
  if (s.empty() || s.find('\0') != std::string_view::npos) return refuseDefault();

  // 3. A cast is dropped when its type is one the target accepts. The split comes before any
  // quote is looked at, so 'a::b' is refused.
  if (const auto cast = s.find("::"); cast != std::string_view::npos) {
    const std::string_view type = text::TrimSpace(s.substr(cast + 2));
    if (!safeTypeSQL(type, engine, typesOf(suppliers), typeSQLOf(suppliers)).accepted)
      return refuseDefault();
    s = text::TrimSpace(s.substr(0, cast));
  }

  // 4. The answer is always one of the fixed words.
  const std::string upper = text::ToUpper(s);
  for (std::string_view word : {"NULL", "TRUE", "FALSE", "CURRENT_DATE"}) {
    if (upper == word) return acceptDefault(std::string(word));
  }
  if (upper == "NOW()") return acceptDefault("CURRENT_TIMESTAMP");

  const auto& p = patterns();
  // 5.
  re2::StringPiece timestamp, time, precision;
  if (RE2::FullMatch(piece(s), p.currentTime, &timestamp, &time, &precision)) {
    std::string sql = timestamp.data() != nullptr ? "CURRENT_TIMESTAMP" : "CURRENT_TIME";
    if (!precision.empty()) {
      sql += '(';
      sql.append(precision.data(), precision.size());
      sql += ')';
    }
    return acceptDefault(std::move(sql));
  }

  // 6. Quoted again by the engine's literal rule.
  if (RE2::FullMatch(piece(s), p.quotedLiteral)) {
    const std::string_view inner = s.substr(1, s.size() - 2);
    std::string literal;
    literal.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
      literal.push_back(inner[i]);
      if (inner[i] == '\'') ++i;  // the pattern guarantees the quote is doubled
    }
    return acceptDefault(quoteLiteral(literal, engine));
  }

  // 7. and 8. A number stays as written when the column's type holds it.
  if (RE2::FullMatch(piece(s), p.decimalNumber)) {
    const fieldType field = classifyWith(column.Type, engine, suppliers);
    if (suppliers.numericValueFits != nullptr && suppliers.numericValueFits(s, field))
      return acceptDefault(std::string(s));
    if (field.kind == FieldKind::Float && suppliers.floatValueFits != nullptr &&
        suppliers.floatValueFits(s, field))
      return acceptDefault(std::string(s));
  }

  // 9. Function calls, sequences, expressions, backslashes, numbers the type cannot hold.
  return refuseDefault();
}

// ---- column qualifiers ----

bool columnQualifiersEqual(const domain::Column& a, const domain::Column& b,
                           std::string_view engine) {
  return columnQualifiersEqual(a, b, engine, engineDDLSuppliers());
}

bool columnQualifiersEqual(const domain::Column& a, const domain::Column& b,
                           std::string_view engine, const ddlSuppliers& suppliers) {
  // 1.
  if (a.Nullable != b.Nullable || a.PrimaryKey != b.PrimaryKey || a.Generated != b.Generated ||
      a.Identity != b.Identity)
    return false;
  // 2.
  const defaultSQL da = safeDefault(a.DefaultValue, a, engine, suppliers);
  const defaultSQL db = safeDefault(b.DefaultValue, b, engine, suppliers);
  // 3. On a nullable column an explicit NULL default means no default.
  if (da.accepted && db.accepted) {
    if (da.sql == db.sql) return true;
    return a.Nullable &&
           ((da.sql == "NULL" && db.sql.empty()) || (da.sql.empty() && db.sql == "NULL"));
  }
  // 4.
  return a.DefaultValue && b.DefaultValue &&
         text::TrimSpace(*a.DefaultValue) == text::TrimSpace(*b.DefaultValue);
}

// ---- column definition ----

platform::Result<std::string> columnSQL(const domain::Column& column, std::string_view engine) {
  return columnSQL(column, engine, engineDDLSuppliers());
}

platform::Result<std::string> columnSQL(const domain::Column& column, std::string_view engine,
                                        const ddlSuppliers& suppliers) {
  const std::string& name = column.Name;
  const bool ocean = engine == EngineOceanBase;

  // 1.
  if (!validIdentifier(name)) return Fail("表中含无效字段名");
  // 2.
  if (column.PGType) return Fail(pgDependencyDDLFailure(column));
  // 3. A KingbaseES JSON or BIT read without its catalog type cannot be told apart.
  const typeParts parsed = parseType(column.Type);
  if (engine == domain::EngineKingbaseES) {
    if (parsed.name == "JSON")
      return Fail(
          platform::Sprintf("字段 %s 的金仓 JSON 缺少原生目录类型，请重新采集来源结构", name));
    if (parsed.name == "BIT")
      return Fail(
          platform::Sprintf("字段 %s 的金仓 BIT 缺少原生目录类型，请重新采集来源结构", name));
  }

  // 4.
  typeSQLAnswer type = safeTypeSQL(column.Type, engine, typesOf(suppliers), typeSQLOf(suppliers));
  if (ocean && typesOf(suppliers).oceanChoiceKind != nullptr) {
    const std::string kind = typesOf(suppliers).oceanChoiceKind(column.Type);
    if (kind == "ENUM" || kind == "SET") {
      const domain::OceanChoiceType* choice = column.OceanChoices ? &*column.OceanChoices : nullptr;
      type = suppliers.oceanChoiceSQL != nullptr ? suppliers.oceanChoiceSQL(kind, choice)
                                                 : typeSQLAnswer{};
    }
  }

  // 5.
  if (!type.accepted) {
    const std::string reason = suppliers.pgManualFieldReason != nullptr
                                   ? suppliers.pgManualFieldReason(column.Type, engine)
                                   : std::string();
    if (!reason.empty())
      return Fail(platform::Sprintf("字段 %s（%s）%s", name, column.Type, reason));
    return Fail(platform::Sprintf("字段 %s 的目标类型 %s 需要手工核对", name, column.Type));
  }

  // 6.
  if (column.Generated) return Fail(platform::Sprintf("生成字段 %s 需要手工处理", name));

  // 7.
  if (catalogReferenceType(parsed, suppliers) && column.DefaultValue &&
      !text::EqualFold(text::TrimSpace(*column.DefaultValue), "NULL"))
    return Fail(platform::Sprintf("字段 %s 的目录引用默认值需要手工核对", name));

  // 8. Only an OceanBase integer primary key may keep its AUTO_INCREMENT.
  const bool autoIncrement = column.Identity == "auto_increment";
  if (!column.Identity.empty() &&
      !(ocean && autoIncrement && column.PrimaryKey &&
        classifyWith(column.Type, engine, suppliers).kind == FieldKind::Integer))
    return Fail(platform::Sprintf("标识字段 %s 的生成方式需要手工处理", name));

  // 9.
  const defaultSQL dflt = safeDefault(column.DefaultValue, column, engine, suppliers);
  if (!dflt.accepted) return Fail(platform::Sprintf("字段 %s 的默认值表达式需要手工核对", name));

  // 11.
  if (autoIncrement) {
    if (!dflt.sql.empty() && dflt.sql != "NULL")
      return Fail(platform::Sprintf("自增字段 %s 含额外默认值，需要手工处理", name));
    return quoteIdentifier(name, engine) + " " + type.sql + " NOT NULL AUTO_INCREMENT";
  }

  // 10. The comment is never written here.
  std::string definition = quoteIdentifier(name, engine) + " " + type.sql;
  if (!column.Nullable || column.PrimaryKey) definition += " NOT NULL";
  if (!dflt.sql.empty()) definition += " DEFAULT " + dflt.sql;
  return definition;
}

// ---- index ----

platform::Result<std::string> indexSQL(const domain::DbIndex& index, std::string_view table,
                                       const PlanConfig& config) {
  const std::string_view engine = config.TargetEngine;
  // 1.
  if (!validIdentifier(index.Name) || index.Columns.empty() || index.Partial)
    return Fail(platform::Sprintf("索引 %s 的定义需要手工处理", index.Name));
  // 2.
  for (const auto& column : index.Columns) {
    if (!validIdentifier(column))
      return Fail(platform::Sprintf("索引 %s 引用了无效字段", index.Name));
  }
  // 3. The index name is not schema-qualified.
  std::string sql = index.Unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  sql += quoteIdentifier(index.Name, engine);
  sql += " ON ";
  sql += qualify(table, config);
  sql += " (";
  for (size_t i = 0; i < index.Columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += quoteIdentifier(index.Columns[i], engine);
  }
  sql += ')';
  return sql;
}

// ---- resize ----

std::optional<StructureAction> resizeColumn(const domain::Column& current,
                                            const domain::Column& desired, std::string_view table,
                                            const PlanConfig& config) {
  return resizeColumn(current, desired, table, config, engineDDLSuppliers());
}

std::optional<StructureAction> resizeColumn(const domain::Column& current,
                                            const domain::Column& desired, std::string_view table,
                                            const PlanConfig& config,
                                            const ddlSuppliers& suppliers) {
  const std::string_view engine = config.TargetEngine;
  const bool ocean = engine == EngineOceanBase;
  const fieldType x = classifyTarget(current.Type, config, typesOf(suppliers));
  const fieldType y = classifyTarget(desired.Type, config, typesOf(suppliers));

  // 1. Only the size of one and the same type may differ.
  if (x.parts.name != y.parts.name || x.parts.suffix != y.parts.suffix ||
      x.parts.lengthUnit != y.parts.lengthUnit || x.parts.dimensions != 0 ||
      y.parts.dimensions != 0 || current.Generated || current.PrimaryKey ||
      !validIdentifier(desired.Name) || current.PGType || desired.PGType ||
      current.PGProtectedStorage != desired.PGProtectedStorage ||
      !columnQualifiersEqual(current, desired, engine, suppliers))
    return std::nullopt;

  // 2.
  bool widening = false;
  switch (x.kind) {
    case FieldKind::Text:
      widening = x.parts.name == "VARCHAR" && x.size > 0 && y.size > x.size;
      break;
    case FieldKind::Time:
    case FieldKind::TimeZone:
    case FieldKind::Timestamp:
    case FieldKind::TimestampZone:
      widening = x.size < y.size && y.size <= 6;
      break;
    case FieldKind::Decimal:
      widening = x.size > 0 && y.size > 0 && x.size != y.size && y.scale >= x.scale &&
                 int64_t{y.size} - y.scale >= int64_t{x.size} - x.scale;
      break;
    default:
      break;
  }
  // 3.
  const bool shortening =
      !widening && !ocean && x.parts.name == "VARCHAR" && y.size > 0 && y.size < x.size;
  // 4.
  if (!widening && !shortening) return std::nullopt;

  // 5.
  const std::string q = qualify(table, config);
  std::string statement;
  if (ocean) {
    // MODIFY COLUMN restates the whole column and would drop its comment.
    if (x.kind == FieldKind::Text || !current.Comment.empty()) return std::nullopt;
    auto definition = columnSQL(desired, engine, suppliers);
    if (!definition) return std::nullopt;
    statement = "ALTER TABLE " + q + " MODIFY COLUMN " + *definition;
  } else {
    const typeSQLAnswer type =
        safeTypeSQL(desired.Type, engine, typesOf(suppliers), typeSQLOf(suppliers));
    if (!type.accepted) return std::nullopt;
    statement = "ALTER TABLE " + q + " ALTER COLUMN " + quoteIdentifier(desired.Name, engine) +
                " TYPE " + type.sql;
  }

  // 6.
  StructureAction action;
  action.Label = (widening ? "扩大字段容量 " : "缩小字段容量 ") + desired.Name;
  action.SQL = statement + ";";
  action.Column = desired.Name;
  action.Change = "modify";
  action.Optional = shortening;
  // 7. Before an optional shortening runs, stored values are checked against the new limit.
  if (shortening) {
    action.CharacterLimit = y.size;
    action.ByteLimit =
        (parseType(desired.Type).lengthUnit.empty() && byteCountingMode(config.TargetMode)) ||
        y.parts.lengthUnit == "BYTE";
  }
  return action;
}

}  // namespace vorn::transfer
