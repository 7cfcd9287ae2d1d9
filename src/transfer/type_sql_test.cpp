/*
 * Table-driven checks of safeTypeSQL, which turns a declared type and an engine name into type
 * text for a statement, and of decimalTargetLimitIssue, which words a breach of precision or
 * scale. safeTypeSQL runs with no suppliers, with the engine's own tables, and with small fakes
 * defined here. A row's expected text doubles as its verdict, since empty text means refusal. The
 * fakes tell "handled and refused" apart from "not mine", and the rows check where each outcome
 * leads.
 */
#include "transfer/type_sql.h"

#include <gtest/gtest.h>

#include "domain/catalog_reference.h"
#include "platform/text/unicode.h"
#include "transfer/helpers.h"

namespace vorn::transfer {
namespace {

constexpr std::string_view OB = "OceanBase";
constexpr std::string_view KB = "KingbaseES";
constexpr std::string_view OG = "openGauss";

// The verdict is derived from sql, so a row cannot expect acceptance with empty text. The members
// are views on literals and own nothing.
struct Row {
  std::string_view engine;
  std::string_view declaration;
  std::string_view sql;  // "" = refused
};

// An accepted type text never holds anything that could end or extend the statement.
void expectInert(std::string_view sql) {
  // The double quote is allowed because catalog names such as pg_catalog."bit" need it, while a
  // semicolon, single quote, slash, colon or line break fails. Empty text passes, so refused rows
  // can go through here too.
  for (char c : sql) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ' ' || c == '.' || c == ',' || c == '(' || c == ')' ||
                    c == '[' || c == ']' || c == '"';
    EXPECT_TRUE(ok) << "character " << c << " in " << sql;
  }
  EXPECT_EQ(sql.find("--"), std::string_view::npos) << sql;
}

// The types argument governs how a declaration is recognised, the suppliers argument how it is
// spelled. The expectations are non-fatal, so later rows still run after a failure.
void checkRows(std::span<const Row> rows, const typeSuppliers& types,
               const typeSQLSuppliers& suppliers) {
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.engine) + " " + std::string(row.declaration));
    const typeSQLAnswer got = safeTypeSQL(row.declaration, row.engine, types, suppliers);
    EXPECT_EQ(got.sql, row.sql);
    // The flag and the text must agree: refusal with leftover text fails above, acceptance with
    // empty text fails here.
    EXPECT_EQ(got.accepted, !row.sql.empty());
    expectInert(got.sql);
  }
}

// With none of the engine topics present only the fixed names pass.
TEST(SafeTypeSQL, FixedNamesPerEngine) {
  // Several rows sit on either side of a limit: six array dimensions pass and seven fail, a
  // nine-digit precision passes and a ten-digit one fails. A parameter the type cannot take is not
  // dropped to save the rest, so int16(3) fails where int16 passes. Without a length bpchar keeps
  // its catalog name because it is unbounded, whereas bpchar(5) becomes CHAR(5).
  const Row rows[] = {
      // lengths, canonical names and the renames per engine
      {OB, "varchar", ""},
      {OB, "varchar(255)", "VARCHAR(255)"},
      {OG, "varchar", "VARCHAR"},
      {OB, "numeric(10,2)", "DECIMAL(10,2)"},
      {OG, "numeric(10,2)", "NUMERIC(10,2)"},
      {OG, "decimal(10, 2)", "NUMERIC(10,2)"},
      {OB, "double precision", "DOUBLE"},
      {OB, "double", "DOUBLE"},
      {OB, "real", "FLOAT"},
      {KB, "real", "FLOAT(24)"},
      {OG, "real", "REAL"},
      {OG, "float8[]", "DOUBLE PRECISION[]"},
      {KB, "int4", "INTEGER"},
      {OG, "character varying(20)", "VARCHAR(20)"},
      {OG, "date", "pg_catalog.date"},
      {KB, "date", "DATE"},
      {OB, "date", "DATE"},
      {OG, "PG_CATALOG.DATE[]", "pg_catalog.date[]"},
      {KB, "pg_catalog.date", "pg_catalog.date"},
      // suffixes
      {OB, "int unsigned", "INTEGER UNSIGNED"},
      {OB, "int(11) unsigned zerofill", "INTEGER(11) UNSIGNED ZEROFILL"},
      {OB, "decimal(10,2) unsigned", "DECIMAL(10,2) UNSIGNED"},
      {OG, "int unsigned", ""},
      {OB, "text unsigned", ""},
      {OG, "timestamp(3) with time zone", "TIMESTAMP(3) WITH TIME ZONE"},
      {KB, "time without time zone", "TIME WITHOUT TIME ZONE"},
      {OB, "timestamp(3) with time zone", ""},
      {OB, "timestamp with local time zone", ""},
      {OG, "timestamp with local time zone", ""},
      {OG, "date with time zone", ""},
      {OG, "integer zerofill", ""},
      // arrays
      {OG, "integer[]", "INTEGER[]"},
      {OB, "integer[]", ""},
      {OG, "integer[][][][][][]", "INTEGER[][][][][][]"},
      {OG, "integer[][][][][][][]", ""},
      // BIT
      {OG, "bit", R"(pg_catalog."bit"(1))"},
      {KB, "bit(8)[]", R"(pg_catalog."bit"(8)[])"},
      {OG, R"(pg_catalog."bit")", R"(pg_catalog."bit")"},
      {KB, R"("bit")", R"(pg_catalog."bit")"},
      {OG, "bit(3,1)", ""},
      {KB, "bit(8) varying", ""},
      {OG, "bit(1234567890)", ""},
      {OB, "bit(8)", "BIT(8)"},
      {OG, "bit varying(8)", "BIT VARYING(8)"},
      // length units and zero lengths
      {OG, "varchar(10 char)", "VARCHAR(10 CHAR)"},
      {KB, "char(4 byte)", "CHAR(4 BYTE)"},
      {OB, "varchar(10 char)", ""},
      {OG, "text(10 byte)", ""},
      {OG, "char(0)", ""},
      {OG, "varchar(0)", ""},
      {OB, "char(0)", "CHAR(0)"},
      {OB, "varchar(0)", "VARCHAR(0)"},
      // parameters
      {OG, "number(1234567890)", ""},
      {OG, "number(123456789,2)", "NUMERIC(123456789,2)"},
      {OG, "numeric(1,2,3)", ""},
      {OG, "numeric(-1)", ""},
      // JSON
      {KB, "json", ""},
      {KB, "sys.json", ""},
      {OB, "json", "JSON"},
      {OG, "json", "JSON"},
      // the engine's own name sets
      {OB, "mediumtext", "MEDIUMTEXT"},
      {OB, "datetime(6)", "DATETIME(6)"},
      {OB, "roaringbitmap", "ROARINGBITMAP"},
      {OB, "bytea", ""},
      {OG, "mediumtext", ""},
      {OG, "uuid", "UUID"},
      {KB, "tinyint", "TINYINT"},
      {KB, "nclob", "NCLOB"},
      {OG, "nclob", ""},
      {OG, "smalldatetime", "SMALLDATETIME"},
      {OG, "raw(16)", "RAW(16)"},
      {KB, "raw(16)", ""},
      {OG, "geometry", ""},
      {OG, "enum('a','b')", ""},
      // fixed catalog spellings
      {OG, R"("char")", R"(pg_catalog."char")"},
      {KB, R"(pg_catalog."char"[])", R"(pg_catalog."char"[])"},
      {OG, R"("char"(1))", ""},
      {OB, R"("char")", ""},
      {OG, "int16", "pg_catalog.int16"},
      {KB, "pg_catalog.int16[]", "pg_catalog.int16[]"},
      {OG, "int16(3)", ""},
      {OB, "int16", ""},
      {OG, "gtsvector[]", "pg_catalog.gtsvector[]"},
      {OG, "gtsvector", ""},
      {OG, "bpchar", "pg_catalog.bpchar"},
      {KB, "pg_catalog.bpchar[]", "pg_catalog.bpchar[]"},
      {OG, "bpchar(5)", "CHAR(5)"},
      {OG, " PG_CATALOG.ByteaWithoutOrderCol ", "pg_catalog.byteawithoutordercol"},
      {KB, "pg_catalog.byteawithoutorderwithequalcol", "pg_catalog.byteawithoutorderwithequalcol"},
      {OB, "pg_catalog.byteawithoutordercol", ""},
      // the topics that are absent: their types are refused or meet the general rules
      {OG, "regclass", ""},
      {OB, "array(int)", ""},
      {OG, "pg_catalog.vector(3)", ""},
      {OG, "pg_catalog.sparsevec", ""},
      {OG, "hll", ""},
      {OG, "interval", "INTERVAL"},
      {OG, "interval day to second", ""},
  };
  // Value-initialised sets hold null function pointers, which the code reads as an absent topic.
  checkRows(rows, typeSuppliers{}, typeSQLSuppliers{});
}

// The topics that are part of the engine, through its own tables.
TEST(SafeTypeSQL, EngineTables) {
  // With the tables present sys.json passes on KingbaseES, though the previous test expects a
  // refusal. Interval precision ends at 6, so interval(7) fails. The qualifier can decide:
  // pg_catalog.oid[] passes and oid[] does not. The upper-case TDIGESTDATA comes back in mixed
  // case, because a quoted name is case-sensitive.
  const Row rows[] = {
      {OG, "bit", R"(pg_catalog."bit"(1))"},
      {OB, "varchar", ""},
      {OG, "interval day to second(3)", "INTERVAL DAY TO SECOND(3)"},
      {KB, "interval(6)[]", "INTERVAL(6)[]"},
      {OG, "interval(7)", ""},
      {KB, "interval year(3)", ""},
      {OG, "interval with time zone", ""},
      {OB, "interval", ""},
      // KingbaseES catalog types, and its JSON only in its own spelling
      {KB, "sys.json", "sys.json"},
      {KB, "json", ""},
      {KB, "varbinary(16)[]", R"(pg_catalog."varbinary"(16)[])"},
      {KB, "varbinary(16,2)", ""},
      {KB, "time with time zone", "pg_catalog.timetz"},
      {KB, "pg_catalog.oid[]", "pg_catalog.oid[]"},
      {KB, "oid[]", ""},
      // openGauss native types
      {OG, "pg_catalog.hll", "pg_catalog.hll"},
      {OG, "hll[]", ""},
      {OG, R"(pg_catalog."TDIGESTDATA"[])", R"(pg_catalog."TdigestData"[])"},
      {OG, "db4ai.snapshot_name", R"("db4ai"."snapshot_name")"},
  };
  checkRows(rows, engineTypeSuppliers(), engineTypeSQLSuppliers());
}

// ---- stand-ins for the engine topics, answering in their documented shape ----

std::string referenceKind(std::string_view name, std::string_view parameters,
                          std::string_view suffix, std::string_view unit, int32_t dimensions) {
  // Anything beside the name, or a seventh dimension, makes this no reference, which is how
  // regclass(1) comes to be refused. No engine is passed in, so the rule that keeps regrole off
  // openGauss has to be applied by the caller.
  if (!parameters.empty() || !suffix.empty() || !unit.empty() || dimensions > 6) return {};
  return domain::PGCatalogReferenceKind(name);
}

// Stricter than the engine's own table, since it refuses a precision: interval(3) must fail with
// this fake, although interval(6)[] passes in the test above. That shows the topic's verdict is
// final.
typeSQLAnswer intervalSQL(const typeParts& parts) {
  if (!parts.suffix.empty() || !parts.parameters.empty()) return {};
  return {formatTypeParts(parts), true};
}

// HLL is spelled by the topic, SMGR refused by it, every other name left alone.
engineTypeSQL nativeSQL(std::string_view name, std::string_view, std::string_view, std::string_view,
                        int32_t dimensions) {
  // Three outcomes exist: true with text is the spelling, true with empty text is a final refusal,
  // and an empty answer leaves the name to the general rules.
  if (name == "SMGR") return {"", true};
  std::string sql;
  if (name == "PG_CATALOG.VARRAY") {
    sql = platform::text::ToLower(name);
  } else if (name == "HLL" || name == R"("TDIGESTDATA")") {
    // Lower-casing yields pg_catalog."tdigestdata", unlike the mixed case of the engine's table,
    // so the row expecting it shows that this fake was asked.
    sql = "pg_catalog." + platform::text::ToLower(name);
  } else {
    return {};
  }
  // The topic spells the array part too: two dimensions append two pairs of brackets.
  for (int32_t i = 0; i < dimensions; ++i) sql += "[]";
  return {sql, true};
}

// The comma case must precede the general varbinary case, or varbinary(16,2) would be accepted.
// The length is left out of the spelling on purpose of comparison: varbinary(16) giving
// pg_catalog."varbinary" shows that the topic's text is used as it stands.
engineTypeSQL kingbaseSQL(std::string_view name, std::string_view parameters, std::string_view,
                          std::string_view, int32_t) {
  if (name == "SYS.JSON") return {"sys.json", true};
  if (name == "VARBINARY" && parameters.find(',') != std::string_view::npos) return {"", true};
  if (name == "VARBINARY") return {R"(pg_catalog."varbinary")", true};
  return {};
}

// Null tells the caller that the text is no collection. The node needs nothing but a name, because
// collectionText does not read it.
std::shared_ptr<const oceanCollectionType> collection(std::string_view declaration) {
  if (platform::text::ToUpper(declaration) != "ARRAY(INT)") return nullptr;
  auto node = std::make_shared<oceanCollectionType>();
  node->name = "ARRAY";
  return node;
}
std::string collectionText(const oceanCollectionType&) { return "ARRAY(INT)"; }

// Judges scalars alone: a non-zero dimension count is refused, so the caller must clear the count
// before asking about vector(3)[][], as openGaussDenseVectorArray does. Parameter 0 is refused,
// but missing parameters pass.
std::shared_ptr<const oceanCollectionType> denseVector(const typeParts& parts) {
  if (parts.name != "PG_CATALOG.VECTOR" || parts.dimensions != 0 || !parts.suffix.empty() ||
      !parts.lengthUnit.empty() || parts.parameters == "0")
    return nullptr;
  auto node = std::make_shared<oceanCollectionType>();
  node->name = "VECTOR";
  return node;
}

// The returned zero is still a present value, so callers must test the optional and not the number
// inside. Unlike denseVector, this judges the array dimensions itself.
std::optional<uint32_t> sparseVector(const typeParts& parts) {
  if (parts.name != "PG_CATALOG.SPARSEVEC" || parts.dimensions > 6) return std::nullopt;
  return 0u;
}

TEST(SafeTypeSQL, EngineTopicsDecideTheirTypes) {
  const typeSuppliers types{.parseOceanCollection = collection,
                            .collectionDeclaration = collectionText,
                            .openGaussDenseVector = denseVector,
                            .openGaussSparseType = sparseVector};
  const typeSQLSuppliers suppliers{.pgIntervalTypeSQL = intervalSQL,
                                   .kingbaseCatalogTypeSQL = kingbaseSQL,
                                   .openGaussNativeTypeSQL = nativeSQL,
                                   .pgCatalogReferenceType = referenceKind};
  // Beside the accepted forms stand rows for engines outside a topic's reach, such as vectors on
  // KingbaseES and array(int) on openGauss. The text row on KingbaseES checks that a name the
  // topic leaves alone still reaches the fixed names.
  const Row rows[] = {
      // catalog references: never on OceanBase, regrole only on KingbaseES
      {KB, "regclass", "pg_catalog.regclass"},
      {OG, "pg_catalog.REGTYPE[]", "pg_catalog.regtype[]"},
      {OG, "regclass(1)", ""},
      {OB, "regclass", ""},
      {KB, "regrole", "pg_catalog.regrole"},
      {OG, "regrole", ""},
      {OG, "regclass[][][][][][][]", ""},
      // collections and vectors
      {OB, "Array(Int)", "ARRAY(INT)"},
      {OG, "array(int)", ""},
      {OG, "pg_catalog.vector(3)", "pg_catalog.vector(3)"},
      {OG, "pg_catalog.vector", "pg_catalog.vector"},
      {OG, "pg_catalog.vector(3)[][]", "pg_catalog.vector(3)[][]"},
      {OG, "pg_catalog.vector(0)[]", ""},
      {KB, "pg_catalog.vector(3)", ""},
      {OG, "pg_catalog.sparsevec(10)[]", "pg_catalog.sparsevec(10)[]"},
      {KB, "pg_catalog.sparsevec(10)", ""},
      // intervals are the topic's answer on both PostgreSQL-family engines
      {OG, "interval day to second", "INTERVAL DAY TO SECOND"},
      {KB, "interval(3)", ""},
      {OB, "interval", ""},
      // openGauss native types see the name without its catalog qualifier
      {OG, "pg_catalog.hll", "pg_catalog.hll"},
      {OG, "smgr", ""},
      {OG, "name", ""},  // not handled, and no fixed name
      {KB, "hll", ""},
      {OG, R"(pg_catalog."TdigestData"[])", R"(pg_catalog."tdigestdata"[])"},
      {KB, R"("TdigestData"[])", ""},
      {KB, "pg_catalog.varray[]", "pg_catalog.varray[]"},
      {OG, "pg_catalog.varray[]", ""},
      // KingbaseES catalog types; a plain JSON the topic leaves alone is still refused
      {KB, "sys.json", "sys.json"},
      {KB, "json", ""},
      {KB, "pg_catalog.json", ""},
      {KB, "varbinary(16)", R"(pg_catalog."varbinary")"},
      {KB, "varbinary(16,2)", ""},
      {KB, "text", "TEXT"},
      {OG, "sys.json", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.engine) + " " + std::string(row.declaration));
    const typeSQLAnswer got = safeTypeSQL(row.declaration, row.engine, types, suppliers);
    EXPECT_EQ(got.sql, row.sql);
    EXPECT_EQ(got.accepted, !row.sql.empty());
  }
}

// A declaration from a catalog or a rule set that carries SQL of its own is refused whole.
TEST(SafeTypeSQL, RefusesInjectionShapedDeclarations) {
  // Many entries start with a type that would pass alone, such as varchar(10), so cutting off the
  // tail and keeping the rest would be caught. The line break matters because parseType folds
  // white space, which would turn it into a plain space before the semicolon.
  const std::string_view declarations[] = {
      "int; drop table t",
      "int;",
      "varchar(10); --",
      "varchar(10) -- x",
      "text /* x */",
      "int4::text",
      "text::regclass",
      "varchar(1) character set 'x'",
      "numeric(10,2)'",
      "numeric(10;2)",
      "numeric(10,2/**/)",
      "bit(1)); drop table t; --(",
      R"("bit"; drop table t)",
      R"("int"";drop table t;--")",
      "regclass; select 1",
      "regclass::text",
      "timestamp with time zone; x",
      "integer[]; drop table t",
      "char(4 char); x",
      "varchar(1)\n;drop table t",
      "double precision'",
  };
  for (auto engine : {OB, KB, OG}) {
    for (auto declaration : declarations) {
      SCOPED_TRACE(std::string(engine) + " " + std::string(declaration));
      const typeSQLAnswer got = safeTypeSQL(declaration, engine);
      EXPECT_FALSE(got.accepted) << got.sql;
      // Refusal leaves no text behind, so a caller that overlooks the flag has nothing to put into
      // a statement.
      EXPECT_EQ(got.sql, "");
    }
  }
}

// An empty answer means within limits. The scale ceiling is the smaller of the precision and the
// engine's cap on OceanBase and openGauss, but a flat 1000 on KingbaseES.
TEST(DecimalTargetLimitIssue, PerEngineLimits) {
  struct LimitRow {
    std::string_view engine;
    std::string_view name, parameters;
    std::string_view want;
  };
  // On OceanBase 40,35 reports 0 to 30, since the cap of 30 is below the precision, while 10,12
  // reports 0 to 10, since the precision is now the smaller bound. DECIMAL gives no issue because
  // the check expects the canonical name NUMERIC.
  const LimitRow rows[] = {
      {OB, "NUMERIC", "70,2", "精度需为 1 至 65"},
      {OB, "NUMERIC", "65,30", ""},
      {OB, "NUMERIC", "40,35", "小数位需为 0 至 30"},
      {OB, "NUMERIC", "10,12", "小数位需为 0 至 10"},
      {OG, "NUMERIC", "10,12", "小数位需为 0 至 10"},
      {KB, "NUMERIC", "10,12", ""},
      {KB, "NUMERIC", "10,1001", "小数位需为 0 至 1000"},
      {KB, "NUMERIC", "0", "精度需为 1 至 1000"},
      {OG, "NUMERIC", "1001", "精度需为 1 至 1000"},
      {OG, "NUMERIC", "1000,1000", ""},
      {"", "NUMERIC", "10,11", "小数位需为 0 至 10"},  // any other engine text: openGauss's
      // a non-numeric half counts as 0; a huge one is above every limit
      {OG, "NUMERIC", "x,2", "精度需为 1 至 1000"},
      {OG, "NUMERIC", "10,x", ""},
      {OG, "NUMERIC", "99999999999999999999999", "精度需为 1 至 1000"},
      {OG, "NUMERIC", "10,99999999999999999999999", "小数位需为 0 至 10"},
      {OG, "NUMERIC", "", ""},
      {OB, "DECIMAL", "70", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.engine) + " " + std::string(row.parameters));
    // Filling the parts by hand bypasses the normalisation, so a lone precision arrives without
    // the ",0" that effectiveParts would add.
    typeParts parts;
    parts.name = row.name;
    parts.parameters = row.parameters;
    EXPECT_EQ(decimalTargetLimitIssue(parts, row.engine), row.want);
  }
}

}  // namespace
}  // namespace vorn::transfer
