/*
 * Chooses the target column declaration for a source declaration when data moves between
 * OceanBase, openGauss and KingbaseES. defaultMapping parses and classifies the source once, tries
 * its special rules in a fixed order where the first match returns, and leaves the rest to
 * kindRules, which switches on the field kind and hands text to textRules. Results are either
 * fixed strings or parts that rendered passes through safeTypeSQL, which may refuse them.
 * missingDefaultMapping is separate: it explains a refusal and repeats the conditions in its own
 * order, so a changed rule may need a changed reason there.
 */
#include "transfer/builtin_mapping.h"

#include <algorithm>
#include <array>

#include "domain/records.h"
#include "platform/text/format.h"
#include "transfer/conversion.h"
#include "transfer/helpers.h"
#include "transfer/kingbase_native.h"
#include "transfer/kingbase_types.h"
#include "transfer/type_sql.h"
#include "transfer/types.h"

namespace vorn::transfer {

using domain::EngineKingbaseES;
using domain::EngineOceanBase;
using domain::EngineOpenGauss;

namespace {
// Matched exactly, so names must arrive in upper case. The extent has to equal the number of
// names: a larger one would add empty entries, which an empty type name would match.
constexpr std::array<std::string_view, 16> portableTextNames{
    "BOX",      "CIDR",      "INET",      "LSEG",      "PATH",      "POINT",
    "CIRCLE",   "MACADDR",   "POLYGON",   "TSRANGE",   "NUMRANGE",  "TSVECTOR",
    "INT4RANGE", "INT8RANGE", "DATERANGE", "TSTZRANGE",
};

defaultTarget none() { return {}; }
// Skips safeTypeSQL, so the text given here reaches the caller unchecked and must already be valid
// on the target engine.
defaultTarget fixedResult(std::string type) { return {std::move(type), true}; }

// The parts written out and passed through the target's type SQL, whose text is the result.
defaultTarget rendered(const typeParts& parts, std::string_view engine) {
  // The answer's spelling replaces the one built from the parts, so the two may differ. A
  // declaration that safeTypeSQL does not accept becomes "no default" and not an error.
  typeSQLAnswer answer = safeTypeSQL(formatTypeParts(parts), engine);
  if (!answer.accepted) return none();
  return {std::move(answer.sql), true};
}

// Decimal digits of the largest unsigned value of the width.
int unsignedDigits(int bits) {
  // Width 32 has the maximum 4294967295, ten digits; width 24 has 16777215, eight digits. For a
  // width outside the list, say 48, the formula gives 1444944 / 100000 = 14, plus 1 = 15 digits.
  // The LL factor keeps the product from overflowing int.
  switch (bits) {
    case 8: return 3;
    case 16: return 5;
    case 24: return 8;
    case 32: return 10;
    case 64: return 20;
    case 128: return 39;
    default: break;
  }
  // Other widths do not occur; floor(bits * log10 2) + 1 keeps the rule total.
  return static_cast<int>(bits * 30103LL / 100000) + 1;
}

// Takes the parts by value because it rewrites them. The refusals towards OceanBase come before
// the length unit is cleared, since one of them depends on that unit.
defaultTarget textRules(typeParts p, std::string_view source, std::string_view target) {
  const bool toOcean = target == EngineOceanBase;
  if (source == EngineOceanBase && p.name == "STRING" && !toOcean) return none();
  if (toOcean) {
    if ((p.name == "VARCHAR" || p.name == "BPCHAR") && p.parameters.empty()) return none();
    // A CHAR counted in bytes would change its meaning once the unit is dropped, so CHAR(4 BYTE)
    // has no default, while VARCHAR(20 CHAR) goes on as VARCHAR(20).
    if (p.name == "CHAR" && p.lengthUnit == "BYTE") return none();
    p.lengthUnit.clear();
  }
  // National character types are refused in every direction, including towards OceanBase.
  if (p.name == "NCHAR" || p.name == "NCLOB" || p.name == "NVARCHAR" || p.name == "NVARCHAR2")
    return none();
  if ((p.name == "CLOB" || p.name == "TINYTEXT" || p.name == "MEDIUMTEXT" ||
       p.name == "LONGTEXT") &&
      !toOcean) {
    // Length and unit go together with the old name, because TEXT is written without either.
    p.name = "TEXT";
    p.parameters.clear();
    p.lengthUnit.clear();
  }
  return rendered(p, target);
}

// The parts come separately from the field because defaultMapping may strip the unsigned suffix
// first. sourceType is used for native text alone, where the declaration is passed on whole. Each
// case works on its own copy p.
defaultTarget kindRules(const typeParts& parts, const fieldType& field, std::string_view sourceType,
                        std::string_view source, const PlanConfig& settings) {
  const std::string_view target = settings.TargetEngine;
  const bool toOcean = target == EngineOceanBase;
  const bool fromOcean = source == EngineOceanBase;
  typeParts p = parts;
  switch (field.kind) {
    case FieldKind::Bit:
      if (!toOcean) return rendered(p, target);
      // OceanBase gets fixed-length bit strings of up to 64 bits: BIT(8) passes, BIT(65) and BIT
      // VARYING(8) do not.
      if (!field.fixed || field.size > 64) return none();
      p.name = "BIT";
      return rendered(p, target);
    case FieldKind::Date:
      return rendered(p, target);
    case FieldKind::JSON:
      if (toOcean) {
        if (plainJSONTypeName(p.name) || p.name == "JSONB") p.name = "JSON";
      } else if (plainJSONTypeName(p.name)) {
        // KingbaseES gets a qualified name that depends on the source: SYS.JSON for values from
        // OceanBase, PG_CATALOG.JSON otherwise. JSONB is no plain JSON name and keeps its own name
        // outside OceanBase.
        p.name = target == EngineOpenGauss ? "JSON"
                 : fromOcean               ? "SYS.JSON"
                                           : "PG_CATALOG.JSON";
      }
      return rendered(p, target);
    case FieldKind::Text:
      return textRules(std::move(p), source, target);
    case FieldKind::Time:
      if (toOcean) return rendered(p, target);
      // An OceanBase TIME can be negative or exceed 24 hours, which a clock time cannot hold. That
      // leaves no default on openGauss, and on KingbaseES just SYS.TIME in MySQL mode.
      if (target == EngineOpenGauss) return fromOcean ? none() : rendered(p, target);
      if (fromOcean) {
        if (!kingbaseMySQLMode(settings)) return none();
        p.name = "SYS.TIME";
        return rendered(p, target);
      }
      if (source == EngineOpenGauss) {
        // The qualified name asks for the clock type explicitly, as opposed to SYS.TIME, which is
        // used for durations above.
        p.name = "PG_CATALOG.TIME";
        return fixedResult(formatTypeParts(p));
      }
      return rendered(p, target);
    case FieldKind::UUID:
      return toOcean ? fixedResult("VARCHAR(36)") : rendered(p, target);
    case FieldKind::Array: {
      // The element first, on the same engines; then the source's dimensions again.
      typeParts element = p;
      // Clearing the dimensions makes the recursive call map a plain element. For TINYINT[] the
      // element gives SMALLINT, one "[]" is appended, and SMALLINT[] is checked again as a whole.
      // An element without a default leaves the array without one. No trial is passed, so an
      // element writes no Basis.
      element.dimensions = 0;
      const defaultTarget mapped = defaultMapping(formatTypeParts(element), source, settings);
      if (!mapped.available) return none();
      std::string declaration = mapped.type;
      for (int32_t i = 0; i < p.dimensions; ++i) declaration += "[]";
      typeSQLAnswer answer = safeTypeSQL(declaration, target);
      if (!answer.accepted) return none();
      return {std::move(answer.sql), true};
    }
    case FieldKind::Float:
      // A declared display format such as DOUBLE(10,2) has no counterpart here and is refused.
      // Otherwise the type is rebuilt from the bit width alone, so source name and suffix do not
      // carry over.
      if (!p.parameters.empty()) return none();
    {
      typeParts floating;
      floating.name = field.size == 32 ? "REAL" : "DOUBLE PRECISION";
      return rendered(floating, target);
    }
    case FieldKind::Binary:
      // The declared length is dropped: VARBINARY(16) becomes BYTEA.
      return fixedResult(toOcean ? "LONGBLOB" : "BYTEA");
    case FieldKind::Boolean:
      return toOcean ? fixedResult("TINYINT(1)") : rendered(p, target);
    case FieldKind::Decimal:
      // A negative size stands for a decimal without fixed precision, which OceanBase would narrow
      // to its default precision.
      if (toOcean && field.size < 0) return none();
      return rendered(p, target);
    case FieldKind::Integer:
      if (toOcean) {
        // TINYINT on openGauss is unsigned, so OceanBase must say UNSIGNED to keep values above
        // 127.
        if (p.name == "TINYINT" && source == EngineOpenGauss) return fixedResult("TINYINT UNSIGNED");
        return rendered(p, target);
      }
      // These two names are replaced by the next wider integer type, which holds all their signed
      // values.
      if (p.name == "TINYINT") p.name = "SMALLINT";
      else if (p.name == "MEDIUMINT") p.name = "INTEGER";
      return rendered(p, target);
    case FieldKind::TimeZone:
      return toOcean ? none() : rendered(p, target);
    case FieldKind::Timestamp:
      if (toOcean) {
        p.name = "DATETIME";
        if (p.suffix == "WITHOUT TIME ZONE") p.suffix.clear();
      } else {
        p.name = "TIMESTAMP";
        // MySQL mode on KingbaseES gets the time zone part spelled out, so DATETIME(3) becomes
        // TIMESTAMP(3) WITHOUT TIME ZONE there and plain TIMESTAMP(3) in other modes.
        if (kingbaseMySQLMode(settings)) p.suffix = "WITHOUT TIME ZONE";
      }
      return rendered(p, target);
    case FieldKind::TimestampZone:
      if (toOcean) return none();
      p.name = "TIMESTAMP";
      p.suffix = "WITH TIME ZONE";
      return rendered(p, target);
    case FieldKind::NativeText: {
      if (toOcean || fromOcean || !portablePGText(p.name, source, target)) return none();
      // Uses the declaration as the source gave it, not one rebuilt from the parts.
      typeSQLAnswer answer = safeTypeSQL(sourceType, target);
      if (!answer.accepted) return none();
      return {std::move(answer.sql), true};
    }
    // Kinds without a case, such as Year and Spatial, end here and are refused.
    default:
      return none();
  }
}

}  // namespace

bool portablePGText(std::string_view name, std::string_view sourceEngine,
                    std::string_view targetEngine) {
  // TSQUERY is the one name that depends on direction. For the others the engines are ignored, so
  // a caller has to exclude OceanBase itself, as kindRules does.
  if (name == "TSQUERY")
    return sourceEngine == EngineOpenGauss && targetEngine == EngineKingbaseES;
  return pgIntervalName(name) ||
         std::find(portableTextNames.begin(), portableTextNames.end(), name) !=
             portableTextNames.end();
}

bool pgNullElementCatalogArray(std::string_view name, std::string_view engine) {
  const bool kingbase = engine == EngineKingbaseES;
  const bool opengauss = engine == EngineOpenGauss;
  // The double quotes belong to the name being compared. defaultMapping asks this function about
  // both engines, so this array is shared just when both are openGauss.
  if (name == R"("TDIGESTDATA")") return opengauss;
  if (name == "PG_CATALOG.VARRAY" || name == "PG_CATALOG.NESTEDTABLE" ||
      name == "PG_CATALOG.ASSOCIATIVE_ARRAY")
    return kingbase;
  if (name == "BYTEAWITHOUTORDERCOL" || name == "BYTEAWITHOUTORDERWITHEQUALCOL")
    return opengauss || kingbase;
  return false;
}

bool plainJSONTypeName(std::string_view name) {
  return name == "JSON" || name == "PG_CATALOG.JSON" || name == "SYS.JSON";
}

bool openGaussToKingbaseLine(std::string_view name, std::string_view sourceEngine,
                             std::string_view targetEngine) {
  return name == "LINE" && sourceEngine == EngineOpenGauss && targetEngine == EngineKingbaseES;
}

// The numbered rules below run from special to general, and their order matters: zero-fill is
// refused before the unsigned rules could turn INT UNSIGNED ZEROFILL into a NUMERIC, and shared
// catalog types are settled before kindRules sees them.
defaultTarget defaultMapping(std::string_view sourceType, std::string_view sourceEngine,
                             const PlanConfig& settings, RuleTrialResult* trial) {
  const std::string_view target = settings.TargetEngine;
  const typeParts p = effectiveParts(sourceType, sourceEngine);
  const fieldType f = classify(sourceType, sourceEngine);
  const bool oceanSide = sourceEngine == EngineOceanBase || target == EngineOceanBase;
  // 1, 2: zero-fill display and OceanBase collections have no default.
  if (p.suffix.find("ZEROFILL") != std::string::npos) return none();
  if (p.dimensions > 0 && oceanSide) return none();
  // 3: the dense vector.
  if (sourceEngine == EngineOceanBase && target == EngineOpenGauss && f.oceanCollection &&
      f.oceanCollection->name == "VECTOR")
    return fixedResult("pg_catalog.vector" + typeParametersSQL(p));
  // 4: KingbaseES native types with an OceanBase declaration.
  if (target == EngineOceanBase && f.kingbaseNative && p.dimensions == 0) {
    // A type with no entry, or with an entry lacking an OceanBase declaration, is not refused here
    // but goes on to the rules below.
    const kingbaseNativeSpec* spec = findKingbaseNative(p.name);
    if (spec != nullptr && !spec->oceanSQL.empty()) return fixedResult(std::string(spec->oceanSQL));
  }
  // 5: types the two PostgreSQL-family engines share.
  if (!oceanSide) {
    // GTSVECTOR, LINE and the NULL-element arrays count as shared in array form alone, and the
    // last group must be known to both engines.
    const bool shared =
        sharedPGNativeText(p.name) || pgCatalogChar(p.name) ||
        (p.dimensions > 0 &&
         (p.name == "GTSVECTOR" || openGaussToKingbaseLine(p.name, sourceEngine, target) ||
          (pgNullElementCatalogArray(p.name, sourceEngine) &&
           pgNullElementCatalogArray(p.name, target))));
    if (shared) return rendered(p, target);
  }
  // 6: unsigned values.
  if (f.isUnsigned && target != EngineOceanBase) {
    if (f.kind == FieldKind::Float || f.kind == FieldKind::Decimal) {
      // The suffix is removed because these targets have no unsigned form: DECIMAL(10,2) UNSIGNED
      // becomes NUMERIC(10,2). The field f is left as classified.
      typeParts signedParts = p;
      signedParts.suffix.clear();
      return kindRules(signedParts, f, sourceType, sourceEngine, settings);
    }
    if (f.kind != FieldKind::Integer) return none();
    // An openGauss TINYINT fits SMALLINT, whereas TINYINT UNSIGNED from OceanBase takes the
    // general path and becomes NUMERIC(3,0).
    if (p.name == "TINYINT" && sourceEngine != EngineOceanBase) return fixedResult("SMALLINT");
    const int digits = unsignedDigits(f.size);
    if (trial != nullptr)
      trial->Basis = platform::Sprintf("使用 %d 位精确整数保留完整无符号值域", digits);
    return fixedResult(platform::Sprintf("NUMERIC(%d,0)", digits));
  }
  return kindRules(p, f, sourceType, sourceEngine, settings);
}

// The first matching reason wins, so narrow tests stand before the general ones at the end. The
// function does not check that a default is really absent: call it after defaultMapping has
// refused, otherwise BIT(8) towards OceanBase would also get the reason about bit strings.
std::string missingDefaultMapping(const fieldType& source, std::string_view targetEngine) {
  const typeParts& p = source.parts;
  const bool fromOcean = source.engine == EngineOceanBase;
  const bool toOcean = targetEngine == EngineOceanBase;
  const FieldKind kind = source.kind;
  if (targetEngine == EngineOpenGauss && kind == FieldKind::Text && source.size == 0)
    return "长度为 0，目标 CHAR 与 VARCHAR 要求最小长度为 1";
  if (toOcean && p.name == "VARCHAR" && p.parameters.empty())
    return "没有声明长度，目标 VARCHAR 必须指定长度，无法保留来源定义";
  if (toOcean && p.name == "BPCHAR" && p.parameters.empty())
    return "没有声明长度，目标定长字符类型无法保留来源定义";
  if (kind == FieldKind::Time && fromOcean && !toOcean)
    return "可以保存负时长和超过 24 小时的值，目标的时钟时间类型无法覆盖来源范围";
  if (kind == FieldKind::Spatial && fromOcean)
    return "需要保留空间参考标识和几何定义，目标未确认有等价空间类型";
  if (kind == FieldKind::Year && fromOcean)
    return "需要保留包括零年在内的 YEAR 值域，目标原生定义不等价";
  if (p.name == "HASH32" && source.engine == EngineOpenGauss && targetEngine == EngineKingbaseES)
    return "的原生值使用 32 个十六进制字符，金仓同名类型要求 64 个字符，无法保留原生哈希定义";
  if (p.name == "STRING" && fromOcean)
    return "需要保留 STRING 列的键长度和空字符串语义，目标未确认有等价定义";
  if (kind == FieldKind::TimeZone && toOcean)
    return "保存时钟时间和偏移量，目标数据库缺少对应的带时区时钟类型";
  if (kind == FieldKind::TimestampZone && toOcean)
    return "保存带时区的时间点，目标时间点类型的范围不能覆盖来源";
  if (kind == FieldKind::Decimal && source.size < 0 && toOcean)
    return "没有固定精度，目标的默认精度会缩小来源可表示的范围";
  if (kind == FieldKind::Bit && toOcean) return "目标只支持最长 64 位的定长位串";
  if ((p.name == "ENUM" || p.name == "SET") && fromOcean)
    return "需要在目标保留有序成员和字符排序规则，当前未确认等价声明";
  if ((kind == FieldKind::OceanCollection || kind == FieldKind::OceanBitmap) && fromOcean)
    return "是 OceanBase 的原生类型，当前没有经验证的目标等价声明";
  // Without a more specific reason, zero-fill is named if the suffix has it; otherwise the text
  // asks for a configured rule.
  if (p.suffix.find("ZEROFILL") == std::string::npos)
    return "缺少适用于此方向的字段类型规则，请核对目标声明并配置规则";
  return "包含零填充显示属性，当前映射无法在目标保留";
}

}  // namespace vorn::transfer
