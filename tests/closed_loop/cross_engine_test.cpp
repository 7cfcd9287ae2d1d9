// Plans between two engines on the local servers: MariaDB as OceanBase, PostgreSQL as KingbaseES.
// A table goes from MariaDB into PostgreSQL and then from PostgreSQL into a fresh MariaDB
// database, and every value must come back with the key it started with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "closed_loop/loop.h"
#include "closed_loop/pg_loop.h"
#include "platform/sql/db.h"
#include "support/databases.h"
#include "transfer/types.h"
#include "transfer/value.h"

namespace vorn::closedloop {
namespace {

// Drives the transfer planner against two live servers and judges it by what the servers then
// hold. The fixture gives a test its own databases and schema, raw SQL handles for seeding tables,
// and adapters through which the planned work runs. A round trip applies structure before data,
// because rows need a table to land in, and then repeats both steps in the other direction. Other
// tests stop at the plan, where an unsuitable column or value must keep statements from being
// built, or go on to a server error, after which the target must be unchanged.
constexpr std::string_view kOcean = "OceanBase";
constexpr std::string_view kKingbase = "KingbaseES";
constexpr const char* kPGDatabase = kDB;

class CrossEngine : public ::testing::Test {
 protected:
  // The order matters: the raw handles create the databases and the schema first, because the
  // adapters opened at the end connect to those databases by name.
  void SetUp() override {
    VORN_REQUIRE_MYSQL(my);
    VORN_REQUIRE_PG(pg);
    const std::string name = testsupport::testIdentifier();
    oceanSource = "vorn_cross_src_" + name;
    oceanBack = "vorn_cross_back_" + name;
    pgSchema = "cross_" + name;

    auto opened = testsupport::openMySQL(my);
    ASSERT_TRUE(opened) << opened.error().message();
    rawOcean = std::move(*opened);
    // Dropping first lets a run start clean when an earlier one left its databases behind. The
    // character set must be utf8mb4, since the emoji in the test data takes four bytes in UTF-8.
    for (const auto& db : {oceanSource, oceanBack}) {
      oceanExec("DROP DATABASE IF EXISTS " + db);
      oceanExec("CREATE DATABASE " + db + " CHARACTER SET utf8mb4");
    }
    createLoopDatabase(pg, bg);
    // An assertion that fails inside a helper returns from that helper alone, so the caller has to
    // look. This check also catches a failed oceanExec above.
    if (HasFatalFailure()) return;
    rawPG = testsupport::openPG(pg, kPGDatabase);
    pgExec("DROP SCHEMA IF EXISTS " + pgSchema + " CASCADE");
    pgExec("CREATE SCHEMA " + pgSchema);

    // Each pair holds a database name and the address of the fixture member that receives its
    // adapter, so source and way back get separate adapters on the same server.
    for (auto [db, adapter] : {std::pair{oceanSource, &ocean}, std::pair{oceanBack, &oceanAgain}}) {
      // Host and port are MariaDB's, but Engine and Mode describe OceanBase in MySQL mode, so the
      // adapter is opened for that engine.
      domain::Connection conn{.Engine = std::string(kOcean),
                              .Host = my.host,
                              .Port = my.port,
                              .Username = my.user,
                              .Databases = {db},
                              .Mode = "MySQL"};
      auto a = database::Open(bg, conn, my.password, db);
      ASSERT_TRUE(a) << a.error().message();
      *adapter = std::move(*a);
    }
    domain::Connection c{.Engine = std::string(kKingbase),
                         .Host = pg.host,
                         .Port = pg.port,
                         .Username = pg.user,
                         .Databases = {kPGDatabase}};
    auto a = database::Open(bg, c, pg.password, kPGDatabase);
    ASSERT_TRUE(a) << a.error().message();
    kingbase = std::move(*a);
  }

  // GoogleTest runs this even when SetUp stopped early, hence the checks on the raw handles. The
  // adapters close before the drops so that their sessions cannot hold locks on the tables.
  // Results are discarded because a failed cleanup should not change the outcome of the test.
  void TearDown() override {
    (void)ocean.Close();
    (void)oceanAgain.Close();
    (void)kingbase.Close();
    if (rawOcean) {
      for (const auto& db : {oceanSource, oceanBack})
        (void)rawOcean->ExecContext(bg, "DROP DATABASE IF EXISTS " + db);
      (void)rawOcean->Close();
    }
    if (rawPG) {
      (void)rawPG->ExecContext(bg, "DROP SCHEMA IF EXISTS " + pgSchema + " CASCADE");
      (void)rawPG->Close();
    }
  }

  // On failure this marks the test as fatally failed but returns only to the caller, which
  // continues until it checks HasFatalFailure.
  void oceanExec(const std::string& q) {
    auto r = rawOcean->ExecContext(bg, q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }
  void pgExec(const std::string& q) {
    auto r = rawPG->ExecContext(bg, q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }

  // The declaration of every column of the table, in column order.
  std::vector<std::string> declarations(database::Adapter& adapter, const std::string& schema) {
    auto table = adapter.Table(bg, schema, "t");
    // ASSERT_TRUE needs a void function, so this uses EXPECT_TRUE. After a failed read the list is
    // empty, and the caller's comparison fails as well.
    EXPECT_TRUE(table) << table.error().message();
    std::vector<std::string> out;
    if (table)
      for (const auto& c : table->Columns) out.push_back(c.Name + " " + c.Type);
    return out;
  }

  Context bg = Context::Background();
  std::string oceanSource, oceanBack, pgSchema;
  // Empty until opened, which is how TearDown knows what there is to clean up.
  std::optional<sql::DB> rawOcean, rawPG;
  database::Adapter ocean, oceanAgain, kingbase;
};

// The value key of every cell, row by row, under the table's own column types.
std::vector<std::string> cellKeys(const domain::DbTable& table, std::string_view engine) {
  // Keys are built from the column types of the table that was read, so a value can be compared
  // across two tables that declare it differently, such as TINYINT and SMALLINT. Rows must already
  // be loaded, because the pointer is dereferenced unchecked. A value without a key still gets an
  // entry, which keeps the two lists aligned.
  const transfer::fieldMap fields = transfer::dataColumns(table.Columns, engine, "");
  std::vector<std::string> keys;
  for (const auto& row : *table.Rows) {
    for (const auto& [name, value] : row) {
      const auto r = transfer::valueFor(transfer::inputValue(value), fields.at(std::string(name)));
      keys.push_back(std::string(name) + "=" + (r.ok ? r.key : "<no key>"));
    }
  }
  return keys;
}

TEST_F(CrossEngine, ColumnsConvertCopyAndComeBack) {
  oceanExec("CREATE TABLE " + oceanSource +
            ".t (id INT PRIMARY KEY, i INT, ti TINYINT, bu BIGINT UNSIGNED, d DECIMAL(12,4), "
            "f DOUBLE, v VARCHAR(20), c CHAR(3), tx TEXT, dt DATE, ts DATETIME(3), b BLOB)");
  // The rows sit on the edges of the types. Row 1 has the lowest INT and TINYINT, the highest
  // BIGINT UNSIGNED, a DECIMAL using all 12 digits, a leap day and a blob with a zero byte. Row 2
  // has the opposite integer ends, the smallest DECIMAL step and empty strings. Row 3 is NULL
  // except for its key, so NULL and empty must stay distinct.
  oceanExec("INSERT INTO " + oceanSource +
            ".t VALUES (1, -2147483648, -128, 18446744073709551615, -12345678.1234, 2.5, "
            "'汉字与表情😀', 'abc', '长文本 text', '2024-02-29', '2024-02-29 23:59:59.123', "
            "X'00FF0001'), (2, 2147483647, 127, 0, 0.0001, -1e300, '', 'x', '', '1000-01-01', "
            "'1970-01-01 00:00:00.000', X''), "
            "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");

  // Forward: structure, then data, then verification.
  loopResult structure;
  planAndApplyStructure(ocean, kingbase, bg, {kOcean, kKingbase}, oceanSource, pgSchema, "t",
                        structure);
  // Without this return, a failed structure step would be followed by misleading errors from a
  // table that may not exist.
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyStructureError(structure, kingbase, bg, pgSchema, "t"), "");
  // PostgreSQL has no one-byte or unsigned integers, so TINYINT widens to smallint. BIGINT
  // UNSIGNED becomes numeric(20,0), because 18446744073709551615 has 20 digits and exceeds the
  // signed bigint limit of 9223372036854775807.
  EXPECT_EQ(declarations(kingbase, pgSchema),
            (std::vector<std::string>{"id integer", "i integer", "ti smallint",
                                      "bu numeric(20,0)", "d numeric(12,4)", "f double precision",
                                      "v character varying(20)", "c character(3)", "tx text",
                                      "dt date", "ts timestamp(3) without time zone", "b bytea"}));

  loopResult data;
  planAndApply(ocean, kingbase, bg, {kOcean, kKingbase}, oceanSource, pgSchema, "t", "upsert",
               data);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyError(data, kingbase, bg, pgSchema, "t"), "");

  // A second compare finds nothing to do.
  auto pending =
      pendingChanges(ocean, kingbase, bg, {kOcean, kKingbase}, oceanSource, pgSchema, "t");
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(*pending, 0u);
  {
    // The structure is compared again too. The two servers spell the types differently, for
    // example double and double precision, and the planner must see them as equal instead of
    // proposing a change.
    auto sourceTable = ocean.Table(bg, oceanSource, "t");
    auto targetTable = kingbase.Table(bg, pgSchema, "t");
    ASSERT_TRUE(sourceTable && targetTable);
    transfer::PlanConfig config{.Kind = "structure",
                                .TargetEngine = std::string(kKingbase),
                                .TargetSchema = pgSchema};
    auto plans = transfer::MakePlan(snapshotOf(kOcean, oceanSource, *sourceTable, false),
                                    {*targetTable}, config);
    ASSERT_TRUE(plans) << plans.error().message();
    const transfer::PlanTable& again = plans->front();
    // No list and an empty list both count as nothing to do.
    EXPECT_TRUE(!again.Structure || again.Structure->empty());
    EXPECT_TRUE(!again.StructureIssues || again.StructureIssues->empty())
        << transfer::joinIssues(*again.StructureIssues);
  }

  // Back into a fresh MariaDB database.
  loopResult backStructure;
  planAndApplyStructure(kingbase, oceanAgain, bg, {kKingbase, kOcean}, pgSchema, oceanBack, "t",
                        backStructure);
  if (HasFatalFailure()) return;
  // The declarations do not all return to their first form: ti is now smallint, bu is
  // decimal(20,0) and b is longblob. That is why the final check compares value keys and not
  // column types.
  EXPECT_EQ(declarations(oceanAgain, oceanBack),
            (std::vector<std::string>{"id int(11)", "i int(11)", "ti smallint(6)",
                                      "bu decimal(20,0)", "d decimal(12,4)", "f double",
                                      "v varchar(20)", "c char(3)", "tx text", "dt date",
                                      "ts datetime(3)", "b longblob"}));
  loopResult backData;
  planAndApply(kingbase, oceanAgain, bg, {kKingbase, kOcean}, pgSchema, oceanBack, "t", "upsert",
               backData);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyError(backData, oceanAgain, bg, oceanBack, "t"), "");

  auto original = readTable(ocean, bg, oceanSource, "t");
  auto back = readTable(oceanAgain, bg, oceanBack, "t");
  ASSERT_TRUE(original && back);
  EXPECT_EQ(cellKeys(*back, kOcean), cellKeys(*original, kOcean));
}


domain::RuleSet rulesOf(std::string_view source, std::string_view target,
                        std::vector<domain::RuleMapping> mappings) {
  domain::RuleSet set;
  set.ID = "user";
  set.SourceEngine = std::string(source);
  set.TargetEngine = std::string(target);
  set.Mappings = std::move(mappings);
  return set;
}
domain::RuleMapping mapping(std::string source, std::string target, std::string parameters = "",
                            std::string fixed = "") {
  // Braced initialisers are evaluated in order, so ID is built from source and target before they
  // are moved from. INT to BIGINT gives the ID "INT->BIGINT".
  return domain::RuleMapping{.ID = source + "->" + target,
                             .SourceType = std::move(source),
                             .TargetType = std::move(target),
                             .Parameters = std::move(parameters),
                             .FixedParameters = std::move(fixed)};
}

// Each case adds one column x that cannot be mapped, then expects exactly one issue and no
// statements. The first four are refused by the built-in mapping, the last two because of the
// rules supplied.
TEST_F(CrossEngine, RefusedColumnsBlockTheirTable) {
  struct refusal {
    std::string declaration;
    std::optional<domain::RuleSet> rules;
    std::string issue;
  };
  // The messages quote the type as MariaDB reports it, not as written: YEAR comes back as year(4),
  // and INT ZEROFILL as int(10) unsigned zerofill, since ZEROFILL implies UNSIGNED. In the fifth
  // case the fixed parameter 10 is shorter than the source length 20. In the sixth, two rules
  // match INT with different targets.
  const std::vector<refusal> cases = {
      {"TIME", std::nullopt,
       "字段 x（time）可以保存负时长和超过 24 小时的值，目标的时钟时间类型无法覆盖来源范围"},
      {"YEAR", std::nullopt, "字段 x（year(4)）需要保留包括零年在内的 YEAR 值域，目标原生定义不等价"},
      {"ENUM('a','b')", std::nullopt,
       "字段 x（enum('a','b')）需要在目标保留有序成员和字符排序规则，当前未确认等价声明"},
      {"INT ZEROFILL", std::nullopt,
       "字段 x（int(10) unsigned zerofill）包含零填充显示属性，当前映射无法在目标保留"},
      {"VARCHAR(20)", rulesOf(kOcean, kKingbase, {mapping("VARCHAR", "VARCHAR", "fixed", "10")}),
       "x 的 VARCHAR(10) 会缩小来源字段的范围"},
      {"INT", rulesOf(kOcean, kKingbase, {mapping("INT", "BIGINT"), mapping("INT", "NUMERIC(20)")}),
       "x 的 int(11) 命中多个冲突规则"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const refusal& c = cases[i];
    const std::string table = "t" + std::to_string(i);
    // The key is BIGINT so that only x meets the rules.
    oceanExec("CREATE TABLE " + oceanSource + "." + table + " (id BIGINT PRIMARY KEY, x " +
              c.declaration + ")");
    auto sourceTable = ocean.Table(bg, oceanSource, table);
    ASSERT_TRUE(sourceTable) << sourceTable.error().message();
    transfer::PlanConfig config{.Kind = "structure",
                                .TargetEngine = std::string(kKingbase),
                                .TargetSchema = pgSchema,
                                .Rule = c.rules};
    // The empty target list means the table does not exist yet, so the plan is for creating it.
    auto plans =
        transfer::MakePlan(snapshotOf(kOcean, oceanSource, *sourceTable, false), {}, config);
    ASSERT_TRUE(plans) << plans.error().message();
    const transfer::PlanTable& plan = plans->front();
    // Comparing the whole list also proves that the id column raised no issue of its own.
    EXPECT_EQ(plan.StructureIssues, (std::vector<std::string>{c.issue})) << c.declaration;
    EXPECT_FALSE(transfer::BuildChanges(plan, config)) << c.declaration;
  }
}

TEST_F(CrossEngine, ARuleMapsTinyIntOneToBooleanBothWays) {
  oceanExec("CREATE TABLE " + oceanSource + ".t (id INT PRIMARY KEY, flag TINYINT(1))");
  oceanExec("INSERT INTO " + oceanSource + ".t VALUES (1, 0), (2, 1), (3, NULL)");
  // This rule goes to both the structure and the data step on the way out, so that the values are
  // converted for the same boolean column the structure step created. The way back passes no rule.
  const domain::RuleSet forward = rulesOf(kOcean, kKingbase, {mapping("TINYINT(1)", "BOOLEAN")});

  loopResult structure;
  planAndApplyStructure(ocean, kingbase, bg, {kOcean, kKingbase}, oceanSource, pgSchema, "t",
                        structure, forward);
  if (HasFatalFailure()) return;
  EXPECT_EQ(declarations(kingbase, pgSchema),
            (std::vector<std::string>{"id integer", "flag boolean"}));
  loopResult data;
  planAndApply(ocean, kingbase, bg, {kOcean, kKingbase}, oceanSource, pgSchema, "t", "upsert",
               data, forward);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyError(data, kingbase, bg, pgSchema, "t"), "");

  // And back: the built-in mapping gives TINYINT(1), the values stay 0 and 1.
  loopResult backStructure;
  planAndApplyStructure(kingbase, oceanAgain, bg, {kKingbase, kOcean}, pgSchema, oceanBack, "t",
                        backStructure);
  if (HasFatalFailure()) return;
  loopResult backData;
  planAndApply(kingbase, oceanAgain, bg, {kKingbase, kOcean}, pgSchema, oceanBack, "t", "upsert",
               backData);
  if (HasFatalFailure()) return;
  auto original = readTable(ocean, bg, oceanSource, "t");
  auto back = readTable(oceanAgain, bg, oceanBack, "t");
  ASSERT_TRUE(original && back);
  // Here the rows can be compared directly as JSON, because flag has the same type on both ends of
  // the trip.
  EXPECT_EQ(rowsJSON(*back), rowsJSON(*original));

  // A value the target type cannot hold is a data issue, and nothing is written.
  oceanExec("INSERT INTO " + oceanSource + ".t VALUES (4, 2)");
  auto sourceTable = readTable(ocean, bg, oceanSource, "t");
  auto targetTable = readTable(kingbase, bg, pgSchema, "t");
  ASSERT_TRUE(sourceTable && targetTable);
  transfer::PlanConfig config = dataConfig(kKingbase, pgSchema, "t", "upsert");
  config.Rule = forward;
  auto plans = transfer::MakePlan(snapshotOf(kOcean, oceanSource, std::move(*sourceTable), true),
                                  {*targetTable}, config);
  ASSERT_TRUE(plans) << plans.error().message();
  const transfer::PlanTable& plan = plans->front();
  ASSERT_TRUE(plan.DataIssues && !plan.DataIssues->empty());
  // Rows 1 to 3 already match the target, so the refused row leaves no data changes in the plan.
  EXPECT_FALSE(plan.Data && !plan.Data->empty());
  EXPECT_FALSE(transfer::BuildChanges(plan, config));
}

TEST_F(CrossEngine, LongTextFailsAndTargetKeepsRows) {
  pgExec("CREATE TABLE " + pgSchema + ".t (id integer PRIMARY KEY, body text)");
  pgExec("INSERT INTO " + pgSchema + ".t VALUES (1, 'short')");
  loopResult structure;
  planAndApplyStructure(kingbase, oceanAgain, bg, {kKingbase, kOcean}, pgSchema, oceanBack, "t",
                        structure);
  if (HasFatalFailure()) return;
  EXPECT_EQ(declarations(oceanAgain, oceanBack),
            (std::vector<std::string>{"id int(11)", "body text"}));
  // This first copy puts the row (1, 'short') in the target, giving the later failure something to
  // preserve.
  loopResult first;
  planAndApply(kingbase, oceanAgain, bg, {kKingbase, kOcean}, pgSchema, oceanBack, "t", "upsert",
               first);
  if (HasFatalFailure()) return;

  // The mapping keeps TEXT, whose 65,535 bytes the plan does not check: the server refuses.
  pgExec("INSERT INTO " + pgSchema + ".t VALUES (2, repeat('a', 70000))");
  // The batch now holds a harmless update beside the oversized insert. If the update were kept
  // when the insert fails, the target would show 'changed', so the last check shows whether the
  // batch is applied as a whole.
  pgExec("UPDATE " + pgSchema + ".t SET body = 'changed' WHERE id = 1");
  auto sourceTable = readTable(kingbase, bg, pgSchema, "t");
  auto targetTable = readTable(oceanAgain, bg, oceanBack, "t");
  ASSERT_TRUE(sourceTable && targetTable);
  const transfer::PlanConfig config = dataConfig(kOcean, oceanBack, "t", "upsert");
  auto plans = transfer::MakePlan(snapshotOf(kKingbase, pgSchema, std::move(*sourceTable), true),
                                  {*targetTable}, config);
  ASSERT_TRUE(plans) << plans.error().message();
  transfer::PlanConfig applying = config;
  applying.SourceEngine = std::string(kKingbase);
  auto statements = transfer::BuildChanges(plans->front(), applying);
  // Planning and building must succeed here, so that the failure comes from the server when the
  // statements run.
  ASSERT_TRUE(statements) << statements.error().message();
  auto applied = apply(oceanAgain, bg, *statements);
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().message().find("too long"), std::string::npos)
      << applied.error().message();

  auto after = readTable(oceanAgain, bg, oceanBack, "t");
  ASSERT_TRUE(after);
  // Neither the update of row 1 nor the insert of row 2 may remain.
  EXPECT_EQ(rowsJSON(*after), R"([{"body":"short","id":1}])");
}

}  // namespace
}  // namespace vorn::closedloop
