#include "transfer/ocean_choice.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/sql/value.h"
#include "transfer/suppliers.h"
#include "transfer/value_sql.h"

#include <optional>
#include <string>
#include <vector>

namespace vorn::transfer {
namespace {

using domain::OceanChoiceType;

OceanChoiceType choices(std::vector<std::string> members, std::string charset = "utf8mb4",
                        std::string collation = "utf8mb4_bin") {
  return {std::move(members), std::move(charset), std::move(collation)};
}

TEST(OceanChoiceKind, UpperCasedAndUntrimmed) {
  struct row {
    const char* declaration;
    const char* want;
  };
  const row rows[] = {
      {"enum('a')", "ENUM"},  {"SET('a','b')", "SET"}, {"Set", "SET"},
      {"enum ('a')", ""},     {" enum('a')", ""},      {"enumx('a')", ""},
      {"varchar(5)", ""},     {"", ""},
  };
  for (const row& r : rows) EXPECT_EQ(oceanChoiceKind(r.declaration), r.want) << r.declaration;
}

TEST(ValidOceanChoice, DefinitionLimits) {
  // 65536 distinct members; and members whose bytes plus 2 each total exactly 65536.
  std::vector<std::string> tooMany;
  for (int i = 0; i < 65536; ++i) tooMany.push_back(std::to_string(i));
  const std::vector<std::string> fullBytes = {std::string(65534, 'a')};
  const std::vector<std::string> overBytes = {std::string(65533, 'a'), ""};  // 65535 + 2
  const std::vector<std::string> twoOver = {std::string(32766, 'a'), std::string(32767, 'b')};

  struct row {
    const char* name;
    std::string kind;
    std::optional<OceanChoiceType> choice;
    bool valid;
  };
  const row rows[] = {
      {"plain", "SET", choices({"a", "b", "中文"}), true},
      {"ascii", "ENUM", choices({"a"}, "ascii", "ascii_general_ci"), true},
      {"utf8mb3", "ENUM", choices({"a"}, "utf8mb3", "utf8mb3_bin"), true},
      {"65536 bytes in all", "ENUM", choices(fullBytes), true},
      {"empty member of an ENUM", "ENUM", choices({"", "a"}), true},
      {"no kind", "", choices({"a"}), false},
      {"no choice", "ENUM", std::nullopt, false},
      {"no members", "ENUM", choices({}), false},
      {"65536 members", "SET", choices(tooMany), false},
      {"65537 bytes in all", "ENUM", choices(overBytes), false},
      {"65537 bytes over two members", "SET", choices(twoOver), false},
      {"comma in a SET member", "SET", choices({"a,b"}), false},
      {"comma in an ENUM member", "ENUM", choices({"a,b"}), true},
      {"duplicate", "SET", choices({"a", "b", "a"}), false},
      {"case differs", "SET", choices({"a", "A"}), true},
      {"latin1", "SET", choices({"a"}, "latin1", "latin1_bin"), false},
      {"charset case", "SET", choices({"a"}, "UTF8MB4"), false},
      {"collation upper case", "SET", choices({"a"}, "utf8mb4", "UTF8MB4_BIN"), false},
      {"collation quote", "SET", choices({"a"}, "utf8mb4", "utf8mb4_bin'"), false},
      {"collation digit first", "SET", choices({"a"}, "utf8mb4", "1bin"), false},
      {"collation 64 characters", "SET", choices({"a"}, "utf8mb4", "a" + std::string(63, '_')),
       true},
      {"collation 65 characters", "SET", choices({"a"}, "utf8mb4", "a" + std::string(64, '_')),
       false},
      {"invalid UTF-8", "ENUM", choices({"\xc3"}), false},
      {"NUL", "ENUM", choices({std::string("a\0b", 3)}), false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(validOceanChoice(r.kind, r.choice ? &*r.choice : nullptr), r.valid) << r.name;
  }
}

TEST(OceanChoiceSQL, MembersAsHexOnly) {
  const OceanChoiceType one = choices({"a"});
  EXPECT_EQ(oceanChoiceSQL("ENUM", &one),
            (typeSQLAnswer{"ENUM(X'61') CHARACTER SET utf8mb4 COLLATE utf8mb4_bin", true}));
  // Quotes, backslashes and non-ASCII text reach SQL only as their bytes.
  const OceanChoiceType odd = choices({"it's", "a\\b", "中", ""}, "utf8", "utf8_general_ci");
  EXPECT_EQ(oceanChoiceSQL("SET", &odd).sql,
            "SET(X'69742773', X'615c62', X'e4b8ad', X'') CHARACTER SET utf8 COLLATE "
            "utf8_general_ci");
  const OceanChoiceType bad = choices({"a"}, "utf8mb4", "x COLLATE y");
  EXPECT_EQ(oceanChoiceSQL("ENUM", &bad), typeSQLAnswer{});
  EXPECT_EQ(oceanChoiceSQL("ENUM", nullptr), typeSQLAnswer{});
}

TEST(OceanChoiceValue, MembersAndOrder) {
  auto typed = [](const char* kind, std::vector<std::string> members) {
    fieldType f;
    f.kind = FieldKind::OceanChoice;
    f.engine = "OceanBase";
    f.parts.name = kind;
    f.oceanChoices = std::make_shared<const OceanChoiceType>(choices(std::move(members)));
    return f;
  };
  const fieldType set = typed("SET", {"a", "b", "c"});
  const fieldType enumeration = typed("ENUM", {"a", "b", ""});
  const fieldType setWithEmpty = typed("SET", {"a", ""});
  struct row {
    const fieldType& field;
    const char* text;
    std::optional<std::string> key;
  };
  const row rows[] = {
      {set, "a,c", "set:a,c"},
      {set, "a,b,c", "set:a,b,c"},
      {set, "", "set:"},
      {set, "c,a", std::nullopt},
      {set, "a,a", std::nullopt},
      {set, "a,", std::nullopt},
      {set, ",a", std::nullopt},
      {set, "d", std::nullopt},
      {set, "A", std::nullopt},
      {enumeration, "b", "enum:b"},
      {enumeration, "", std::nullopt},
      {enumeration, "a,b", std::nullopt},
      {setWithEmpty, "a", std::nullopt},
      {setWithEmpty, "", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.field.parts.name + " " + r.text);
    const valueResult got = oceanChoiceValue(r.text, r.field);
    ASSERT_EQ(got.ok, r.key.has_value());
    if (!got.ok) continue;
    EXPECT_EQ(got.key, *r.key);
    EXPECT_EQ(got.write, writeValue(std::string(r.text)));
  }
}

// The OceanBase choice, collection and bitmap columns as the engine reads their declarations,
// keys their values and writes them into statements.
TEST(OceanTypes, ThroughValueKeysAndStatements) {
  domain::Column e{.Name = "e", .Type = "enum('x','y')"};
  e.OceanChoices = choices({"x", "y"});
  domain::Column s{.Name = "s", .Type = "set('a','b','c')"};
  s.OceanChoices = choices({"a", "b", "c"});
  domain::Column m{.Name = "m", .Type = "map(int,varchar(5))"};
  m.OceanCollectionText = true;
  domain::Column v{.Name = "v", .Type = "vector(2)"};
  v.OceanCollectionFloat = true;
  domain::Column f{.Name = "f", .Type = "array(float)"};  // floats not read exactly
  domain::Column b{.Name = "b", .Type = "roaringbitmap"};
  const fieldMap fields = dataColumns({e, s, m, v, f, b}, "OceanBase", "MySQL");

  PlanConfig config;
  config.Kind = "data";
  config.TargetEngine = "OceanBase";
  config.TargetSchema = "app";
  const std::map<std::string, platform::Error> issues;
  valueSQL bound(config, false, fields, issues);
  valueSQL preview(config, true, fields, issues);

  struct row {
    const char* column;
    const char* value;
    std::optional<std::string> key;  // nullopt: refused
    std::string sql = {};
    std::string shown = {};
  };
  const row rows[] = {
      {"e", "y", "enum:y", "?", "'y'"},
      {"e", "z", std::nullopt},
      {"s", "a,c", "set:a,c", "?", "'a,c'"},
      {"s", "", "set:", "?", "''"},
      {"s", "c,a", std::nullopt},
      {"m", R"({2:"b",10:"a"})", R"(ob:{10:"a",2:"b"})", "?", R"('{10:"a",2:"b"}')"},
      {"v", "[1.50, 2]", "ob:[1.5,2]", "?", "'[1.5,2]'"},
      {"f", "[1]", std::nullopt},
      {"b", "1,5", "ob-bitmap:1,5", "rb_from_string(?)", "rb_from_string('1,5')"},
      {"b", "", "ob-bitmap:", "rb_build_empty()", "rb_build_empty()"},
      {"b", "5,1", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.column) + " " + r.value);
    const valueResult got = valueFor(inputValue(r.value), fields.at(r.column));
    ASSERT_EQ(got.ok, r.key.has_value());
    std::vector<platform::sql::Value> args;
    bound.startStatement(args);
    auto sql = bound.value(r.column, inputValue(r.value));
    if (!got.ok) {
      EXPECT_FALSE(sql.has_value());
      continue;
    }
    EXPECT_EQ(got.key, *r.key);
    ASSERT_TRUE(sql.has_value()) << sql.error().message();
    EXPECT_EQ(*sql, r.sql);
    std::vector<platform::sql::Value> shownArgs;
    preview.startStatement(shownArgs);
    auto shown = preview.value(r.column, inputValue(r.value));
    ASSERT_TRUE(shown.has_value()) << shown.error().message();
    EXPECT_EQ(*shown, r.shown);
  }
}

}  // namespace
}  // namespace vorn::transfer
