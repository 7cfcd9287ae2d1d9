/*
 * Checks that the table has distinct keys that can each be looked up, and that a declaration's
 * parts decide usability apart from whether the name is found.
 */
#include "transfer/kingbase_native.h"

#include <gtest/gtest.h>

#include <set>

namespace vorn::transfer {
namespace {

TEST(KingbaseNativeTable, HoldsFiftyDistinctEntries) {
  const auto table = kingbaseNativeTable();
  ASSERT_EQ(table.size(), 50u);
  std::set<std::string_view> keys;
  for (const auto& e : table) {
    // insert reports false for a key already seen, which catches duplicates the index would
    // silently drop.
    EXPECT_TRUE(keys.insert(e.key).second) << e.key;
    // Comparing addresses shows that the lookup returns the table's own spec and not an equal
    // copy.
    EXPECT_EQ(findKingbaseNative(e.key), &e.spec);
  }
  // Quoted catalog names keep their quotes; the one lower-case spelling stays as it is.
  EXPECT_EQ(findKingbaseNative(R"("NATURAL")")->sql, R"(sys."NATURAL")");
  // The quotes are part of the key, so the bare word is a different name and is not in the table.
  EXPECT_EQ(findKingbaseNative("NATURAL"), nullptr);
  EXPECT_EQ(findKingbaseNative("POSITIVEN")->sql, "sys.positiven");
  EXPECT_EQ(findKingbaseNative("tinyblob"), nullptr);  // keys are upper case, compared exactly

  const auto* tiny = findKingbaseNative("TINYINT_UNSIGNED");
  EXPECT_EQ(tiny->integerBits, 8);
  EXPECT_TRUE(tiny->isUnsigned);
  EXPECT_EQ(tiny->oceanSQL, "TINYINT UNSIGNED");
  const auto* medium = findKingbaseNative("MEDIUMBLOB");
  EXPECT_TRUE(medium->binary);
  EXPECT_EQ(medium->binarySize, 16777215);
}

TEST(KingbaseNativeType, DecidesUsability) {
  struct Row {
    std::string_view name, parameters, suffix, unit;
    int32_t dimensions;
    bool found, usable;
  };
  // The refused rows break one condition at a time: "1234567890" has ten digits, seven dimensions
  // is one above the limit, and BPCHARBYTE(4) would pass without its length unit.
  const Row rows[] = {
      {"SYS.BIT", "8", "", "", 0, true, true},
      {"SYS.BIT", "8,2", "", "", 0, true, true},
      {"SYS.BIT", "8,2,1", "", "", 0, true, false},
      {"SYS.BIT", "1234567890", "", "", 0, true, false},
      {"SYS.BIT", "-8", "", "", 0, true, false},
      {"HASH16", "3", "", "", 0, true, false},
      {"HASH16", "", "", "", 6, true, true},
      {"HASH16", "", "", "", 7, true, false},
      {"BPCHARBYTE", "4", "", "CHAR", 0, true, false},
      {"YEAR", "", "UNSIGNED", "", 0, true, false},
      {"INTEGER", "", "", "", 0, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + "(" + std::string(row.parameters) + ")");
    const auto m =
        kingbaseNativeType(row.name, row.parameters, row.suffix, row.unit, row.dimensions);
    EXPECT_EQ(m.found, row.found);
    EXPECT_EQ(m.usable, row.usable);
    // spec must also be set for the found but unusable rows.
    EXPECT_EQ(m.spec != nullptr, row.found);
  }
}

}  // namespace
}  // namespace vorn::transfer
