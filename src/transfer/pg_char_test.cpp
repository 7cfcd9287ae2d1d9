/*
 * Checks the codes that single "char" values give, then how an array text is handed on. The array
 * test supplies a reader function that repeats what it received in the key, so it covers the
 * choice of element types and the removal of the row prefix without parsing an array.
 */
#include "transfer/pg_char.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::transfer {
namespace {

TEST(PGChar, Values) {
  struct C {
    std::string name;
    inputValue value;
    std::optional<int64_t> code;
  } cases[] = {
      {"letter", inputValue("a"), 97},
      {"empty string is byte 0", inputValue(""), 0},
      {"two bytes", inputValue("ab"), std::nullopt},
      {"byte 128", inputValue("\x80"), std::nullopt},
      {"number -1", inputValue(int64_t{-1}), -1},
      {"number text", inputValue::number("127"), 127},
      {"number 128", inputValue(int64_t{128}), std::nullopt},
      {"number -129", inputValue::number("-129"), std::nullopt},
      {"fraction", inputValue(1.5), std::nullopt},
      {"boolean", inputValue(true), std::nullopt},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    valueResult r = pgCatalogCharValue(c.value);
    // This has to stop the test on a mismatch, because the lines below read the expected code,
    // which exists only if the case expects success.
    ASSERT_EQ(r.ok, c.code.has_value());
    if (!r.ok) continue;
    EXPECT_EQ(r.key, "char:" + std::to_string(*c.code));
    EXPECT_EQ(r.write, writeValue(pgCharArgument{*c.code}));
  }
}

// The array reader is supplied by the array topic; this shows what the char rules hand it.
TEST(PGChar, ArraysGoThroughTheArrayReader) {
  fieldType column;
  column.kind = FieldKind::PGCharArray;
  column.engine = "KingbaseES";
  column.parts.name = "PG_CATALOG.\"CHAR\"";
  column.parts.dimensions = 1;
  // With no array reader supplied, even a valid array is refused.
  EXPECT_FALSE(pgCatalogCharArrayValue("{a}", column, valueSuppliers{}).ok);

  valueSuppliers s;
  // The key repeats the source kind and the text received, while the write value is a fixed {97},
  // so each key shows which branch ran.
  s.pgArrayWireValue = [](std::string_view text, const fieldType& source,
                          const fieldType& target) {
    EXPECT_EQ(target.kind, FieldKind::Integer);
    EXPECT_EQ(target.size, 8);
    EXPECT_EQ(target.engine, "KingbaseES");
    std::string kind(kindName(source.kind));
    return valueResult{"array:" + kind + ":" + std::string(text), std::string("{97}"), true};
  };
  valueResult row = pgCatalogCharArrayValue("pg-char-array:{97}", column, s);
  EXPECT_TRUE(row.ok);
  EXPECT_EQ(row.key, "array:integer:{97}");
  EXPECT_EQ(row.write, writeValue(pgCharArrayArgument{"{97}"}));
  valueResult own = pgCatalogCharArrayValue("{a}", column, s);
  EXPECT_EQ(own.key, "array:pg-char:{a}");
  EXPECT_EQ(own.write, writeValue(pgCharArrayArgument{"{97}"}));
}

}  // namespace
}  // namespace vorn::transfer
