#include "domain/pg_baselines.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::domain {
namespace {

const std::string kLite = "(openGauss-lite 7.0.0-RC1 build 10d38387) ";
const std::string kSparse = kLite + "compiled at 2025-03-21 18:39:45 commit 0 last mr  release";

TEST(PGProtectedScalarType, RecognisesOnlyTheTwoTypes) {
  const struct {
    std::string type;
    bool want;
  } cases[] = {
      {"pg_catalog.byteawithoutordercol", true},
      {"  PG_CATALOG.ByteaWithoutOrderWithEqualCol\t", true},
      {"byteawithoutordercol", false},  // unqualified: not the catalog type
      {"pg_catalog.byteawithoutordercol[]", false},
      {"pg_catalog.bytea", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PGProtectedScalarType(c.type), c.want) << c.type;
}

TEST(PGBaselines, ExactBuildsAndModes) {
  const struct {
    std::string engine, mode, version;
    bool protectedBase, sparseBase;
  } cases[] = {
      {"openGauss", "A", kSparse, true, true},
      // Protected storage ignores mode case; sparse vectors do not.
      {"openGauss", "a", kSparse, true, false},
      // Any text after the prefix is the same build for protected storage only.
      {"openGauss", "A", kLite + "compiled at another time", true, false},
      // One blank before "release".
      {"openGauss", "A", kLite + "compiled at 2025-03-21 18:39:45 commit 0 last mr release", true, false},
      {"openGauss", "A", kLite.substr(0, kLite.size() - 1), false, false},  // prefix without its blank
      {"openGauss", "B", kSparse, false, false},
      {"KingbaseES", "MySQL", "KingbaseES V008R030C011", true, false},
      {"KingbaseES", "mysql", "KingbaseES V008R030C011 (build 1)", false, false},
      {"KingbaseES", "oracle", "KingbaseES V008R030C011", false, false},
      {"KingbaseES", "A", kSparse, false, false},
      {"OceanBase", "A", kSparse, false, false},
      {"opengauss", "A", kSparse, false, false},  // engine names are exact
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PGProtectedBaseline(c.engine, c.mode, c.version), c.protectedBase)
        << c.engine << " " << c.mode << " " << c.version;
    EXPECT_EQ(OpenGaussSparseBaseline(c.engine, c.mode, c.version), c.sparseBase)
        << c.engine << " " << c.mode << " " << c.version;
  }
}

}  // namespace
}  // namespace vorn::domain
