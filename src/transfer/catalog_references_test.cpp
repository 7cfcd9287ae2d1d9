#include "transfer/catalog_references.h"

#include <gtest/gtest.h>

#include "domain/catalog_reference.h"
#include "transfer/tables_test.h"

namespace vorn::transfer {
namespace {

using domain::PGCatalogReference;
using domain::Row;
using platform::json::Value;
using namespace fixture;

PGCatalogReference regclass(std::string name) {
  return PGCatalogReference{.Kind = "regclass", .Schema = "public", .Name = std::move(name),
                            .Digest = std::string(64, 'a')};
}

TEST(PGCatalogReferences, DistinctReferencesOfReferenceColumnsByWireText) {
  const PGCatalogReference a = regclass("a"), b = regclass("b"), c = regclass("c");
  ASSERT_TRUE(a.Valid());
  domain::PGCatalogReferenceArray array{.Dimensions = {{{1, 2}}}, .Elements = {{c, std::nullopt}}};
  ASSERT_TRUE(array.Valid("regclass"));

  domain::Column dependent = col("typed", "regclass");
  dependent.PGType = domain::PGTypeDependency{.Namespace = "public", .Name = "d", .Kind = "domain"};
  domain::SnapshotTable t;
  t.Columns = {key("id", "integer"), col("ref", " REGCLASS "), col("refs", "pg_catalog.regclass[]"),
               col("other", "text"), dependent, col("kind", "regtype")};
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
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
  EXPECT_EQ(got[2], c);

  domain::SnapshotTable unread = t;
  unread.Rows.reset();
  EXPECT_TRUE(PGCatalogReferences(unread).empty());
}

TEST(PGCatalogReferencesInValue, ShapeAndKindMustMatch) {
  const PGCatalogReference a = regclass("a");
  domain::PGCatalogReferenceArray array{.Dimensions = {{{1, 1}}}, .Elements = {{a}}};
  EXPECT_TRUE(pgCatalogReferencesInValue(a.Wire(), "regclass", false));
  EXPECT_FALSE(pgCatalogReferencesInValue(a.Wire(), "regtype", false));
  EXPECT_FALSE(pgCatalogReferencesInValue(a.Wire(), "regclass", true));
  EXPECT_FALSE(pgCatalogReferencesInValue(array.Wire(), "regclass", false));
  auto elements = pgCatalogReferencesInValue(array.Wire(), "regclass", true);
  ASSERT_TRUE(elements);
  EXPECT_EQ(*elements, (std::vector<std::optional<PGCatalogReference>>{a}));
}

}  // namespace
}  // namespace vorn::transfer
