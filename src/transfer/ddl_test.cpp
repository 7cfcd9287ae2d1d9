#include "transfer/ddl.h"

#include <gtest/gtest.h>

#include "domain/catalog_reference.h"
#include "platform/text/unicode.h"

namespace vorn::transfer {
namespace {

using domain::Column;
using domain::DbIndex;

constexpr std::string_view OB = "OceanBase";
constexpr std::string_view KB = "KingbaseES";
constexpr std::string_view OG = "openGauss";

// ---- stand-ins for the engine topics ----

// The value rules for plain decimal texts (no exponent): integers take no fraction, decimals
// keep within their precision and scale. Remembers the field it was asked about.
fieldType lastNumberField;
bool plainNumberFits(std::string_view s, const fieldType& field) {
  lastNumberField = field;
  if (field.kind != FieldKind::Integer && field.kind != FieldKind::Decimal) return false;
  if (s.find_first_of("eE") != std::string_view::npos) return false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const auto dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (field.kind == FieldKind::Integer) return fraction.empty();
  if (field.size < 0) return true;
  return static_cast<int32_t>(whole.size()) <= field.size - field.scale &&
         static_cast<int32_t>(fraction.size()) <= field.scale;
}
bool anyFloatFits(std::string_view, const fieldType& field) {
  return field.kind == FieldKind::Float;
}

std::string choiceKind(std::string_view declaration) {
  const std::string upper = platform::text::ToUpper(declaration);
  const std::string head = upper.substr(0, upper.find('('));
  return head == "ENUM" || head == "SET" ? head : "";
}
typeSQLAnswer choiceSQL(std::string_view kind, const domain::OceanChoiceType* choice) {
  if (choice == nullptr) return {};
  return {std::string(kind) + "(X'61') CHARACTER SET " + choice->Charset + " COLLATE " +
              choice->Collation,
          true};
}

std::string manualReason(std::string_view type, std::string_view engine) {
  if (engine != OB && platform::text::ToUpper(type) == "TID")
    return "引用来源表中的物理行位置，需要按业务主键重新定位目标行";
  return {};
}

std::string referenceKind(std::string_view name, std::string_view parameters,
                          std::string_view suffix, std::string_view unit, int32_t dimensions) {
  if (!parameters.empty() || !suffix.empty() || !unit.empty() || dimensions > 6) return {};
  return domain::PGCatalogReferenceKind(name);
}

engineTypeSQL kingbaseSQL(std::string_view name, std::string_view, std::string_view,
                          std::string_view, int32_t) {
  if (name == "SYS.JSON") return {"sys.json", true};
  return {};
}

const typeSuppliers testTypes{.oceanChoiceKind = choiceKind};
const typeSQLSuppliers testTypeSQL{.kingbaseCatalogTypeSQL = kingbaseSQL,
                                   .pgCatalogReferenceType = referenceKind};
const ddlSuppliers testSuppliers{.types = &testTypes,
                                 .typeSQL = &testTypeSQL,
                                 .numericValueFits = plainNumberFits,
                                 .floatValueFits = anyFloatFits,
                                 .oceanChoiceSQL = choiceSQL,
                                 .pgManualFieldReason = manualReason};

Column column(std::string name, std::string type) {
  Column c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Nullable = true;
  return c;
}

// ---- safeDefault ----

TEST(SafeDefault, AcceptsOnlyTheClosedFormsRewrittenForTheEngine) {
  struct Row {
    std::string_view engine;
    std::string_view type;
    std::optional<std::string_view> value;
    std::string_view sql;
    bool accepted;
  };
  const Row rows[] = {
      {OG, "text", std::nullopt, "", true},
      {OG, "text", "", "", false},
      {OG, "text", " \t\u3000", "", false},
      {OG, "text", std::string_view("'a\0b'", 5), "", false},
      // fixed words
      {OG, "timestamp", "now()", "CURRENT_TIMESTAMP", true},
      {OB, "timestamp", " NOW() ", "CURRENT_TIMESTAMP", true},
      {OG, "timestamp", "now ()", "", false},
      {OG, "boolean", "true", "TRUE", true},
      {KB, "boolean", "False", "FALSE", true},
      {OG, "text", "null", "NULL", true},
      {OG, "date", "current_date", "CURRENT_DATE", true},
      {OG, "date", "current_date(1)", "", false},
      {OG, "timestamp", "current_timestamp(6)", "CURRENT_TIMESTAMP(6)", true},
      {OG, "timestamp", "Current_Timestamp", "CURRENT_TIMESTAMP", true},
      {OG, "time", "current_time(3)", "CURRENT_TIME(3)", true},
      {OG, "timestamp", "current_timestamp(7)", "", false},
      {OG, "timestamp", "current_timestamp()", "", false},
      {OG, "timestamp", "localtimestamp", "", false},
      // quoted literals, quoted again by the engine's rule
      {OG, "text", "'it''s'", "'it''s'", true},
      {OB, "text", "'中文'", "'中文'", true},
      {OG, "text", "''", "''", true},
      {OG, "text", R"('a\b')", "", false},
      {OB, "text", R"('a\b')", "", false},
      {OG, "text", "'' ''", "", false},
      {OG, "text", "'a' || 'b'", "", false},
      {OG, "text", "E'a'", "", false},
      // casts: dropped when the target accepts the type
      {OG, "varchar(5)", "'abc'::character varying", "'abc'", true},
      {OB, "varchar(5)", "'abc'::character varying", "", false},
      {OB, "text", "'abc'::text", "'abc'", true},
      {KB, "text", " 'abc' :: text ", "'abc'", true},
      {OB, "text", "'abc'::regclass", "", false},
      {OG, "text", "'abc'::regclass", "'abc'", true},
      {OG, "text", "'abc'::unknown_type", "", false},
      {OG, "text", "'a::b'", "", false},
      {OG, "text", "::text", "", false},
      {OG, "integer", "'1'::text::integer", "", false},
      // numbers the column's type holds stay as written
      {OG, "numeric(5,2)", "3.50", "3.50", true},
      {OB, "decimal(5,2)", "-3.5", "-3.5", true},
      {OG, "numeric(5,2)", "1234.5", "", false},
      {OG, "numeric(5,2)", "1.234", "", false},
      {OG, "integer", "42", "42", true},
      {OG, "integer", "1.5", "", false},
      {OG, "double precision", "1e3", "1e3", true},
      {OB, "float", "-.5E-3", "-.5E-3", true},
      {OG, "integer", "0x1F", "", false},
      {OG, "integer", "1_000", "", false},
      {OG, "integer", "nextval('s'::regclass)", "", false},
      {OG, "integer", "(1)", "", false},
      {OG, "integer", "1 + 1", "", false},
      {OG, "text", "42", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.engine) + " " + std::string(row.type) + " " +
                 std::string(row.value.value_or("<absent>")));
    const Column c = column("c", std::string(row.type));
    std::optional<std::string> value;
    if (row.value) value = std::string(*row.value);
    const defaultSQL got = safeDefault(value, c, row.engine, testSuppliers);
    EXPECT_EQ(got.sql, row.sql);
    EXPECT_EQ(got.accepted, row.accepted);
  }
}

TEST(SafeDefault, NumbersAreJudgedByTheColumnsFieldType) {
  (void)safeDefault(std::string("3.50"), column("c", "numeric(5,2)"), OG, testSuppliers);
  EXPECT_EQ(lastNumberField.kind, FieldKind::Decimal);
  EXPECT_EQ(lastNumberField.size, 5);
  EXPECT_EQ(lastNumberField.scale, 2);
  // Without the value rules no number is taken on trust.
  const ddlSuppliers withoutValues{.types = &testTypes, .typeSQL = &testTypeSQL};
  EXPECT_FALSE(safeDefault(std::string("0"), column("c", "integer"), OG, withoutValues).accepted);
  EXPECT_FALSE(
      safeDefault(std::string("1e3"), column("c", "double precision"), OG, withoutValues).accepted);

  // The engine's own value rules.
  struct Row {
    std::string_view engine, type, value;
    bool accepted;
  };
  const Row rows[] = {
      {OG, "numeric(5,2)", "3.50", true},
      {OG, "numeric(5,2)", "1234.5", false},
      {OG, "numeric(5,2)", "1.234", false},
      {OG, "integer", "1e3", true},
      {OG, "integer", "1.5", false},
      {OB, "tinyint unsigned", "255", true},
      {OB, "tinyint unsigned", "256", false},
      {OB, "tinyint unsigned", "-1", false},
      {OG, "double precision", "1e3", true},
      {OG, "real", "1e39", false},
      {OG, "text", "1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.engine) + " " + std::string(row.type) + " " +
                 std::string(row.value));
    const defaultSQL got =
        safeDefault(std::string(row.value), column("c", std::string(row.type)), row.engine);
    EXPECT_EQ(got.accepted, row.accepted);
    EXPECT_EQ(got.sql, row.accepted ? row.value : "");
  }
}

// A default that carries SQL of its own is refused, never copied.
TEST(SafeDefault, RefusesInjectionShapedDefaults) {
  const std::string_view values[] = {
      "'x'; drop table t; --'",
      "'x'::text; drop table t",
      "1; drop table t",
      "1 -- x",
      "1/**/",
      "now() -- x",
      "true; select 1",
      "current_timestamp(3)/* */",
      "'a'/*'*/",
      "'x' 'y'",
      "'x'::text --",
      "E'\\x27'",
      "'''",
      "1e3; --",
      "null::text; drop table t",
  };
  for (auto engine : {OB, KB, OG}) {
    for (auto value : values) {
      SCOPED_TRACE(std::string(engine) + " " + std::string(value));
      const defaultSQL got =
          safeDefault(std::string(value), column("c", "text"), engine, testSuppliers);
      EXPECT_FALSE(got.accepted) << got.sql;
      EXPECT_EQ(got.sql, "");
    }
  }
}

// ---- columnQualifiersEqual ----

TEST(ColumnQualifiersEqual, ComparesFlagsAndEquivalentDefaults) {
  struct Row {
    std::string_view name;
    Column a, b;
    bool equal;
  };
  auto with = [](auto change) {
    Column c = column("c", "integer");
    change(c);
    return c;
  };
  const Column plain = column("c", "integer");
  const Row rows[] = {
      {"same", plain, with([](Column& c) { c.Type = "bigint"; }), true},
      {"nullability", plain, with([](Column& c) { c.Nullable = false; }), false},
      {"key", plain, with([](Column& c) { c.PrimaryKey = true; }), false},
      {"generated", plain, with([](Column& c) { c.Generated = true; }), false},
      {"identity", plain, with([](Column& c) { c.Identity = "always"; }), false},
      {"same rewritten default", with([](Column& c) { c.DefaultValue = "now()"; }),
       with([](Column& c) { c.DefaultValue = "CURRENT_TIMESTAMP"; }), true},
      {"different defaults", with([](Column& c) { c.DefaultValue = "1"; }),
       with([](Column& c) { c.DefaultValue = "2"; }), false},
      {"NULL means none when nullable", with([](Column& c) { c.DefaultValue = "null"; }), plain,
       true},
      {"none means NULL when nullable", plain, with([](Column& c) { c.DefaultValue = "NULL"; }),
       true},
      {"NULL is a default when not nullable", with([](Column& c) {
         c.Nullable = false;
         c.DefaultValue = "NULL";
       }),
       with([](Column& c) { c.Nullable = false; }), false},
      {"refused defaults equal when trimmed equal",
       with([](Column& c) { c.DefaultValue = "nextval('s')"; }),
       with([](Column& c) { c.DefaultValue = " nextval('s')\n"; }), true},
      {"refused defaults that differ", with([](Column& c) { c.DefaultValue = "nextval('s')"; }),
       with([](Column& c) { c.DefaultValue = "nextval('t')"; }), false},
      {"refused against none", with([](Column& c) { c.DefaultValue = "nextval('s')"; }), plain,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(columnQualifiersEqual(row.a, row.b, OG, testSuppliers), row.equal);
    EXPECT_EQ(columnQualifiersEqual(row.b, row.a, OG, testSuppliers), row.equal);
  }
}

// ---- columnSQL ----

TEST(ColumnSQL, DefinitionsAndTheFirstFailingTest) {
  struct Row {
    std::string_view name;
    std::string_view engine;
    Column column;
    std::string_view want;  // the definition, or the error's message
    bool ok;
  };
  auto make = [](std::string name, std::string type, auto change) {
    Column c = column(std::move(name), std::move(type));
    change(c);
    return c;
  };
  auto keep = [](Column&) {};
  domain::PGTypeDependency mood;
  mood.Namespace = "app";
  mood.Name = "mood";
  domain::OceanChoiceType choices;
  choices.Members = {"a"};
  choices.Charset = "utf8mb4";
  choices.Collation = "utf8mb4_bin";

  const Row rows[] = {
      {"invalid name", OB, make(" ", "int", keep), "表中含无效字段名", false},
      {"name with NUL", OG, make(std::string("a\0b", 3), "int", keep), "表中含无效字段名", false},
      {"nullable with default", OB, make("amount", "int", [](Column& c) { c.DefaultValue = "0"; }),
       "`amount` INTEGER DEFAULT 0", true},
      {"not null with literal", OG,
       make("title", "varchar(20)",
            [](Column& c) {
              c.Nullable = false;
              c.DefaultValue = "'x'";
            }),
       R"("title" VARCHAR(20) NOT NULL DEFAULT 'x')", true},
      {"nullable key column", OG, make("k", "int", [](Column& c) { c.PrimaryKey = true; }),
       R"("k" INTEGER NOT NULL)", true},
      {"quotes in the name", OB, make("a`b", "int", keep), "`a``b` INTEGER", true},
      {"comment is not written", KB, make("r", "real", [](Column& c) { c.Comment = "x'; --"; }),
       R"("r" FLOAT(24))", true},
      // auto increment
      {"auto increment key", OB,
       make("id", "bigint",
            [](Column& c) {
              c.PrimaryKey = true;
              c.Identity = "auto_increment";
            }),
       "`id` BIGINT NOT NULL AUTO_INCREMENT", true},
      {"auto increment with NULL", OB,
       make("id", "bigint",
            [](Column& c) {
              c.PrimaryKey = true;
              c.Identity = "auto_increment";
              c.DefaultValue = "null";
            }),
       "`id` BIGINT NOT NULL AUTO_INCREMENT", true},
      {"auto increment with a default", OB,
       make("id", "bigint",
            [](Column& c) {
              c.PrimaryKey = true;
              c.Identity = "auto_increment";
              c.DefaultValue = "0";
            }),
       "自增字段 id 含额外默认值，需要手工处理", false},
      {"auto increment off the key", OB,
       make("id", "bigint", [](Column& c) { c.Identity = "auto_increment"; }),
       "标识字段 id 的生成方式需要手工处理", false},
      {"auto increment on text", OB,
       make("id", "varchar(10)",
            [](Column& c) {
              c.PrimaryKey = true;
              c.Identity = "auto_increment";
            }),
       "标识字段 id 的生成方式需要手工处理", false},
      {"identity off OceanBase", OG,
       make("id", "bigint",
            [](Column& c) {
              c.PrimaryKey = true;
              c.Identity = "by_default";
            }),
       "标识字段 id 的生成方式需要手工处理", false},
      // the order of the tests decides the message
      {"type dependency before type", KB, make("m", "json", [&](Column& c) { c.PGType = mood; }),
       "字段 m 引用类型 app.mood，需先在目标库建立并核对该类型及其依赖", false},
      {"KingbaseES JSON", KB, make("j", "json", keep),
       "字段 j 的金仓 JSON 缺少原生目录类型，请重新采集来源结构", false},
      {"KingbaseES BIT", KB, make("b", "bit(3)", keep),
       "字段 b 的金仓 BIT 缺少原生目录类型，请重新采集来源结构", false},
      {"KingbaseES catalog JSON", KB, make("j", "sys.json", keep), R"("j" sys.json)", true},
      {"type before generated", OG,
       make("g", "foo; drop table t", [](Column& c) { c.Generated = true; }),
       "字段 g 的目标类型 foo; drop table t 需要手工核对", false},
      {"manual type reason", OG, make("t", "tid", keep),
       "字段 t（tid）引用来源表中的物理行位置，需要按业务主键重新定位目标行", false},
      {"generated before default", OG,
       make("g", "int",
            [](Column& c) {
              c.Generated = true;
              c.DefaultValue = "nextval('s')";
            }),
       "生成字段 g 需要手工处理", false},
      {"catalog reference default", OG,
       make("r", "regclass", [](Column& c) { c.DefaultValue = "'t'::regclass"; }),
       "字段 r 的目录引用默认值需要手工核对", false},
      {"catalog reference NULL default", OG,
       make("r", "regclass", [](Column& c) { c.DefaultValue = " null "; }),
       R"("r" pg_catalog.regclass DEFAULT NULL)", true},
      {"refused default", OG, make("c", "int", [](Column& c) { c.DefaultValue = "nextval('s')"; }),
       "字段 c 的默认值表达式需要手工核对", false},
      // OceanBase ENUM and SET take their members' definition
      {"enum with members", OB,
       make("e", "enum('a')", [&](Column& c) { c.OceanChoices = choices; }),
       "`e` ENUM(X'61') CHARACTER SET utf8mb4 COLLATE utf8mb4_bin", true},
      {"enum without members", OB, make("e", "enum('a')", keep),
       "字段 e 的目标类型 enum('a') 需要手工核对", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = columnSQL(row.column, row.engine, testSuppliers);
    ASSERT_EQ(got.has_value(), row.ok) << (got ? *got : got.error().message());
    EXPECT_EQ(got ? *got : got.error().message(), row.want);
  }

  // The engine writes an ENUM or SET from its members' bytes, never from the declared text, and
  // leaves one whose definition it cannot write to manual handling.
  const auto quoted = columnSQL(make("e", "set('it''s','a\\b')", [&](Column& c) {
                                  c.OceanChoices = domain::OceanChoiceType{
                                      {"it's", "a\\b"}, "utf8mb4", "utf8mb4_bin"};
                                }),
                                OB);
  ASSERT_TRUE(quoted.has_value()) << quoted.error().message();
  EXPECT_EQ(*quoted, "`e` SET(X'69742773', X'615c62') CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
  const auto latin = columnSQL(make("e", "enum('a')", [&](Column& c) {
                                 c.OceanChoices = domain::OceanChoiceType{{"a"}, "latin1", "latin1_bin"};
                               }),
                               OB);
  ASSERT_FALSE(latin.has_value());
  EXPECT_EQ(latin.error().message(), "字段 e 的目标类型 enum('a') 需要手工核对");
}

// ---- indexSQL ----

TEST(IndexSQL, StatementsAndRefusals) {
  struct Row {
    std::string_view name;
    std::string_view engine;
    DbIndex index;
    std::string_view want;
    bool ok;
  };
  auto index = [](std::string name, std::vector<std::string> columns, bool unique = false,
                  bool partial = false) {
    DbIndex i;
    i.Name = std::move(name);
    i.Columns = std::move(columns);
    i.Unique = unique;
    i.Partial = partial;
    return i;
  };
  const Row rows[] = {
      {"unique", KB, index("uk_code", {"code", "region"}, true),
       R"(CREATE UNIQUE INDEX "uk_code" ON "app"."orders" ("code", "region"))", true},
      {"plain", OB, index("idx", {"a"}), "CREATE INDEX `idx` ON `app`.`orders` (`a`)", true},
      {"quoted names", OG, index(R"(i"x)", {R"(c"; drop)"}),
       R"(CREATE INDEX "i""x" ON "app"."orders" ("c""; drop"))", true},
      {"partial", OG, index("p", {"a"}, false, true), "索引 p 的定义需要手工处理", false},
      {"no columns", OG, index("n", {}), "索引 n 的定义需要手工处理", false},
      {"blank name", OG, index("  ", {"a"}), "索引    的定义需要手工处理", false},
      {"partial before its columns", OG, index("p", {""}, false, true), "索引 p 的定义需要手工处理",
       false},
      {"invalid column", OG, index("bad", {"a", " "}), "索引 bad 引用了无效字段", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlanConfig config;
    config.TargetEngine = std::string(row.engine);
    config.TargetSchema = "app";
    const auto got = indexSQL(row.index, "orders", config);
    ASSERT_EQ(got.has_value(), row.ok);
    EXPECT_EQ(got ? *got : got.error().message(), row.want);
  }
}

// ---- resizeColumn ----

TEST(ResizeColumn, WideningAndOptionalShortening) {
  struct Row {
    std::string_view engine;
    std::string_view mode;
    std::string_view from, to;
    std::string_view sql;  // "" = no action
    bool optional = false;
    int32_t characterLimit = 0;
    bool byteLimit = false;
  };
  const Row rows[] = {
      {KB, "", "varchar(20)", "varchar(50)",
       R"(ALTER TABLE "app"."t" ALTER COLUMN "c" TYPE VARCHAR(50);)"},
      {OG, "", "character varying(20)", "varchar(50)",
       R"(ALTER TABLE "app"."t" ALTER COLUMN "c" TYPE VARCHAR(50);)"},
      {OB, "", "varchar(20)", "varchar(50)", ""},
      {OG, "", "varchar(50)", "varchar(20)",
       R"(ALTER TABLE "app"."t" ALTER COLUMN "c" TYPE VARCHAR(20);)", true, 20, false},
      {OG, " a ", "varchar(50)", "varchar(20)",
       R"(ALTER TABLE "app"."t" ALTER COLUMN "c" TYPE VARCHAR(20);)", true, 20, true},
      {KB, "oracle", "varchar(50)", "varchar(20)",
       R"(ALTER TABLE "app"."t" ALTER COLUMN "c" TYPE VARCHAR(20);)", true, 20, true},
      {OG, "A", "varchar(50 char)", "varchar(20 char)",
       R"(ALTER TABLE "app"."t" ALTER COLUMN "c" TYPE VARCHAR(20 CHAR);)", true, 20, false},
      {OG, "", "varchar(50 byte)", "varchar(20 byte)",
       R"(ALTER TABLE "app"."t" ALTER COLUMN "c" TYPE VARCHAR(20 BYTE);)", true, 20, true},
      {OG, "A", "varchar(50)", "varchar(20 char)", ""},  // the unit changes
      {OB, "", "varchar(50)", "varchar(20)", ""},
      {OG, "", "char(20)", "char(50)", ""},
      {OG, "", "text", "varchar(50)", ""},
      {OG, "", "varchar(20)[]", "varchar(50)[]", ""},
      // decimals keep their scale and integer digits
      {OG, "", "numeric(10,2)", "numeric(12,2)",
       R"(ALTER TABLE "app"."t" ALTER COLUMN "c" TYPE NUMERIC(12,2);)"},
      {KB, "", "numeric(10,2)", "numeric(12,4)",
       R"(ALTER TABLE "app"."t" ALTER COLUMN "c" TYPE NUMERIC(12,4);)"},
      {OG, "", "numeric(10,2)", "numeric(10,4)", ""},
      {OG, "", "numeric(10,2)", "numeric(11,4)", ""},
      {OG, "", "numeric(12,2)", "numeric(10,2)", ""},
      {OB, "", "decimal(10,2)", "decimal(12,2)",
       "ALTER TABLE `app`.`t` MODIFY COLUMN `c` DECIMAL(12,2);"},
      // fractional seconds up to six digits
      {OG, "", "timestamp(3)", "timestamp(6)",
       R"(ALTER TABLE "app"."t" ALTER COLUMN "c" TYPE TIMESTAMP(6);)"},
      {KB, "", "time(0) with time zone", "timetz(2)",
       R"(ALTER TABLE "app"."t" ALTER COLUMN "c" TYPE TIMETZ(2);)"},
      {OG, "", "timestamp(3)", "timestamp(7)", ""},
      {OG, "", "timestamp(3)", "timestamp(3) with time zone", ""},
      {OB, "", "datetime(0)", "datetime(3)",
       "ALTER TABLE `app`.`t` MODIFY COLUMN `c` DATETIME(3);"},
      {OG, "", "integer", "bigint", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.engine) + " " + std::string(row.from) + " -> " +
                 std::string(row.to));
    PlanConfig config;
    config.TargetEngine = std::string(row.engine);
    config.TargetMode = std::string(row.mode);
    config.TargetSchema = "app";
    const auto got = resizeColumn(column("c", std::string(row.from)),
                                  column("c", std::string(row.to)), "t", config, testSuppliers);
    if (row.sql.empty()) {
      EXPECT_FALSE(got.has_value()) << got->SQL;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    StructureAction want;
    want.Label = std::string(row.optional ? "缩小字段容量 " : "扩大字段容量 ") + "c";
    want.SQL = std::string(row.sql);
    want.Column = "c";
    want.Change = "modify";
    want.Optional = row.optional;
    want.CharacterLimit = row.characterLimit;
    want.ByteLimit = row.byteLimit;
    EXPECT_EQ(*got, want) << got->SQL;
  }
}

TEST(ResizeColumn, OnlyColumnsThatDifferInSizeAlone) {
  PlanConfig config;
  config.TargetEngine = std::string(OG);
  config.TargetSchema = "app";
  const Column narrow = column("c", "varchar(20)");
  const Column wide = column("c", "varchar(50)");
  ASSERT_TRUE(resizeColumn(narrow, wide, "t", config, testSuppliers).has_value());

  struct Row {
    std::string_view name;
    Column current, desired;
  };
  auto changed = [](Column c, auto change) {
    change(c);
    return c;
  };
  domain::PGTypeDependency dependency;
  dependency.Namespace = "app";
  dependency.Name = "d";
  const Row rows[] = {
      {"nullability", narrow, changed(wide, [](Column& c) { c.Nullable = false; })},
      {"default", narrow, changed(wide, [](Column& c) { c.DefaultValue = "'x'"; })},
      {"current key", changed(narrow, [](Column& c) { c.PrimaryKey = true; }),
       changed(wide, [](Column& c) { c.PrimaryKey = true; })},
      {"current generated", changed(narrow, [](Column& c) { c.Generated = true; }),
       changed(wide, [](Column& c) { c.Generated = true; })},
      {"invalid desired name", narrow, changed(wide, [](Column& c) { c.Name = " "; })},
      {"type dependency", narrow, changed(wide, [&](Column& c) { c.PGType = dependency; })},
      {"protected storage", narrow,
       changed(wide, [](Column& c) { c.PGProtectedStorage = "bare"; })},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(resizeColumn(row.current, row.desired, "t", config, testSuppliers).has_value());
  }

  // OceanBase restates the whole column, so a column with a comment is left alone, and so is
  // one whose desired definition cannot be written.
  config.TargetEngine = std::string(OB);
  const Column small = column("c", "decimal(10,2)");
  const Column large = column("c", "decimal(12,2)");
  EXPECT_TRUE(resizeColumn(small, large, "t", config, testSuppliers).has_value());
  EXPECT_FALSE(resizeColumn(changed(small, [](Column& c) { c.Comment = "note"; }), large, "t",
                            config, testSuppliers)
                   .has_value());
  auto identity = [](Column& c) { c.Identity = "always"; };
  EXPECT_FALSE(
      resizeColumn(changed(small, identity), changed(large, identity), "t", config, testSuppliers)
          .has_value());
}

}  // namespace
}  // namespace vorn::transfer
