// Catalog references: the binary and aclitem array forms, and the paths only openGauss (or a
// server older than the local one) can answer, through a fake queryer that hands out prepared
// rows and records every statement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/catalog_callables.h"
#include "database/catalog_refs.h"
#include "database/fake_catalog_test.h"
#include "platform/crypto/hash.h"
#include "platform/text/encoding.h"

namespace vorn::database {
namespace {

using domain::PGCatalogReference;
using domain::PGReferenceArrayDimension;
using platform::Context;
using platform::Result;
using platform::Status;
namespace sql = platform::sql;
using testing::contains;
using testing::FakeCatalog;
using testing::FakeResult;

// ---- binary reference arrays ----------------------------------------------------------------

std::string be(int32_t v) {
  // The cast to unsigned makes the shifts work on the plain bit pattern, so a negative value gives
  // its two's complement bytes: -1 becomes FF FF FF FF and 2205 becomes 00 00 08 9D, most
  // significant byte first.
  const auto u = uint32_t(v);
  // The string is built from a list of four chars, not from a C string, so zero bytes count as
  // content and the result is 4 bytes long for every value.
  return {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
}

// The binary array image: header, dimensions (size, lower), elements (0 for NULL).
std::string image(uint32_t ndim, uint32_t hasNull, uint32_t elemType,
                  std::vector<std::pair<int32_t, int32_t>> dims, std::vector<int64_t> elems) {
  // The header takes 12 bytes, or 24 hex digits. None of the arguments is checked against the
  // others, which lets the refusal cases below build images whose header, dimensions and elements
  // disagree.
  std::string b = be(int32_t(ndim)) + be(int32_t(hasNull)) + be(int32_t(elemType));
  for (auto [size, lower] : dims) b += be(size) + be(lower);
  // A NULL is a length of -1 with no body; other elements are a length of 4 and the identifier.
  // Going through uint32_t keeps identifiers above the signed range intact, so 4294967295 is
  // written as FF FF FF FF. Because 0 stands for NULL here, this helper cannot write an element
  // whose identifier is 0.
  for (int64_t e : elems) b += e == 0 ? be(-1) : be(4) + be(int32_t(uint32_t(e)));
  return platform::text::HexEncode(b);
}

TEST(PGCatalogReferenceArrayOIDs, ReadsTheBinaryArrayForm) {
  using Dims = std::vector<PGReferenceArrayDimension>;
  // The largest identifier has the same four bytes as the length -1 that marks a NULL, so the
  // reader must tell them apart by position and read the element as unsigned; read as signed it
  // would come out as "-1".
  auto two = pgCatalogReferenceArrayOIDs(image(1, 1, 2205, {{2, 0}}, {0, 4294967295}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Dimensions, (Dims{{.Lower = 0, .Size = 2}}));
  EXPECT_EQ(two->Elements, (std::vector<std::string>{"", "4294967295"}));

  // The element count is the product of the sizes, here 2 * 1 = 2, and the elements stay one flat
  // list. A negative lower bound is legal and must survive unchanged.
  auto grid = pgCatalogReferenceArrayOIDs(image(2, 0, 2205, {{2, -3}, {1, 1}}, {23, 25}));
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->Dimensions, (Dims{{.Lower = -3, .Size = 2}, {.Lower = 1, .Size = 1}}));
  EXPECT_EQ(grid->Elements, (std::vector<std::string>{"23", "25"}));

  // An empty array is the bare 12-byte header. It must give a value with two empty lists, since
  // nullopt is the answer for a malformed image.
  auto empty = pgCatalogReferenceArrayOIDs(image(0, 0, 2205, {}, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Dimensions.empty());
  EXPECT_TRUE(empty->Elements.empty());

  // The upper bound is lower + size - 1 = 2147483647, which just fits an int32. Size 2 with the
  // same lower bound is among the refused images below.
  auto edge = pgCatalogReferenceArrayOIDs(image(1, 0, 2205, {{1, 2147483647}}, {23}));
  ASSERT_TRUE(edge);
}

// The table varies a well-formed image so that each entry breaks one rule, and the whole image
// must then be refused, without a partial result.
TEST(PGCatalogReferenceArrayOIDs, RefusesMalformedImages) {
  // This image has 12 header bytes, 8 dimension bytes and 8 element bytes, 56 hex digits in all.
  // Dropping the first digit leaves an odd 55, and keeping 22 digits leaves 11 bytes, one short of
  // the header.
  const std::string ok = image(1, 0, 2205, {{1, 1}}, {23});
  // An element of 8 bytes in place of the identifier.
  const std::string eight = platform::text::HexEncode(
      be(1) + be(0) + be(2205) + be(1) + be(1) + be(8) + be(0) + be(23));
  // Several entries are consistent apart from the rule they test. Seven dimensions of size 1 do
  // match one element, so only the dimension count can refuse them. The sizes 65536 * 65536 give
  // 4294967296, which would wrap to 0 in 32 bits, so the count has to be held against the
  // remaining bytes without overflow.
  const struct {
    const char* name;
    std::string hex;
  } cases[] = {
      {"not hex", "zz"},
      {"odd hex", ok.substr(1)},
      {"short header", ok.substr(0, 22)},
      {"seven dimensions", image(7, 0, 2205, std::vector<std::pair<int32_t, int32_t>>(7, {1, 1}),
                                 {23})},
      {"null flag 2", image(1, 2, 2205, {{1, 1}}, {23})},
      {"element type 0", image(1, 0, 0, {{1, 1}}, {23})},
      {"dimension header cut", image(2, 0, 2205, {{1, 1}}, {})},
      {"size 0", image(1, 0, 2205, {{0, 1}}, {})},
      {"upper bound past int32", image(1, 0, 2205, {{2, 2147483647}}, {23, 23})},
      {"more elements than bytes", image(2, 0, 2205, {{65536, 1}, {65536, 1}}, {23})},
      {"element length 8", eight},
      {"NULL without the flag", image(1, 0, 2205, {{1, 1}}, {0})},
      {"missing element", image(1, 0, 2205, {{2, 1}}, {23})},
      {"trailing byte", ok + "00"},
  };
  for (const auto& c : cases) EXPECT_FALSE(pgCatalogReferenceArrayOIDs(c.hex)) << c.name;
}

// ---- aclitem array text ----------------------------------------------------------------------

TEST(PGACLArrayText, ReadsDimensionsAndNestedItems) {
  using Dims = std::vector<PGReferenceArrayDimension>;
  using Items = std::vector<std::optional<std::string>>;
  // The text is a JSON pair of the dimension text and the nested lists. The bounds [0:1] give size
  // 1 - 0 + 1 = 2, and a JSON null becomes an empty optional instead of an empty string.
  auto one = pgACLArrayText(R"(["[0:1]",[null,"=r/owner"]])");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Dimensions, (Dims{{.Lower = 0, .Size = 2}}));
  EXPECT_EQ(one->Items, (Items{std::nullopt, "=r/owner"}));

  // Nested lists are flattened with the last dimension running fastest, so the four items come out
  // row by row. The second dimension, [-1:0], has lower bound -1 and size 2.
  auto grid = pgACLArrayText(R"(["[1:2][-1:0]",[["a=r/o","b=r/o"],["c=r/o",null]]])");
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->Dimensions, (Dims{{.Lower = 1, .Size = 2}, {.Lower = -1, .Size = 2}}));
  EXPECT_EQ(grid->Items, (Items{"a=r/o", "b=r/o", "c=r/o", std::nullopt}));

  // An empty array has null in place of the dimension text. That null is valid only with an empty
  // list; with an item in the list the text is refused.
  auto empty = pgACLArrayText(R"([null,[]])");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Dimensions.empty());
  EXPECT_TRUE(empty->Items.empty());
}

TEST(PGACLArrayText, RefusesMalformedText) {
  // The lists must agree with the dimension text in depth and in length at every level. For [2:1]
  // the size is 0 and the list is empty, so they agree and the size alone is refused. In
  // [-2147483648:2147483647] both bounds fit an int32, but the size, 4294967296, does not.
  const char* cases[] = {
      "not json",
      R"(["[1:1]"])",                          // one member
      R"(["[1:1]",["a=r/o"],1])",              // three members
      R"([1,["a=r/o"]])",                      // dimension text not a text
      R"(["[1:2]",["a=r/o"]])",                // list shorter than the size
      R"(["[1:2][1:1]",[["a=r/o"],"b=r/o"]])", // inner level not a list
      R"(["[1:1][1:2]",[["a=r/o"]]])",         // wrong length at the inner level
      R"(["[1:1]",null])",                     // null where a list must be
      R"(["[1:1]",[1]])",                      // an item that is no text
      R"([null,["a=r/o"]])",                   // items without a dimension
      R"(["1:1]",["a=r/o"]])",                 // no opening bracket
      R"(["[1:1",["a=r/o"]])",                 // no closing bracket
      R"(["[11]",["a=r/o"]])",                 // no colon
      R"(["[2:1]",[]])",                       // size 0
      R"(["[1:2147483648]",["a"]])",           // bound past int32
      R"(["[-2147483648:2147483647]",[]])",    // size past int32
      R"(["[1:1][1:1][1:1][1:1][1:1][1:1][1:1]",[[[[[[["a"]]]]]]]])",  // seven dimensions
  };
  for (const char* c : cases) EXPECT_FALSE(pgACLArrayText(c)) << c;
}

// ---- fake queryer ----------------------------------------------------------------------------

class FakeQueryerTest : public ::testing::Test {
 protected:
  // Without a reader the std::function stays empty, and calling it would throw
  // std::bad_function_call. A test that lets a derivation get as far as reading a table must
  // therefore pass its own reader.
  pgCatalogSource adapter(std::string engine, pgTableReader reader = {}) {
    return {.engine = std::move(engine), .readTable = std::move(reader)};
  }

  Context bg = Context::Background();
  // Until a test sets its own handler, every statement succeeds with no rows, which the lookups
  // see as an object that does not exist.
  FakeCatalog fake{[](const std::string&, const std::vector<sql::Value>&) { return FakeResult{}; }};
  // This must stay below the catalog it is taken from, because members are initialised in the
  // order of their declaration.
  sql::DB& db = fake.db();
};

// Role rows of an openGauss server: the seven administrator columns arrive comma-joined.
FakeResult ogRole(std::string oid, std::string name, std::string admin) {
  // The seven flags follow the members of pgRoleRecord from Superuser to BypassRLS, so Inherit and
  // Login are true and the rest false. The digest spelled out in the role test depends on these
  // values and their order.
  return testing::one({std::move(oid), std::move(name), false, true, false, false, true, false, false,
                       std::move(admin)});
}

TEST_F(FakeQueryerTest, OpenGaussRolesUseItsAdministratorColumns) {
  fake.setHandler([](const std::string& query, const std::vector<sql::Value>& args) -> FakeResult {
    // A statement against another catalog fails the capture, so a stray lookup shows up as an
    // error and cannot pass as a missing role.
    if (!contains(query, "pg_catalog.pg_roles")) return FakeResult{.error = platform::Error("unexpected")};
    const std::string name = args.at(0).text();
    if (name == "owner") return ogRole("10", "owner", "t,f,f,f,f,f,n");
    return ogRole("16390", "app", "f,f,f,f,f,t,n");
  });
  // The cache belongs to the caller and is handed to both captures; this sharing is what lets the
  // second one run without a query.
  pgACLRoleCache cache;
  auto a = adapter("openGauss");
  queryer q(db);
  auto got = capturePGACL(a, bg, q, "app=r/owner", false, cache);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->captured);

  // A second item with the same roles needs no further lookup.
  auto again = capturePGACL(a, bg, q, "app=arw/owner", false, cache);
  ASSERT_TRUE(again && again->captured);
  // The two statements are one for each role of the first item. The second item differs only in
  // its privileges, which come from the item text.
  ASSERT_EQ(fake.calls().size(), 2u);
  for (const auto& call : fake.calls()) {
    // A constant false fills the place of the row-security flag, so the row keeps the same column
    // positions as for other engines, and the administrator columns are joined into one text at
    // the end.
    EXPECT_TRUE(contains(call.query,
                    "r.rolreplication, false, pg_catalog.concat_ws(',', r.rolsystemadmin, "
                    "r.rolauditadmin, r.rolmonitoradmin, r.roloperatoradmin, r.rolpolicyadmin, "
                    "r.roluseft, r.rolkind) FROM"))
        << call.query;
    EXPECT_FALSE(contains(call.query, "rolbypassrls"));
    // Comparing under the C collation on both sides makes the name match exact, whatever the
    // collation of the database.
    EXPECT_TRUE(contains(call.query, "COLLATE \"C\" = CAST($1 AS text) COLLATE \"C\""));
  }

  // For an aclitem the signature of the reference carries the proof of both roles, so two layers
  // have to be read: first the wire text, then the role proof inside it.
  auto ref = domain::ReadPGCatalogReference(got->wire);
  ASSERT_TRUE(ref);
  auto proof = domain::ReadPGACLRoleProof(ref->Signature);
  ASSERT_TRUE(proof && proof->Grantee);
  // The digest is computed from literal JSON so that the member names and their order are fixed
  // here. Renaming or reordering a field of pgRoleRecord would change every role digest and fail
  // this check.
  const std::string ownerDigest = platform::crypto::SHA256Hex(
      R"({"Superuser":false,"Inherit":true,"CreateRole":false,"CreateDatabase":false,)"
      R"("Login":true,"Replication":false,"BypassRLS":false,"Administration":"t,f,f,f,f,f,n"})");
  EXPECT_EQ(proof->Grantor.Name, "owner");
  EXPECT_EQ(proof->Grantor.Digest, ownerDigest);
  EXPECT_EQ(proof->Grantee->Name, "app");
  // The two roles share all their flags and differ only in the administrator text, so this shows
  // that the text takes part in the digest.
  EXPECT_NE(proof->Grantee->Digest, ownerDigest);
  EXPECT_EQ(proof->Privileges, "r");
}

TEST_F(FakeQueryerTest, OpenGaussRelationsMustBeUnpartitionedAndRegroleIsNeverDerived) {
  auto og = adapter("openGauss");
  queryer q(db);
  // No row: the table is partitioned (or no ordinary table), so the value stays as read.
  std::vector<domain::Row> rows{{{"c", platform::json::Value("16500")}}};
  // The capture succeeds although nothing could be derived: an object that cannot be verified is
  // no error, and its value stays as it was.
  ASSERT_TRUE(addPGCatalogReferences(og, bg, q, rows, {{"c", {.kind = "regclass"}}}));
  EXPECT_EQ(rows[0]["c"].asString(), "16500");
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_TRUE(contains(fake.calls()[0].query,
                  "WHERE c.relkind = 'r' AND c.relpersistence = 'p' AND c.parttype = 'n' AND "
                  "c.oid = CAST($1 AS pg_catalog.oid)"));
  EXPECT_FALSE(contains(pgRelationQuery("KingbaseES", true), "parttype"));

  // regrole values of openGauss are left as read without a query.
  fake.clearCalls();
  rows = {{{"r", platform::json::Value("10")}}};
  ASSERT_TRUE(addPGCatalogReferences(og, bg, q, rows, {{"r", {.kind = "regrole"}}}));
  EXPECT_EQ(rows[0]["r"].asString(), "10");
  // With no statement recorded, the refusal must come from the engine and the kind alone, before
  // any lookup.
  EXPECT_TRUE(fake.calls().empty());
}

// A callable row as the whitelisted queries select it.
FakeResult callableRow(std::string oid, std::string name, std::string left, std::string right,
                       std::string returns, std::string src, int64_t sameName) {
  // The constant true is the strictness flag that ends up in the digest. The last column counts
  // the callables of the same name, which decides whether a regproc, having no argument types, is
  // unambiguous.
  return testing::one({std::move(oid), std::move(name), std::move(left), std::move(right),
                       std::move(returns), std::move(src), true, sameName});
}

// "#<" and tintervallenlt exist only on servers that still have tinterval.
TEST_F(FakeQueryerTest, IntervalCallablesOfOlderServers) {
  const struct {
    std::string kind, name, implementation;
    bool operatorQuery;
  } cases[] = {
      {"regoperator", "#<", "tintervallenlt", true},
      {"regoper", "#<", "tintervallenlt", true},
      {"regprocedure", "tintervallenlt", "tintervallenlt", false},
      {"regproc", "tintervallenlt", "tintervallenlt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fake.clearCalls();
    // The handler gives the same row to every statement, so the capture by identifier and the
    // later verification by name see the same object.
    fake.setHandler([&](const std::string&, const std::vector<sql::Value>&) -> FakeResult {
      return callableRow("815", c.name, "tinterval", "reltime", "bool", c.implementation, 1);
    });
    auto a = adapter("KingbaseES");
    queryer q(db);
    std::vector<domain::Row> rows{{{"v", platform::json::Value("815")}}};
    ASSERT_TRUE(addPGCatalogReferences(a, bg, q, rows, {{"v", {.kind = c.kind}}}));
    auto ref = domain::ReadPGCatalogReference(rows[0]["v"].asString());
    ASSERT_TRUE(ref) << rows[0]["v"].asString();
    EXPECT_EQ(ref->Signature, "tinterval,reltime");
    // The digest covers argument types, result type, implementation and strictness, but neither
    // the name nor the kind; those travel in the reference itself.
    EXPECT_EQ(ref->Digest,
              platform::crypto::SHA256Hex(
                  R"({"Left":"tinterval","Right":"reltime","Returns":"bool","Implementation":")" +
                  c.implementation + R"(","Strict":true})"));

    // Verification looks the callable up by its name as an argument.
    fake.clearCalls();
    // With a null transaction the lookup runs on the given queryer, and the empty expected
    // identifier means that none is compared.
    auto oid = VerifyPGCatalogReference(a, bg, q, nullptr, *ref, "");
    ASSERT_TRUE(oid) << oid.error().message();
    EXPECT_EQ(*oid, "815");
    ASSERT_EQ(fake.calls().size(), 1u);
    const auto calls = fake.calls();
    const auto& call = calls[0];
    EXPECT_EQ(call.query, pgCallableQuery(c.kind, false));
    EXPECT_TRUE(contains(call.query, c.operatorQuery ? "FROM pg_catalog.pg_operator o " : "FROM pg_catalog.pg_proc p "));
    EXPECT_TRUE(contains(call.query, c.operatorQuery ? "AND o.oprname=$1" : "AND p.proname=$1"));
    // The name is the only argument, so the signature takes no part in the statement and has to be
    // compared with the rows that come back.
    ASSERT_EQ(call.args.size(), 1u);
    EXPECT_EQ(call.args[0].text(), c.name);
  }
}

TEST_F(FakeQueryerTest, CallableCandidatesOutsideTheWhitelist) {
  // Most entries change one property of an acceptable row. In the entry with two candidates each
  // row would pass alone, but a lookup must end in exactly one object. An empty result counts as
  // unverifiable here too.
  const struct {
    const char* name;
    std::string kind;
    FakeResult rows;
  } cases[] = {
      {"other implementation", "regoperator",
       callableRow("1", "^@", "text", "text", "bool", "my_starts_with", 1)},
      {"other result type", "regoperator",
       callableRow("1", "^@", "text", "text", "int4", "text_starts_with", 1)},
      {"other argument types", "regprocedure",
       callableRow("1", "starts_with", "text", "varchar", "bool", "text_starts_with", 1)},
      {"overloaded name of regproc", "regproc",
       callableRow("1", "starts_with", "text", "text", "bool", "text_starts_with", 2)},
      {"name outside the whitelist", "regprocedure",
       callableRow("1", "texteq", "text", "text", "bool", "texteq", 1)},
      {"two candidates", "regprocedure",
       {.rows = {{"1", "starts_with", "text", "text", "bool", "text_starts_with", true, int64_t(2)},
                 {"2", "starts_with", "text", "text", "bool", "text_starts_with", true, int64_t(2)}}}},
      {"no row", "regprocedure", {}},
  };
  queryer q(db);
  for (const auto& c : cases) {
    fake.setHandler([&](const std::string&, const std::vector<sql::Value>&) -> FakeResult { return c.rows; });
    auto got = pgCallableCatalogReference(bg, q, c.kind, "1", "", "", "");
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrUnverifiablePGReference)) << c.name << ": " << got.error().message();
  }
  // The overloaded regprocedure is still told apart by its argument types.
  fake.setHandler([&](const std::string&, const std::vector<sql::Value>&) -> FakeResult { return cases[3].rows; });
  // The index 3 picks the overloaded row from the table above, so the order of the entries
  // matters. The row that regproc refuses for its count of 2 is accepted here.
  EXPECT_TRUE(pgCallableCatalogReference(bg, q, "regprocedure", "1", "", "", ""));
}

TEST_F(FakeQueryerTest, UnverifiableReferencesFailWithoutAQuery) {
  // The digest has the 64 lower-case hex digits of a SHA-256, so its shape gives no reason for a
  // refusal and each entry fails for the reason it names.
  const std::string digest(64, 'a');
  auto callable = [&](std::string kind, std::string schema, std::string name, std::string sig) {
    return PGCatalogReference{.Kind = std::move(kind), .Schema = std::move(schema),
                              .Name = std::move(name), .Digest = digest,
                              .Signature = std::move(sig)};
  };
  const struct {
    const char* name;
    std::string engine;
    PGCatalogReference ref;
  } cases[] = {
      {"other schema", "KingbaseES", callable("regprocedure", "public", "starts_with", "text,text")},
      {"other signature", "KingbaseES", callable("regprocedure", "pg_catalog", "starts_with", "text,int4")},
      {"kind outside the ten", "KingbaseES", callable("regnamespace", "pg_catalog", "x", "")},
      {"regrole off KingbaseES", "openGauss", callable("regrole", "pg_catalog", "app", "")},
      {"OceanBase", "OceanBase", callable("regtype", "pg_catalog", "int4", "")},
      {"system schema", "KingbaseES", callable("regclass", "pg_toast", "t", "")},
  };
  for (const auto& c : cases) {
    fake.clearCalls();
    // The source has no table reader, so the regclass entry also shows that a system schema is
    // turned away before its structure is read.
    auto got = VerifyPGCatalogReference(adapter(c.engine), bg, queryer(db), nullptr, c.ref, "");
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrUnverifiablePGReference)) << c.name;
    EXPECT_TRUE(fake.calls().empty()) << c.name;
  }
}

TEST_F(FakeQueryerTest, CaptureCachesAndReportsLookupFailures) {
  int lookups = 0;
  fake.setHandler([&](const std::string&, const std::vector<sql::Value>& args) -> FakeResult {
    ++lookups;
    // Identifier 99 stands for a broken connection, while the others are merely absent. The first
    // must end the capture and the second must leave the value alone.
    if (args.at(0).text() == "99") return FakeResult{.error = platform::Error("pq: connection lost")};
    return FakeResult{};  // no such type
  });
  auto a = adapter("KingbaseES");
  queryer q(db);
  std::vector<domain::Row> rows(3, domain::Row{{"t", platform::json::Value("5000")},
                                               {"n", platform::json::Value(int64_t(7))}});
  ASSERT_TRUE(addPGCatalogReferences(a, bg, q, rows, {{"t", {.kind = "regtype"}},
                                                      {"n", {.kind = "regtype"}}}));
  // The result is remembered even when the object does not exist; otherwise three equal values
  // would cost three lookups.
  EXPECT_EQ(lookups, 1);  // one derivation for three equal values; the number is no text
  EXPECT_EQ(rows[2]["t"].asString(), "5000");
  EXPECT_TRUE(rows[2]["n"].isNumber());

  // The message names the column and, for arrays, says so before the text of the lookup error. The
  // value "0102" is valid hex but only two bytes, too short for an array header; such an image
  // ends the capture with an error instead of staying as read.
  const struct {
    std::string value;
    bool array;
    std::string message;
  } cases[] = {
      {"99", false, "无法读取字段 t 的目录引用: pq: connection lost"},
      {image(1, 0, 2206, {{1, 1}}, {99}), true, "无法读取字段 t 的数组目录引用: pq: connection lost"},
      {"0102", true, "无法读取字段 t 的原生目录引用数组"},
  };
  for (const auto& c : cases) {
    rows = {{{"t", platform::json::Value(c.value)}}};
    auto st = addPGCatalogReferences(a, bg, q, rows, {{"t", {.kind = "regtype", .array = c.array}}});
    ASSERT_FALSE(st) << c.value;
    EXPECT_EQ(st.error().message(), c.message);
  }

  // A failing role lookup fails the page; a role that does not exist does not.
  fake.setHandler([&](const std::string&, const std::vector<sql::Value>& args) -> FakeResult {
    // An absent role and a failed lookup take different paths: no row leaves the item unchanged,
    // while an error is reported with the name of the column.
    if (args.at(0).text() == "gone") return FakeResult{};
    return FakeResult{.error = platform::Error("pq: permission denied for table pg_authid")};
  });
  rows = {{{"acl", platform::json::Value("gone=r/gone")}}};
  ASSERT_TRUE(addPGCatalogReferences(a, bg, q, rows, {{"acl", {.kind = "aclitem"}}}));
  EXPECT_EQ(rows[0]["acl"].asString(), "gone=r/gone");
  rows = {{{"acl", platform::json::Value("x=r/y")}}};
  auto st = addPGCatalogReferences(a, bg, q, rows, {{"acl", {.kind = "aclitem"}}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "无法读取字段 acl 的角色引用: pq: permission denied for table pg_authid");
}

TEST_F(FakeQueryerTest, RepeatedArrayValuesReuseTheirResultPerKind) {
  // pg_type answers int4 for 23; pg_proc has nothing.
  fake.setHandler([](const std::string& query, const std::vector<sql::Value>&) -> FakeResult {
    if (!contains(query, "FROM pg_catalog.pg_type t")) return FakeResult{};
    // After identifier, schema and name come the values of pgTypeRecord in its member order, from
    // the kind "b" to the by-value flag.
    return testing::one({"23", "pg_catalog", "int4", "b", "N", "i", "p", int64_t(4), true});
  });
  auto a = adapter("KingbaseES");
  queryer q(db);
  const std::string hex = image(1, 0, 23, {{1, 1}}, {23});
  // Both columns hold the same text on purpose: a result remembered by text alone would hand the
  // regtype answer to the regprocedure column.
  std::vector<domain::Row> rows(3, domain::Row{{"t", platform::json::Value(hex)},
                                               {"p", platform::json::Value(hex)}});
  ASSERT_TRUE(addPGCatalogReferences(a, bg, q, rows, {{"t", {.kind = "regtype", .array = true}},
                                                      {"p", {.kind = "regprocedure", .array = true}}}));
  // Six values cost two statements, one per kind. The failed regprocedure lookup is reused for the
  // later rows just like the successful one.
  EXPECT_EQ(fake.calls().size(), 2u);
  for (auto& row : rows) {
    auto arr = domain::ReadPGCatalogReferenceArray(row["t"].asString(), "regtype");
    ASSERT_TRUE(arr) << row["t"].asString();
    EXPECT_EQ((*arr->Elements)[0]->Name, "int4");
    // An array with an element that cannot be verified keeps its whole original hex text.
    EXPECT_EQ(row["p"].asString(), hex);
  }
}

}  // namespace
}  // namespace vorn::database
