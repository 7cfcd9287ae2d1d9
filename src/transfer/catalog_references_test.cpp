/*
 * Checks how catalog references are read from plan rows, turned into target text and verified. The
 * helpers build valid references by hand, and Wire() gives the text that a row would carry, so the
 * tests start from the same form as real rows. That text is then listed from a table, parsed
 * against a kind and shape, converted to a key and a write value, or looked up in the plan
 * settings. Expected target texts and messages are spelled out in full, so a change in quoting or
 * wording fails here.
 */
#include "transfer/catalog_references.h"

#include <gtest/gtest.h>

#include "domain/catalog_reference.h"
#include "transfer/types.h"
#include "transfer/value.h"
#include "transfer/tables_test.h"

namespace vorn::transfer {
namespace {

using domain::PGCatalogReference;
using domain::Row;
using platform::json::Value;
using namespace fixture;

// The digest is a fixed filler of 64 characters, so two references built from the same name
// compare equal, and tests can build one again instead of passing it around.
PGCatalogReference regclass(std::string name) {
  return PGCatalogReference{.Kind = "regclass", .Schema = "public", .Name = std::move(name),
                            .Digest = std::string(64, 'a')};
}

TEST(PGCatalogReferences, DistinctReferencesOfReferenceColumnsByWireText) {
  const PGCatalogReference a = regclass("a"), b = regclass("b"), c = regclass("c");
  ASSERT_TRUE(a.Valid());
  // The dimension {1, 2} is a lower bound and a size, so it needs exactly two elements. Reference
  // c occurs in no other row value, so finding it in the result shows that array elements are
  // unpacked and that the null beside it adds nothing.
  domain::PGCatalogReferenceArray array{.Dimensions = {{{1, 2}}}, .Elements = {{c, std::nullopt}}};
  ASSERT_TRUE(array.Valid("regclass"));

  // The declared type is a reference type, but the domain dependency excludes the column, so the
  // "d" stored under it must not be listed.
  domain::Column dependent = col("typed", "regclass");
  dependent.PGType = domain::PGTypeDependency{.Namespace = "public", .Name = "d", .Kind = "domain"};
  domain::SnapshotTable t;
  // The spaces, the capitals and the pg_catalog prefix show that column types are normalized
  // before they are recognized.
  t.Columns = {key("id", "integer"), col("ref", " REGCLASS "), col("refs", "pg_catalog.regclass[]"),
               col("other", "text"), dependent, col("kind", "regtype")};
  // A row may omit a column, as the second one does with "refs", or hold null there, as the third
  // does. The wire text of a under "other" sits in a text column, so a is counted only through
  // "ref" in the second row.
  t.Rows = std::vector<Row>{
      {{"id", Value(1)}, {"ref", Value(b.Wire())}, {"refs", Value(array.Wire())}, {"other", Value(a.Wire())}},
      {{"id", Value(2)}, {"ref", Value(a.Wire())}, {"typed", Value(regclass("d").Wire())}},
      {{"id", Value(3)}, {"ref", Value(b.Wire())}, {"refs", Value()}},
      {{"id", Value(4)}, {"ref", Value("12345")}, {"kind", Value(regclass("e").Wire())}},  // raw, wrong kind
  };
  auto got = PGCatalogReferences(t);
  // b comes first in the rows; a second reading of b collapses; text, dependent-type and
  // wrongly-kinded values do not count.
  ASSERT_EQ(got.size(), 3u);
  // The rows give b before a whether they are walked by row or by column, so a in first place
  // proves the sort by wire text.
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
  EXPECT_EQ(got[2], c);

  domain::SnapshotTable unread = t;
  // Rows is optional: a table whose rows are absent gives an empty list, not a failure.
  unread.Rows.reset();
  EXPECT_TRUE(PGCatalogReferences(unread).empty());
}

TEST(PGCatalogReferencesInValue, ShapeAndKindMustMatch) {
  const PGCatalogReference a = regclass("a");
  // With a single element the array could be mistaken for a scalar; the checks below show that the
  // caller's array flag has to agree with the text in both directions.
  domain::PGCatalogReferenceArray array{.Dimensions = {{{1, 1}}}, .Elements = {{a}}};
  EXPECT_TRUE(pgCatalogReferencesInValue(a.Wire(), "regclass", false));
  EXPECT_FALSE(pgCatalogReferencesInValue(a.Wire(), "regtype", false));
  EXPECT_FALSE(pgCatalogReferencesInValue(a.Wire(), "regclass", true));
  EXPECT_FALSE(pgCatalogReferencesInValue(array.Wire(), "regclass", false));
  auto elements = pgCatalogReferencesInValue(array.Wire(), "regclass", true);
  ASSERT_TRUE(elements);
  EXPECT_EQ(*elements, (std::vector<std::optional<PGCatalogReference>>{a}));
}

PGCatalogReference role(std::string name) {
  return PGCatalogReference{.Kind = "regrole", .Schema = "pg_catalog", .Name = std::move(name),
                            .Digest = std::string(64, 'b')};
}

PGCatalogReference callable(std::string kind, std::string name) {
  // The signature has to be computed before the return statement moves kind and name away. A pair
  // that PortablePGCallable does not know leaves it empty.
  const std::string signature(domain::PortablePGCallable(kind, name).value_or(""));
  return PGCatalogReference{.Kind = std::move(kind), .Schema = "pg_catalog", .Name = std::move(name),
                            .Digest = std::string(64, 'c'), .Signature = signature};
}

TEST(PGReferenceQualified, TargetTextByKind) {
  const PGCatalogReference procedure = callable("regprocedure", "starts_with");
  struct row {
    std::string name;
    PGCatalogReference ref;
    std::string want;
  };
  // The operator #< is written with its argument types as regoperator and without them as regoper.
  // A quotation mark inside a name is doubled, so we"ird becomes "we""ird". In an access item the
  // part before "=" is the grantee, which is left out for PUBLIC.
  const row rows[] = {
      {"operator with arguments", callable("regoperator", "#<"),
       R"("pg_catalog".#<("pg_catalog"."tinterval","pg_catalog"."reltime"))"},
      {"operator by name", callable("regoper", "#<"), R"("pg_catalog".#<)"},
      {"function with arguments", procedure,
       R"("pg_catalog"."starts_with"("pg_catalog"."text","pg_catalog"."text"))"},
      {"table with a quotation mark", regclass("we\"ird"), R"("public"."we""ird")"},
      {"item granted to PUBLIC", domain::NewPGACLReference(role("owner"), std::nullopt, "r"),
       R"(=r/"owner")"},
      {"item granted to a role", domain::NewPGACLReference(role("owner"), role("a b"), "r*w"),
       R"("a b"=r*w/"owner")"},
      {"zero role", domain::EmptyPGRoleReference(), "-"},
      {"role", role("alice"), R"("alice")"},
  };
  for (const row& r : rows) {
    // Checking validity first separates a badly built reference from wrong output; a failure here
    // ends the test before the remaining rows.
    ASSERT_TRUE(r.ref.Valid()) << r.name;
    EXPECT_EQ(pgReferenceQualified(r.ref, "KingbaseES"), r.want) << r.name;
  }
}

TEST(PGCatalogReferenceArrayParameter, BoundsOnlyWhenALowerBoundIsNotOne) {
  using domain::PGReferenceArrayDimension;
  const PGCatalogReference t = regclass("t\\x");
  // The element is quoted twice. The qualified name "public"."t\x" is itself a string inside the
  // array literal, so each of its quotation marks gets a backslash and its own backslash is
  // doubled.
  const std::string quoted = R"("\"public\".\"t\\x\"")";
  struct row {
    std::string name;
    std::vector<PGReferenceArrayDimension> dims;
    std::vector<std::optional<PGCatalogReference>> elements;
    std::string want;
  };
  // Each dimension is a lower bound and a size: {0, 2} covers 0 to 1 and prints [0:1], and {-2, 1}
  // prints [-2:-2]. Once one lower bound differs from 1, every dimension is printed, hence the
  // [1:1] in front of it.
  const row rows[] = {
      {"one dimension from 1", {{1, 2}}, {t, std::nullopt}, "{" + quoted + ",NULL}"},
      {"one dimension from 0", {{0, 2}}, {t, std::nullopt}, "[0:1]={" + quoted + ",NULL}"},
      {"two dimensions", {{1, 2}, {1, 1}}, {std::nullopt, t}, "{{NULL},{" + quoted + "}}"},
      {"only the second lower bound differs", {{1, 1}, {-2, 1}}, {t},
       "[1:1][-2:-2]={{" + quoted + "}}"},
      // The upper bound is the 32-bit maximum; the sum on the way to it is not.
      {"highest lower bound", {{2147483647, 1}}, {std::nullopt}, "[2147483647:2147483647]={NULL}"},
      {"no dimension", {}, {}, "{}"},
  };
  for (const row& r : rows)
    EXPECT_EQ(pgCatalogReferenceArrayParameter(r.dims, r.elements, "openGauss"), r.want) << r.name;
}

TEST(PGCatalogReferenceType, OnlyBareTypesOfUpToSixDimensions) {
  // The result is in lower case and without the schema, whatever the spelling of the input. Six
  // dimensions is the last accepted count; seven is refused below.
  EXPECT_EQ(pgCatalogReferenceType("REGCLASS", "", "", "", 6), "regclass");
  EXPECT_EQ(pgCatalogReferenceType("PG_CATALOG.ACLITEM", "", "", "", 0), "aclitem");
  EXPECT_EQ(pgCatalogReferenceType("REGCLASS", "1", "", "", 0), "");
  EXPECT_EQ(pgCatalogReferenceType("REGCLASS", "", "", "CHAR", 0), "");
  EXPECT_EQ(pgCatalogReferenceType("REGCLASS", "", "X", "", 0), "");
  EXPECT_EQ(pgCatalogReferenceType("REGCLASS", "", "", "", 7), "");
  EXPECT_EQ(pgCatalogReferenceType("TEXT", "", "", "", 0), "");
}

TEST(PGCatalogReferenceValue, KeyIsTheWireTextWriteIsTheTargetText) {
  const PGCatalogReference a = regclass("a");
  // A lower bound of 0 with one element makes the write value carry the prefix [0:0], while the
  // key stays the unchanged wire text.
  const domain::PGCatalogReferenceArray array{.Dimensions = {{{0, 1}}}, .Elements = {{a}}};
  const fieldType scalar = classify("regclass", "KingbaseES");
  const fieldType list = classify("regclass[]", "KingbaseES");
  // Without this check the refusals further down could pass merely because the column type was not
  // recognized.
  ASSERT_EQ(scalar.kind, FieldKind::PGCatalogReference);

  valueResult got = pgCatalogReferenceValue(a.Wire(), scalar);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.key, a.Wire());
  EXPECT_EQ(got.write, writeValue(std::string(R"("public"."a")")));
  got = pgCatalogReferenceValue(array.Wire(), list);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.key, array.Wire());
  EXPECT_EQ(got.write, writeValue(std::string(R"([0:0]={"\"public\".\"a\""})")));
  // Through the value-key function of the column kind.
  EXPECT_EQ(valueFor(inputValue(a.Wire()), scalar).key, a.Wire());

  // This is a well-formed reference, so its refusal comes from the column being regclass and not
  // from unreadable text.
  const PGCatalogReference type{.Kind = "regtype", .Schema = "pg_catalog", .Name = "int4",
                                .Digest = std::string(64, 'd')};
  EXPECT_FALSE(pgCatalogReferenceValue(type.Wire(), scalar).ok);  // another kind
  EXPECT_FALSE(pgCatalogReferenceValue(array.Wire(), scalar).ok);  // another shape
  EXPECT_FALSE(pgCatalogReferenceValue(a.Wire(), list).ok);
  EXPECT_FALSE(pgCatalogReferenceValue("16384", scalar).ok);  // a raw identifier
}

TEST(ValidatePGCatalogReference, EveryReferenceVerifiedOnTheTarget) {
  const PGCatalogReference a = regclass("a"), b = regclass("b");
  const domain::PGCatalogReferenceArray both{.Dimensions = {{{1, 3}}},
                                             .Elements = {{a, std::nullopt, b}}};
  const fieldType scalar = classify("regclass", "KingbaseES");
  const fieldType list = classify("regclass[]", "KingbaseES");
  const fieldType onGauss = classify("regclass", "openGauss");
  const fieldType text = classify("text", "KingbaseES");
  // The entry for b exists but is empty, which counts as not verified, exactly like the absent
  // entry for z.
  PlanConfig config{.PGReferenceOIDs = {{a.Wire(), "16384"}, {b.Wire(), ""}}};

  const std::string missing = "字段 c 的目标目录引用 public.b 缺失或定义不一致";
  const std::string unreadable =
      "字段 c 缺少可核验的目录引用及定义，请确认引用对象或重新采集离线数据包";
  const std::string otherEngine = "字段 c 的数据库目录引用需要在同引擎目标中核对";
  struct row {
    std::string name;
    Value value;
    fieldType source, target;
    std::string want;
  };
  // Field types are judged before the value, which is why a null is still refused when the engines
  // differ. A number and a bare numeric text give the same message, since neither can be read as a
  // reference.
  const row rows[] = {
      {"verified", Value(a.Wire()), scalar, scalar, ""},
      {"null", Value(), scalar, scalar, ""},
      {"verified as empty", Value(b.Wire()), scalar, scalar, missing},
      {"not verified", Value(regclass("z").Wire()), scalar, scalar,
       "字段 c 的目标目录引用 public.z 缺失或定义不一致"},
      {"array with one unverified element", Value(both.Wire()), list, list, missing},
      {"raw identifier", Value("16384"), scalar, scalar, unreadable},
      {"not text", Value(16384), scalar, scalar, unreadable},
      {"other engine, even for null", Value(), scalar, onGauss, otherEngine},
      {"reference into text", Value(a.Wire()), scalar, text, otherEngine},
      {"plain columns", Value("x"), text, text, ""},
  };
  for (const row& r : rows) {
    auto st = validatePGCatalogReference("c", r.value, r.source, r.target, config);
    // A successful status is mapped to the empty string, so one comparison covers both acceptance
    // and the exact message.
    EXPECT_EQ(st ? std::string() : st.error().message(), r.want) << r.name;
  }
  // Filling in b is enough for the whole array to pass; the null between a and b needs no entry.
  config.PGReferenceOIDs[b.Wire()] = "16385";
  EXPECT_TRUE(validatePGCatalogReference("c", Value(both.Wire()), list, list, config));
}

TEST(PGCatalogReferenceModesMatch, TrimmedCaseFoldedAndKnown) {
  EXPECT_TRUE(pgCatalogReferenceModesMatch(" mysql ", "MYSQL"));
  EXPECT_TRUE(pgCatalogReferenceModesMatch("A", "a"));
  // Only the spelling counts, with no table of aliases: two different names never match.
  EXPECT_FALSE(pgCatalogReferenceModesMatch("A", "ORA"));
  EXPECT_FALSE(pgCatalogReferenceModesMatch("", ""));
  // Text that trims to nothing is an unknown mode, and two unknown modes do not match each other.
  EXPECT_FALSE(pgCatalogReferenceModesMatch("  ", " "));
  EXPECT_FALSE(pgCatalogReferenceModesMatch("mysql", ""));
}

}  // namespace
}  // namespace vorn::transfer
