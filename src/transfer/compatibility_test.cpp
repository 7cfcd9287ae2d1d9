/*
 * Checks the compatibility rules at two levels. Most cases classify a pair of declarations and ask
 * compatibleFields for the verdict, so they depend on classification as well as on the rules. Type
 * dependencies and OceanBase choices are built by hand, because a declaration alone does not carry
 * them. The last test calls the smaller predicates directly to fix their directions.
 */
#include "transfer/compatibility.h"

#include <gtest/gtest.h>

#include <memory>

#include "transfer/builtin_mapping.h"
#include "transfer/conversion.h"
#include "transfer/kingbase_types.h"
#include "transfer/manual_columns.h"

namespace vorn::transfer {
namespace {

// Engines are compared as strings, so these spellings must equal the domain constants that the
// rules use.
constexpr std::string_view kOcean = "OceanBase";
constexpr std::string_view kKingbase = "KingbaseES";
constexpr std::string_view kGauss = "openGauss";

TEST(CompatibleFields, DecidesByKindAndDeclaration) {
  struct testCase {
    std::string_view source;
    std::string_view sourceEngine;
    std::string_view target;
    std::string_view targetEngine;
    bool compatible;
  };
  // Each row is one direction. The line[] and tsquery rows appear both ways with opposite results,
  // so swapping source and target in a rule would show. bigint into smallint is true because range
  // is a matter for the single value, whereas the integer[] into smallint[] row is false because
  // arrays are judged by element width.
  const testCase cases[] = {
      // Exact numbers move both ways; every value is still checked when keyed.
      {"integer", kGauss, "numeric(10,2)", kGauss, true},
      {"numeric(10,2)", kGauss, "bigint", kKingbase, true},
      {"integer", kGauss, "double precision", kGauss, false},
      {"bigint", kGauss, "smallint", kGauss, true},
      // Arrays with different declarations need element rules.
      {"smallint[]", kGauss, "integer[]", kKingbase, true},
      {"integer[]", kGauss, "smallint[]", kKingbase, false},
      {"text[]", kGauss, "text[]", kKingbase, true},
      {"line[]", kGauss, "line[]", kKingbase, true},
      {"line[]", kKingbase, "line[]", kGauss, false},
      {"text[]", kGauss, "text[][]", kKingbase, false},
      {"json[]", kGauss, "pg_catalog.json[]", kKingbase, true},
      {"json[]", kGauss, "pg_catalog.json[][]", kKingbase, false},
      {"raw[]", kGauss, "bytea[]", kGauss, true},
      // JSON between two KingbaseES columns keeps its exact spelling.
      {"sys.json", kKingbase, "pg_catalog.json", kKingbase, false},
      {"jsonb", kKingbase, "jsonb", kKingbase, true},
      {"json", kGauss, "jsonb", kKingbase, true},
      // KingbaseES native types.
      {"longblob", kKingbase, "bytea", kGauss, true},
      {"tinyint", kKingbase, "tinyint", kOcean, true},
      // Text types of the PostgreSQL family.
      {"name", kGauss, "name", kKingbase, true},
      {"tsquery", kGauss, "tsquery", kKingbase, true},
      {"tsquery", kKingbase, "tsquery", kGauss, false},
      {"varchar(10)", kOcean, "text", kGauss, true},
  };
  for (const auto& c : cases) {
    const fieldType s = classify(c.source, c.sourceEngine);
    const fieldType t = classify(c.target, c.targetEngine);
    // The kinds are printed so that a wrong verdict can be told apart from a declaration
    // classified as the wrong kind.
    EXPECT_EQ(compatibleFields(s, t), c.compatible)
        << c.source << " (" << c.sourceEngine << ", " << kindName(s.kind) << ") -> " << c.target
        << " (" << c.targetEngine << ", " << kindName(t.kind) << ")";
  }
}

TEST(CompatibleFields, UnsupportedIsNeverCompatibleWithoutATypeDependency) {
  // Built by hand, so the test does not depend on which names classification rejects. Even
  // compared with itself the type is refused.
  fieldType u;
  u.engine = std::string(kGauss);
  u.kind = FieldKind::Unsupported;
  u.parts.name = "WHATEVER";
  EXPECT_FALSE(compatibleFields(u, u));

  // Enums compare by their labels in order; domains by their base type.
  const auto dependency = [](std::string kind, std::vector<std::string> labels) {
    return std::make_shared<const domain::PGTypeDependency>(
        domain::PGTypeDependency{.Kind = std::move(kind), .Labels = std::move(labels)});
  };
  fieldType a = u;
  fieldType b = u;
  // Both fields are still of the unsupported kind; they become compatible only because the
  // dependency is consulted before the kind.
  a.pgType = dependency("enum", {"x", "y"});
  b.pgType = dependency("enum", {"x", "y"});
  EXPECT_TRUE(compatibleFields(a, b));
  b.pgType = dependency("enum", {"y", "x"});
  EXPECT_FALSE(compatibleFields(a, b));

  // The base types come from different engines and still match, so a domain does not tie a column
  // to its engine.
  fieldType d1 = classify("integer", kGauss);
  fieldType d2 = classify("integer", kKingbase);
  d1.pgType = dependency("domain", {});
  d2.pgType = dependency("domain", {});
  EXPECT_TRUE(compatiblePGDependency(d1, d2));
  // Changing the sign of one base type is enough to break the match, although the dependencies
  // themselves remain equal.
  d2.isUnsigned = true;
  EXPECT_FALSE(compatiblePGDependency(d1, d2));
  // One side without a dependency never matches one with.
  EXPECT_FALSE(compatibleFields(d1, classify("integer", kGauss)));
}

TEST(CompatibleFields, OceanChoicesNeedTheSameMembersInOrder) {
  // Charset and collation are the same in every choice, so the order of the members is the only
  // difference under test.
  const auto choice = [](std::vector<std::string> members) {
    fieldType f;
    f.engine = std::string(kOcean);
    f.kind = FieldKind::OceanChoice;
    f.parts.name = "ENUM";
    f.oceanChoices = std::make_shared<const domain::OceanChoiceType>(domain::OceanChoiceType{
        .Members = std::move(members), .Charset = "utf8mb4", .Collation = "utf8mb4_bin"});
    return f;
  };
  EXPECT_TRUE(compatibleFields(choice({"a", "b"}), choice({"a", "b"})));
  EXPECT_FALSE(compatibleFields(choice({"a", "b"}), choice({"b", "a"})));
}

TEST(CompatibilityPredicates, EngineDirectionsAndNames) {
  EXPECT_TRUE(portablePGText("INTERVAL DAY TO SECOND", kKingbase, kGauss));
  EXPECT_TRUE(portablePGText("TSQUERY", kGauss, kKingbase));
  EXPECT_FALSE(portablePGText("TSQUERY", kKingbase, kGauss));
  // False here does not mean that text cannot be moved: it only falls outside this rule, and the
  // table above accepts varchar(10) into text.
  EXPECT_FALSE(portablePGText("TEXT", kGauss, kKingbase));

  // This name is not in the list of portable array names; it passes because both engines recognize
  // it as a catalog array.
  EXPECT_TRUE(portablePGArray("BYTEAWITHOUTORDERCOL", kGauss, kKingbase));
  EXPECT_FALSE(portablePGArray(R"("TDIGESTDATA")", kGauss, kKingbase));
  EXPECT_TRUE(portablePGArray(R"(PG_CATALOG."BIT")", kKingbase, kGauss));
  EXPECT_FALSE(portablePGArray("MONEY", kGauss, kKingbase));

  EXPECT_TRUE(kingbaseBinaryField(classify("pg_catalog.varbinary(4)", kKingbase)));
  // BYTEA is not counted as a KingbaseES binary type here, which is why the array element rules
  // name it separately.
  EXPECT_FALSE(kingbaseBinaryField(classify("bytea", kKingbase)));

  EXPECT_TRUE(compatiblePGNativeText(classify("name", kGauss), classify("name", kKingbase)));
  // The same name on both sides is not enough once one of them is on OceanBase.
  EXPECT_FALSE(compatiblePGNativeText(classify("name", kGauss), classify("name", kOcean)));
}

}  // namespace
}  // namespace vorn::transfer
