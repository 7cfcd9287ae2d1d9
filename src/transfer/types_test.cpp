/*
 * Pins the rules that turn a column declaration into a field type, stage by stage: the
 * engine-independent split, the normalisation per engine, the target-mode rules, the
 * classification into a kind, and the map keyed by column name. Each stage feeds the next, so a
 * failure in an early table usually explains failures further down. Most tests are tables of
 * declaration and expected result, walked by a loop that goes on after a failing row. The last
 * group drives the same functions through a table of supplied callables: first an empty one, then
 * the engine's own, then fakes whose answers are simple enough to show exactly what the classifier
 * asks for and how it reads the reply.
 */
#include "transfer/types.h"

#include <gtest/gtest.h>

#include "transfer/helpers.h"
#include "transfer/suppliers.h"

namespace vorn::transfer {
namespace {

// These spellings must match the engine names the classifier tests for, and expectField also
// compares them with the engine stored in the result.
constexpr std::string_view OB = "OceanBase";
constexpr std::string_view KB = "KingbaseES";
constexpr std::string_view OG = "openGauss";

// Turns the parts into one line so that a failed comparison prints readable text; int(11) unsigned
// becomes "INT | 11 | UNSIGNED |  | 0". The bars keep empty fields apart, so text that lands in
// the wrong field still differs. Most tests compare through this string, so a field added to
// typeParts goes unchecked by them until it is added here.
std::string show(const typeParts& p) {
  return p.name + " | " + p.parameters + " | " + p.suffix + " | " + p.lengthUnit + " | " +
         std::to_string(p.dimensions);
}

// Covers the split alone: INT stays INT and the width 11 is kept, because canonical names and
// dropped widths belong to effectiveParts.
TEST(ParseType, SplitsDeclarations) {
  struct Row {
    std::string_view declaration;
    typeParts want;
  };
  // The odd rows mark the edges of the grammar. Only the singular unit is recognised, so "20
  // bytes" merely loses its blank and stays a parameter. Only "[]" pairs without content count as
  // dimensions, so int[3] and integer [ ] keep their brackets in the name. With nothing before the
  // parenthesis, (10) becomes the name as a whole. Enum members are upper-cased with the rest,
  // which is why parts cannot serve as the source of a column's real members.
  const Row rows[] = {
      {"int(11) unsigned", {"INT", "11", "UNSIGNED", "", 0}},
      {"  varchar ( 20 byte )  ", {"VARCHAR", "20", "", "BYTE", 0}},
      {"varchar(20 bytes)", {"VARCHAR", "20BYTES", "", "", 0}},
      {"char(10 char)[]", {"CHAR", "10", "", "CHAR", 1}},
      {"numeric( 10 , 2 )", {"NUMERIC", "10,2", "", "", 0}},
      {"timestamp(3)   with time zone", {"TIMESTAMP", "3", "WITH TIME ZONE", "", 0}},
      {"bigint unsigned zerofill", {"BIGINT", "", "UNSIGNED ZEROFILL", "", 0}},
      {"timestamp with local time zone", {"TIMESTAMP", "", "WITH LOCAL TIME ZONE", "", 0}},
      {"time without time zone", {"TIME", "", "WITHOUT TIME ZONE", "", 0}},
      {"double\tprecision", {"DOUBLE PRECISION", "", "", "", 0}},
      {"integer[] []", {"INTEGER", "", "", "", 2}},
      {"int[3]", {"INT[3]", "", "", "", 0}},
      {"integer [ ]", {"INTEGER [ ]", "", "", "", 0}},
      {R"(pg_catalog."bit"(3))", {R"(PG_CATALOG."BIT")", "3", "", "", 0}},
      {"enum('a','b')", {"ENUM", "'A','B'", "", "", 0}},
      {"(10)", {"(10)", "", "", "", 0}},
      // White space and letter case are Unicode's: U+3000 separates, ï upper-cases.
      {"na\u00efve\u3000(4)", {"NA\u00cfVE", "4", "", "", 0}},
  };
  // The trace names the failing row, and EXPECT rather than ASSERT lets the remaining rows run.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.declaration);
    EXPECT_EQ(show(parseType(row.declaration)), show(row.want));
  }
}

// The lookup strips no schema by itself: PG_CATALOG.BPCHAR comes back unchanged here, although
// effectiveParts on openGauss reduces it to BPCHAR.
TEST(CanonicalTypeName, MapsExactNamesOnly) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"INT4", "INTEGER"},
      {R"(PG_CATALOG."BIT")", "BIT"},
      {"PG_CATALOG.INT16", "INT16"},
      {"CHARACTER VARYING", "VARCHAR"},
      {"FLOAT8", "DOUBLE PRECISION"},
      {"GEOMCOLLECTION", "GEOMETRYCOLLECTION"},
      {"int", "int"},  // only upper-case names are known
      {"PG_CATALOG.BPCHAR", "PG_CATALOG.BPCHAR"},
      {"VARCHAR", "VARCHAR"},
  };
  for (const auto& [name, want] : rows) EXPECT_EQ(canonicalTypeName(name), want) << name;
}

// The aim is that spellings of one type end in equal parts: numeric(10) on KingbaseES gets the
// scale 0 written out, so it equals numeric(10,0). The same declaration may normalise differently
// on another engine, so each row names its engine.
TEST(EffectiveParts, NormalisesPerEngine) {
  struct Row {
    std::string_view declaration;
    std::string_view engine;
    typeParts want;
  };
  // Integer display widths vanish unless ZEROFILL makes them matter: int(11) unsigned loses the
  // 11, the zerofill form keeps it. On openGauss float(24) is REAL, float(25) is DOUBLE PRECISION,
  // and 54 lies outside the range and stays FLOAT. Time types receive an explicit default
  // precision, 0 or 6 depending on engine and spelling. A bare bpchar keeps its name on
  // KingbaseES, since in the PostgreSQL family CHAR without a length means one character while
  // BPCHAR has no limit. BYTEAWITHOUTORDERCOL keeps its schema as a scalar and loses it as an
  // array element.
  const Row rows[] = {
      {"int(11) unsigned", OB, {"INTEGER", "", "UNSIGNED", "", 0}},
      {"int(11) unsigned zerofill", OB, {"INTEGER", "11", "UNSIGNED ZEROFILL", "", 0}},
      {"tinyint(1)", OB, {"TINYINT", "", "", "", 0}},
      {"numeric(10)", KB, {"NUMERIC", "10,0", "", "", 0}},
      {"decimal", OB, {"NUMERIC", "", "", "", 0}},
      {"float", OB, {"REAL", "", "", "", 0}},
      {"float", KB, {"DOUBLE PRECISION", "", "", "", 0}},
      {"float(24)", OG, {"REAL", "", "", "", 0}},
      {"float(25)", OG, {"DOUBLE PRECISION", "", "", "", 0}},
      {"float(54)", OG, {"FLOAT", "54", "", "", 0}},
      {"float(24)", OB, {"FLOAT", "24", "", "", 0}},
      {"timestamptz", OG, {"TIMESTAMP", "6", "WITH TIME ZONE", "", 0}},
      {"timetz(3)", OG, {"TIME", "3", "WITH TIME ZONE", "", 0}},
      {"timestamp without time zone", OG, {"TIMESTAMP", "6", "", "", 0}},
      {"timestamp", OB, {"TIMESTAMP", "0", "", "", 0}},
      {"datetime", OB, {"DATETIME", "0", "", "", 0}},
      {"timestamp", OG, {"TIMESTAMP", "6", "", "", 0}},
      // KingbaseES: the plain-type test sees the suffix before it is cleared.
      {"timestamp", KB, {"TIMESTAMP", "0", "", "", 0}},
      {"timestamp without time zone", KB, {"TIMESTAMP", "6", "", "", 0}},
      {"time", KB, {"TIME", "0", "", "", 0}},
      {"sys.time", KB, {"TIME", "0", "", "", 0}},
      {"sys.timestamp", KB, {"SYS.TIMESTAMP", "0", "", "", 0}},
      {"time with time zone", KB, {"TIME", "6", "WITH TIME ZONE", "", 0}},
      {"bit", OG, {R"(PG_CATALOG."BIT")", "1", "", "", 0}},
      {"bit(5)", OG, {R"(PG_CATALOG."BIT")", "5", "", "", 0}},
      {"pg_catalog.bit", OG, {R"(PG_CATALOG."BIT")", "", "", "", 0}},
      {"pg_catalog.bit", KB, {R"(PG_CATALOG."BIT")", "", "", "", 0}},
      {"bit", KB, {"BIT", "", "", "", 0}},
      {R"("bit")", OB, {R"("BIT")", "", "", "", 0}},
      {"bpchar", KB, {"BPCHAR", "", "", "", 0}},
      {"pg_catalog.bpchar", OG, {"BPCHAR", "", "", "", 0}},
      {"bpchar(4)", KB, {"CHAR", "4", "", "", 0}},
      {"bpchar", OB, {"CHAR", "", "", "", 0}},
      {R"("char")", OG, {R"(PG_CATALOG."CHAR")", "", "", "", 0}},
      {R"(pg_catalog."char"[])", KB, {R"(PG_CATALOG."CHAR")", "", "", "", 1}},
      {R"(pg_catalog."varbinary"(16))", KB, {"VARBINARY", "16", "", "", 0}},
      {"pg_catalog.binary", OG, {"PG_CATALOG.BINARY", "", "", "", 0}},
      {" PG_CATALOG.byteawithoutordercol ", OG, {"PG_CATALOG.BYTEAWITHOUTORDERCOL", "", "", "", 0}},
      {"pg_catalog.byteawithoutordercol[]", OG, {"BYTEAWITHOUTORDERCOL", "", "", "", 1}},
      {"pg_catalog.hll", OG, {"HLL", "", "", "", 0}},
      {"pg_catalog.hll", OB, {"PG_CATALOG.HLL", "", "", "", 0}},
      {"int4[]", KB, {"INTEGER", "", "", "", 1}},
  };
  for (const auto& row : rows) {
    // The engine belongs in the trace because declarations such as float and bpchar occur several
    // times with different results.
    SCOPED_TRACE(std::string(row.declaration) + " on " + std::string(row.engine));
    EXPECT_EQ(show(effectiveParts(row.declaration, row.engine)), show(row.want));
  }
}

// Checks what the target mode adds on top of the engine's normalisation; the row for timestamp on
// openGauss in mysql mode shows that the SYS renaming depends on the engine as well as on the
// mode.
TEST(TargetTypeParts, AppliesTargetModeRules) {
  struct Row {
    std::string_view declaration;
    std::string_view engine;
    std::string_view mode;
    typeParts want;
  };
  // A VARCHAR or CHAR length without a unit receives one: BYTE on openGauss in mode A or ORA, CHAR
  // in the other rows. A unit already written stays, a type without a length gets none, and
  // NVARCHAR2 is left alone. The mode is compared without regard to case or outer blanks, as " ora
  // " and "MySQL " show. In the KingbaseES rows for MySQL mode, a time type with a zone suffix
  // keeps its plain name.
  const Row rows[] = {
      {"character varying(20)", KB, "", {"VARCHAR", "20", "", "CHAR", 0}},
      {"character varying(20)", OG, "A", {"VARCHAR", "20", "", "BYTE", 0}},
      {"character varying(20)", OG, " ora ", {"VARCHAR", "20", "", "BYTE", 0}},
      {"character varying(20)", OG, "PG", {"VARCHAR", "20", "", "CHAR", 0}},
      {"char(3)", OB, "MySQL", {"CHAR", "3", "", "CHAR", 0}},
      {"varchar(20 byte)", KB, "", {"VARCHAR", "20", "", "BYTE", 0}},
      {"varchar(20 byte)", OB, "MySQL", {"VARCHAR", "20", "", "BYTE", 0}},
      {"varchar", OG, "A", {"VARCHAR", "", "", "", 0}},
      {"nvarchar2(5)", OG, "A", {"NVARCHAR2", "5", "", "", 0}},
      // KingbaseES in MySQL mode writes plain time types as its SYS types.
      {"timestamp", KB, "MySQL ", {"SYS.TIMESTAMP", "0", "", "", 0}},
      {"time", KB, "mysql", {"SYS.TIME", "0", "", "", 0}},
      {"time(3)", KB, "mysql", {"SYS.TIME", "3", "", "", 0}},
      {"sys.time", KB, "mysql", {"SYS.TIME", "0", "", "", 0}},
      {"timestamp with time zone", KB, "mysql", {"TIMESTAMP", "6", "WITH TIME ZONE", "", 0}},
      {"timestamp", KB, "oracle", {"TIMESTAMP", "0", "", "", 0}},
      {"timestamp", OG, "mysql", {"TIMESTAMP", "6", "", "", 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.declaration) + " on " + std::string(row.engine) + "/" +
                 std::string(row.mode));
    PlanConfig config;
    config.TargetEngine = std::string(row.engine);
    config.TargetMode = std::string(row.mode);
    // A non-empty schema, so that a rule which began to read it could show up as a changed row.
    config.TargetSchema = "ignored";
    EXPECT_EQ(show(targetTypeParts(row.declaration, config)), show(row.want));
  }
}

// One expected classification. The defaults of size, scale and the flags equal those of a fresh
// fieldType, so a row spells out only what the classifier must set. Rows are filled by position:
// to reach fixed, the row for bit(8) has to write scale 0 and isUnsigned false first. Reordering
// or inserting members here would silently shift values in the table below.
struct KindRow {
  std::string_view declaration;
  std::string_view engine;
  FieldKind kind;
  int32_t size = -1;
  int32_t scale = 0;
  bool isUnsigned = false;
  bool fixed = false;
  bool native = false;
};

// Compares kinds by their text so that a failure prints words instead of numbers. The parts are
// not checked here; tests that care about the resulting name look at it themselves.
void expectField(const fieldType& f, const KindRow& row) {
  EXPECT_EQ(kindName(f.kind), kindName(row.kind));
  EXPECT_EQ(f.size, row.size);
  EXPECT_EQ(f.scale, row.scale);
  EXPECT_EQ(f.isUnsigned, row.isUnsigned);
  EXPECT_EQ(f.fixed, row.fixed);
  EXPECT_EQ(f.kingbaseNative, row.native);
  EXPECT_EQ(f.engine, row.engine);
}

// Runs source declarations through normalisation and classification together, so a row can fail
// because of either; the table of EffectiveParts tells which.
TEST(Classify, GivesKindsAndFlags) {
  using K = FieldKind;
  // Numbers that do not fit are clamped: the precision 99999999999 becomes 2147483647, the largest
  // int32_t. Parameters that are no numbers count as 0, as in numeric(x,y,z), whereas absent ones
  // leave the size at -1. Bare bit on openGauss is fixed with size 1, because normalisation writes
  // the length, but pg_catalog.bit on KingbaseES has no length and is not fixed. Seven dimensions
  // exceed what several families accept: regtype becomes unsupported, while blob on KingbaseES
  // falls back to a plain array without the native flag.
  const KindRow rows[] = {
      {"int(11) unsigned", OB, K::Integer, 32, 0, true},
      {"tinyint", OB, K::Integer, 8},
      {"tinyint", OG, K::Integer, 8, 0, true},
      {"bigint", KB, K::Integer, 64},
      {"int16", OG, K::Integer, 128},
      {"int16", KB, K::Integer, 128},  // ahead of the native table
      {"int16[]", KB, K::Array},
      {"numeric(10)", KB, K::Decimal, 10, 0},
      {"numeric(12,4)", OG, K::Decimal, 12, 4},
      {"numeric(99999999999,2)", OG, K::Decimal, 2147483647, 2},
      {"numeric(x,y,z)", OG, K::Decimal, 0, 0},
      {"decimal", OB, K::Decimal},
      {"float", OB, K::Float, 32},
      {"float", OG, K::Float, 64},
      {"float(24)", OG, K::Float, 32},
      {"float(24)", OB, K::Float, 32},
      {"float(25)", OB, K::Float, 64},
      {"float(0)", OB, K::Float, 32},
      {"float(54)", OG, K::Float, 64},
      {"double", OB, K::Float, 64},
      {"bool", KB, K::Boolean},
      {"bit", OG, K::Bit, 1, 0, false, true},
      {"bit", OB, K::Bit, 1, 0, false, true},
      {"bit(8)", OB, K::Bit, 8, 0, false, true},
      {"pg_catalog.bit", KB, K::Bit, -1, 0, false, false},
      {"pg_catalog.bit(4)", KB, K::Bit, 4, 0, false, true},
      {"varbit(5)", OG, K::Bit, 5},
      {R"("bit")", OB, K::Unsupported},
      {"binary(3)", OB, K::Binary, 3, 0, false, true},
      {"bytea", OG, K::Binary},
      {"raw(16)", OG, K::Binary, 16},
      {"bpchar", KB, K::Text, -1, 0, false, true},
      {"bpchar(4)", KB, K::Text, 4, 0, false, true},
      {"nchar(4)", OG, K::Text, 4, 0, false, true},
      {"character varying(20)", OG, K::Text, 20},
      {"string", OB, K::Text},
      {"date", OB, K::Date},
      {"time(3)", OG, K::Time, 3},
      {"time with time zone", OG, K::TimeZone, 6},
      {"timestamptz", OG, K::TimestampZone, 6},
      {"timestamp with local time zone", OG, K::TimestampZone, 6},
      {"timestamp", OB, K::TimestampZone, 0},
      {"datetime", OB, K::Timestamp, 0},
      {"timestamp", KB, K::Timestamp, 0},
      {"timestamp without time zone", KB, K::Timestamp, 6},
      {"sys.timestamp", KB, K::TimestampZone, 0},
      {"smalldatetime", OG, K::Timestamp},
      {"year", OB, K::Year},
      {"year", OG, K::Year},
      {"uuid", OG, K::UUID},
      {"jsonb", OG, K::JSON},
      {"sys.json", KB, K::JSON},
      {"integer[] []", OG, K::Array},
      {"int[3]", OG, K::Unsupported},
      {"integer [ ]", OG, K::Unsupported},
      {"geometry", KB, K::None},
      {"geometry", OB, K::Spatial},
      {"point", OG, K::NativeText},
      {"point", OB, K::Spatial},
      {"enum('a')", OB, K::Unsupported, 0},  // the member list is no number
      {"enum", OG, K::NativeText},
      {"money", OB, K::NativeText},
      {"interval", OB, K::NativeText},
      {"interval day to second", OG, K::NativeText},
      {"interval day to second", OB, K::Unsupported},
      {"hll", OG, K::NativeText},
      {"pg_catalog.hll", OG, K::NativeText},
      {"hll", KB, K::Unsupported},
      {"anydata", OG, K::NativeText},
      {"undefined", OG, K::NativeText},
      {"roaringbitmap", OB, K::OceanBitmap},
      {"regrole", OG, K::Unsupported},
      {"regrole", KB, K::PGCatalogReference},
      {"regclass(1)", KB, K::Unsupported},
      {"regclass", OB, K::Unsupported},
      {"pg_catalog.regtype[]", OG, K::PGCatalogReference},
      {"regtype[][][][][][][]", OG, K::Unsupported},
      {"pg_catalog.byteawithoutordercol", OG, K::PGProtectedEmpty},
      {"pg_catalog.byteawithoutorderwithequalcol", KB, K::PGProtectedEmpty},
      {"pg_catalog.byteawithoutordercol[]", OG, K::Array},
      {"pg_catalog.byteawithoutordercol", OB, K::Unsupported},
      {R"("char")", KB, K::PGChar},
      {R"("char"[][])", OG, K::PGCharArray},
      {R"("char"(2))", KB, K::Unsupported},
      {R"("char")", OB, K::Unsupported},
      // KingbaseES native types.
      {"uint4", KB, K::Integer, 32, 0, true, false, true},
      {"mediumint", KB, K::Integer, 24, 0, false, false, true},
      {"tinyblob", KB, K::Binary, 255, 0, false, false, true},
      {"blob", KB, K::Binary, -1, 0, false, false, true},
      {"longblob[]", KB, K::Array, -1, 0, false, false, true},
      {"sys.bit(8,2)", KB, K::KingbaseNative, -1, 0, false, false, true},
      {"datetime", KB, K::KingbaseNative, -1, 0, false, false, true},
      {"year", KB, K::KingbaseNative, -1, 0, false, false, true},
      {"string", KB, K::KingbaseNative, -1, 0, false, false, true},
      {"hash16(3)", KB, K::Unsupported, 3},
      {"blob[][][][][][][]", KB, K::Array},  // not a usable native type any more
      {"mystery", OG, K::Unsupported},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.declaration) + " on " + std::string(row.engine));
    // classify takes no mode, so a plain timestamp on KingbaseES is Timestamp here; the change
    // that MySQL mode brings is tested in ReadsTargetMode.
    expectField(classify(row.declaration, row.engine), row);
  }
}

// Both spellings, with and without the schema, must end in the qualified upper-case name. The
// table above cannot notice a wrong name, since expectField ignores the parts.
TEST(Classify, RenamesCatalogReferences) {
  EXPECT_EQ(classify("regrole", KB).parts.name, "PG_CATALOG.REGROLE");
  EXPECT_EQ(classify(" Pg_Catalog.RegClass[] ", OG).parts.name, "PG_CATALOG.REGCLASS");
}

// The mode can change the kind and not just the name: timestamp on KingbaseES becomes
// SYS.TIMESTAMP in MySQL mode and therefore carries a zone, while time is renamed to SYS.TIME and
// stays Time.
TEST(ClassifyTarget, ReadsTargetMode) {
  PlanConfig kingbaseMySQL;
  kingbaseMySQL.TargetEngine = "KingbaseES";
  kingbaseMySQL.TargetMode = "mysql";
  const fieldType ts = classifyTarget("timestamp", kingbaseMySQL);
  EXPECT_EQ(ts.kind, FieldKind::TimestampZone);
  EXPECT_EQ(ts.parts.name, "SYS.TIMESTAMP");
  const fieldType t = classifyTarget("time", kingbaseMySQL);
  EXPECT_EQ(t.kind, FieldKind::Time);
  EXPECT_EQ(show(t.parts), show({"SYS.TIME", "0", "", "", 0}));

  PlanConfig opengaussA;
  opengaussA.TargetEngine = "openGauss";
  opengaussA.TargetMode = "A";
  const fieldType v = classifyTarget("varchar(20)", opengaussA);
  // The unit is recorded beside the length and does not scale it: 20 bytes still gives size 20.
  EXPECT_EQ(v.kind, FieldKind::Text);
  EXPECT_EQ(v.parts.lengthUnit, "BYTE");
  EXPECT_EQ(v.size, 20);
}

// The quotes decide between different types: "CHAR" in quotes is the one-byte type, CHAR without
// them is the ordinary character type. integerBits knows canonical names only, so INT gives 0 and
// a caller has to normalise first. Dropping the schema keeps the quotes, as the TDIGESTDATA row
// shows. Interval phrases run from the larger field to the smaller, so SECOND TO MINUTE is
// refused.
TEST(NamePredicates, MatchExactNames) {
  EXPECT_EQ(integerBits("MEDIUMINT"), 24);
  EXPECT_EQ(integerBits("INT"), 0);
  EXPECT_TRUE(pgCatalogChar(R"("CHAR")"));
  EXPECT_FALSE(pgCatalogChar("CHAR"));
  EXPECT_TRUE(pgQualifiedBitName("PG_CATALOG.BIT"));
  EXPECT_FALSE(pgQualifiedBitName("BIT"));
  EXPECT_EQ(kingbaseBinaryName(R"(PG_CATALOG."VARBINARY")"), "VARBINARY");
  EXPECT_EQ(kingbaseBinaryName("PG_CATALOG.BINARY"), "BINARY");
  EXPECT_EQ(kingbaseBinaryName("BYTEA"), "");
  EXPECT_EQ(pgCatalogPortableName(R"(PG_CATALOG."TDIGESTDATA")"), R"("TDIGESTDATA")");
  EXPECT_EQ(pgCatalogPortableName("PG_CATALOG.NAME"), "PG_CATALOG.NAME");
  EXPECT_TRUE(pgIntervalName("INTERVAL"));
  EXPECT_TRUE(pgIntervalName("INTERVAL MINUTE TO SECOND"));
  EXPECT_FALSE(pgIntervalName("INTERVAL SECOND TO MINUTE"));
  EXPECT_TRUE(openGaussNativeText("DB4AI.SNAPSHOT_NAME"));
  EXPECT_FALSE(openGaussNativeText("ANYDATA"));
  EXPECT_TRUE(openGaussAnyType("ANYDATASET"));
  EXPECT_TRUE(openGaussLiteralPlaceholder("UNKNOWN"));
}

// expectField tells kinds apart by this text alone, so two kinds sharing a text would pass there
// as equal.
TEST(KindName, SpellsEveryKind) {
  EXPECT_EQ(kindName(FieldKind::None), "");
  EXPECT_EQ(kindName(FieldKind::TimestampZone), "timestamp-zone");
  EXPECT_EQ(kindName(FieldKind::PGCatalogReference), "pg-catalog-reference");
  EXPECT_EQ(kindName(FieldKind::Unsupported), "unsupported");
}

// Sets the name and the type and leaves the other members at their defaults, so a test adds by
// hand just the extras it is about.
domain::Column column(std::string name, std::string type) {
  domain::Column c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  return c;
}

// Three columns with two distinct names must give two entries: id is declared first as int(11) and
// then as varchar(10), and ends as Text.
TEST(DataColumns, ClassifiesEachColumnOnce) {
  std::vector<domain::Column> columns{column("id", "int(11)"), column("at", "timestamp"),
                                      column("id", "varchar(10)")};
  // The flags sit on a timestamp column on purpose: copying them depends on the engine, not on the
  // column being a collection.
  columns[1].OceanCollectionFloat = true;  // copied on OceanBase only
  columns[1].OceanCollectionText = true;

  const auto ocean = dataColumns(columns, OB, "MySQL");
  ASSERT_EQ(ocean.size(), 2u);
  EXPECT_EQ(ocean.at("id").kind, FieldKind::Text);  // the later column of the name wins
  EXPECT_EQ(ocean.at("at").kind, FieldKind::TimestampZone);
  EXPECT_TRUE(ocean.at("at").oceanExactFloat);
  EXPECT_TRUE(ocean.at("at").oceanTextEscapes);

  const auto kingbase = dataColumns(columns, KB, "mysql");
  EXPECT_EQ(kingbase.at("at").parts.name, "SYS.TIMESTAMP");  // the mode reaches the target rules
  EXPECT_FALSE(kingbase.at("at").oceanExactFloat);
  // varchar(10) names no unit, so CHAR can come only from the target rules, which shows that
  // dataColumns uses them rather than the source normalisation.
  EXPECT_EQ(kingbase.at("id").parts.lengthUnit, "CHAR");
}

// ---- engine-specific families reached through the supplier table ----

domain::Column dependent(std::string name, std::string type) {
  // Builds a column with a user enum attached, mood with the labels ok and sad. The attached
  // dependency is what counts, not the declared type; later tests pass integer or int as the type
  // for that reason.
  domain::Column c = column(std::move(name), std::move(type));
  c.PGType = domain::PGTypeDependency{"public", "mood", "enum", false, {"ok", "sad"}, ""};
  return c;
}

// Value initialisation leaves every callable of the table unset. A family without its callable
// must end as Unsupported instead of slipping through as some simpler kind whose values would then
// be handled wrongly.
TEST(Suppliers, MissingFamiliesAreRefused) {
  const typeSuppliers none{};
  struct Row {
    std::string_view declaration;
    std::string_view engine;
  };
  const Row rows[] = {
      {"vector(3)", OB},
      {"map(int,varchar(5))", OB},
      {"sparsevector", OB},
      {"pg_catalog.vector(3)", OG},
      {"pg_catalog.vector(3)[]", OG},  // would otherwise pass as a plain array
      {"pg_catalog.sparsevec(10)", OG},
      {"pg_catalog.sparsevec[]", OG},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.declaration) + " on " + std::string(row.engine));
    // Both steps receive the empty table, so neither normalisation nor classification can fall
    // back on a family's real functions.
    EXPECT_EQ(
        classifyParts(effectiveParts(row.declaration, row.engine, none), row.engine, none).kind,
        FieldKind::Unsupported);
  }
  EXPECT_FALSE(openGaussDenseVectorArray({"PG_CATALOG.VECTOR", "3", "", "", 1}, none));

  domain::Column choice = column("c", "enum('a','b')");
  // The members are valid and the character set is one the engine accepts, so the missing
  // callables are the only cause left for the refusal.
  choice.OceanChoices = domain::OceanChoiceType{{"a", "b"}, "utf8mb4", "utf8mb4_bin"};
  EXPECT_EQ(dataColumns({choice}, OB, "MySQL", none).at("c").kind, FieldKind::Unsupported);

  const auto pg = dataColumns({dependent("m", "public.mood")}, KB, "", none).at("m");
  EXPECT_EQ(pg.kind, FieldKind::Unsupported);
  // The dependency stays attached even when the kind is Unsupported, so a caller can still name
  // the type. ASSERT stops the test before a null pointer is dereferenced.
  ASSERT_TRUE(pg.pgType);
  EXPECT_EQ(pg.pgType->Name, "mood");
}

// The checks apply just as long as the engine's table leaves the callable unset; once a family is
// supplied, its branch is skipped rather than failing.
TEST(Suppliers, EngineRefusesFamiliesItDoesNotSupply) {
  const auto& engine = engineTypeSuppliers();
  if (engine.openGaussSparseType == nullptr) {
    EXPECT_EQ(classify("pg_catalog.sparsevec(3)", OG).kind, FieldKind::Unsupported);
  }
  if (engine.pgDependencyField == nullptr) {
    // integer would classify as Integer if the dependency were ignored, so Unsupported proves that
    // the dependency is looked at first.
    EXPECT_EQ(dataColumns({dependent("m", "integer")}, OG, "A").at("m").kind,
              FieldKind::Unsupported);
  }
}

// The OceanBase collections, ENUM and SET and the openGauss dense vector, as the engine has them.
TEST(Suppliers, EngineClassifiesCollectionsChoicesAndDenseVectors) {
  const fieldType map = classify("map(int, array(varchar(10)))", OB);
  EXPECT_EQ(map.kind, FieldKind::OceanCollection);
  ASSERT_TRUE(map.oceanCollection);
  EXPECT_EQ(map.oceanCollection->element->name, "ARRAY");
  // The blank in INT UNSIGNED must survive. The plain split removes white space between the
  // parentheses and would give INTUNSIGNED, which no longer names the element type.
  EXPECT_EQ(show(effectiveParts("map(int unsigned, varchar(5))", OB)),
            show({"MAP", "INT UNSIGNED,VARCHAR(5)", "", "", 0}));
  // A collection the parser refuses is no collection at all.
  EXPECT_EQ(classify("vector(0)", OB).kind, FieldKind::Unsupported);
  EXPECT_EQ(classify("roaringbitmap", OB).kind, FieldKind::OceanBitmap);

  // openGauss dense vectors share the kind of the OceanBase collections, so code that needs to
  // tell them apart has to look at the engine too.
  const fieldType dense = classify("pg_catalog.vector(3)", OG);
  EXPECT_EQ(dense.kind, FieldKind::OceanCollection);
  EXPECT_TRUE(dense.oceanExactFloat);
  EXPECT_EQ(classify("pg_catalog.vector(3)[]", OG).kind, FieldKind::Array);
  // A dimension of 16001 is refused as a dense vector; the test leaves open which other kind the
  // column gets.
  EXPECT_NE(classify("pg_catalog.vector(16001)", OG).kind, FieldKind::OceanCollection);

  domain::Column set = column("s", "set('a','b')");
  set.OceanChoices = domain::OceanChoiceType{{"a", "b"}, "utf8mb4", "utf8mb4_bin"};
  domain::Column latin = column("l", "enum('a')");
  // Differs from the accepted column above in its character set: valid members in latin1 do not
  // make an OceanChoice.
  latin.OceanChoices = domain::OceanChoiceType{{"a"}, "latin1", "latin1_bin"};
  const auto fields = dataColumns({set, latin}, OB, "MySQL");
  EXPECT_EQ(fields.at("s").kind, FieldKind::OceanChoice);
  EXPECT_EQ(fields.at("s").parts.name, "SET");
  EXPECT_NE(fields.at("l").kind, FieldKind::OceanChoice);
}

// Null is the parser's way to refuse a declaration. Going through parseType makes the fake
// indifferent to case and inner blanks, so "vector( 3 )" is accepted.
std::shared_ptr<const oceanCollectionType> fakeVector(std::string_view declaration) {
  // Stands in for the collection parser: knows only VECTOR(3).
  const auto parts = parseType(declaration);
  if (parts.name != "VECTOR" || parts.parameters != "3") return nullptr;
  return std::make_shared<const oceanCollectionType>(
      oceanCollectionType{.name = "VECTOR", .size = 3});
}
// The inverse of fakeVector: the node for VECTOR with size 3 is written as VECTOR(3), which
// fakeVector reads back to an equal node.
std::string fakeDeclaration(const oceanCollectionType& node) {
  return node.name + "(" + std::to_string(node.size) + ")";
}
// Accepts the scalar form only. An array of vectors is therefore recognised just when the caller
// clears the dimensions before asking, which the test with 6 dimensions relies on.
std::shared_ptr<const oceanCollectionType> fakeDense(const typeParts& parts) {
  if (parts.name != "PG_CATALOG.VECTOR" || parts.dimensions != 0) return nullptr;
  return std::make_shared<const oceanCollectionType>(
      oceanCollectionType{.name = "VECTOR", .size = -1});
}
// Returns 0 for a match, so a caller must test whether there is a value and not whether the number
// is non-zero. Arrays of up to 6 dimensions are accepted directly, unlike in fakeDense.
std::optional<uint32_t> fakeSparse(const typeParts& parts) {
  if (parts.name != "PG_CATALOG.SPARSEVEC" || parts.dimensions > 6) return std::nullopt;
  return 0u;
}
// An empty result means that the declaration is neither kind of choice.
std::string fakeChoiceKind(std::string_view declaration) {
  return parseType(declaration).name == "ENUM" ? "ENUM" : "";
}
// The pointer may be null: column d in the test below is an enum without any choice data.
bool fakeValidChoice(std::string_view, const domain::OceanChoiceType* choice) {
  return choice != nullptr && !choice->Members.empty();
}
// Makes the kind depend on TargetEngine, so the result reveals whether the plan settings reached
// the rule. The dependency is copied into shared ownership, so the field stays usable after the
// temporary column list is gone.
fieldType fakeDependency(const fieldType& field, const domain::PGTypeDependency& dependency,
                         const PlanConfig& settings) {
  fieldType f = field;
  f.pgType = std::make_shared<const domain::PGTypeDependency>(dependency);
  f.kind = settings.TargetEngine == "KingbaseES" ? FieldKind::PGEnum : FieldKind::Unsupported;
  return f;
}

// Each fake answers for one family, so a wrong kind here points at how the classifier calls the
// table or reads the reply, not at a real parser.
TEST(Suppliers, SuppliedFamiliesReachTheirKinds) {
  const typeSuppliers fake{
      .parseOceanCollection = fakeVector,
      .collectionDeclaration = fakeDeclaration,
      .openGaussDenseVector = fakeDense,
      .openGaussSparseType = fakeSparse,
      .oceanChoiceKind = fakeChoiceKind,
      .validOceanChoice = fakeValidChoice,
      .pgDependencyField = fakeDependency,
  };
  const typeParts vector = effectiveParts("vector( 3 )", OB, fake);
  EXPECT_EQ(show(vector), show({"VECTOR", "3", "", "", 0}));
  const fieldType collection = classifyParts(vector, OB, fake);
  EXPECT_EQ(collection.kind, FieldKind::OceanCollection);
  ASSERT_TRUE(collection.oceanCollection);
  EXPECT_EQ(collection.oceanCollection->size, 3);
  // A collection name the parser does not take goes on and ends unsupported.
  EXPECT_EQ(classifyParts(effectiveParts("vector(4)", OB, fake), OB, fake).kind,
            FieldKind::Unsupported);

  const fieldType dense = classifyParts({"PG_CATALOG.VECTOR", "", "", "", 0}, OG, fake);
  EXPECT_EQ(dense.kind, FieldKind::OceanCollection);
  EXPECT_TRUE(dense.oceanExactFloat);
  // Six dimensions is the last accepted count for arrays of dense vectors; the two predicate
  // checks below fix the limit from both sides, 6 and 7.
  EXPECT_EQ(classifyParts({"PG_CATALOG.VECTOR", "", "", "", 6}, OG, fake).kind, FieldKind::Array);
  EXPECT_TRUE(openGaussDenseVectorArray({"PG_CATALOG.VECTOR", "", "", "", 6}, fake));
  EXPECT_FALSE(openGaussDenseVectorArray({"PG_CATALOG.VECTOR", "", "", "", 7}, fake));
  EXPECT_EQ(classifyParts({"PG_CATALOG.SPARSEVEC", "", "", "", 2}, OG, fake).kind,
            FieldKind::PGSparseVector);

  domain::Column choice = column("c", "enum('a','b')");
  choice.OceanChoices = domain::OceanChoiceType{{"a", "b"}, "utf8mb4", "utf8mb4_bin"};
  domain::Column noMembers = column("d", "enum('a')");
  // Column c carries members and becomes an OceanChoice, while d has the same ENUM name but no
  // choice data and must be refused: the declaration alone is not enough.
  const auto ocean = dataColumns({choice, noMembers}, OB, "MySQL", fake);
  EXPECT_EQ(ocean.at("c").kind, FieldKind::OceanChoice);
  EXPECT_EQ(ocean.at("c").parts.name, "ENUM");
  ASSERT_TRUE(ocean.at("c").oceanChoices);
  EXPECT_EQ(ocean.at("c").oceanChoices->Members.size(), 2u);
  EXPECT_EQ(ocean.at("d").kind, FieldKind::Unsupported);

  // The dependency rule sees the plan settings of the data engine and mode.
  EXPECT_EQ(dataColumns({dependent("m", "public.mood")}, KB, "", fake).at("m").kind,
            FieldKind::PGEnum);
  // OceanBase columns never consult the dependency rule.
  EXPECT_EQ(dataColumns({dependent("m", "int")}, OB, "", fake).at("m").kind, FieldKind::Integer);
}

}  // namespace
}  // namespace vorn::transfer
