/*
 * Checks the native type rules from two sides: the functions called directly, and values sent
 * through valueFor with a classified field, which shows that a type reaches its own handler.
 * Tables pair accepted and refused inputs, with nullopt or false for a refusal. The sparse tests
 * build binary images word by word, some well formed and some spoiled, and ask the validators
 * about them. The plan tests compare the exact messages, which also fixes the order of the checks.
 */
#include "transfer/opengauss_native.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "domain/pg_baselines.h"
#include "platform/text/encoding.h"
#include "transfer/array_images_test.h"
#include "transfer/tables_test.h"

namespace vorn::transfer {
namespace {

using namespace fixture;

TEST(OpenGaussSparseType, DeclaredDimension) {
  struct row {
    const char* declaration;
    std::optional<uint32_t> want;
  };
  // The value 0 is an accepted type without a declared dimension and has to be kept apart from
  // nullopt; a written 0 is refused. The row with eleven digits is turned away by its length,
  // 1000000001 by its value. Six pairs of brackets pass and seven do not.
  const row rows[] = {
      {"pg_catalog.sparsevec", 0},
      {"PG_CATALOG.SPARSEVEC(3)", 3},
      {"pg_catalog.sparsevec(1000000000)", 1000000000},
      {"pg_catalog.sparsevec[][][][][][]", 0},
      {"pg_catalog.sparsevec(0)", std::nullopt},
      {"pg_catalog.sparsevec(1000000001)", std::nullopt},
      {"pg_catalog.sparsevec(99999999999)", std::nullopt},
      {"pg_catalog.sparsevec(3,1)", std::nullopt},
      {"pg_catalog.sparsevec[][][][][][][]", std::nullopt},
      {"sparsevec", std::nullopt},  // only the qualified name
      {"pg_catalog.vector(3)", std::nullopt},
  };
  for (const row& r : rows) EXPECT_EQ(openGaussSparseType(parseType(r.declaration)), r.want) << r.declaration;
}

TEST(OpenGaussSparseStorage, AnyOfSourceDesiredOrTarget) {
  const domain::DbTable plain = table({key("id", "integer")});
  const domain::DbTable sparse = table({key("id", "integer"), col("v", "pg_catalog.sparsevec(4)")});
  PlanTable p;
  p.Source.Columns = plain.Columns;
  p.Desired = plain;
  EXPECT_FALSE(UsesOpenGaussSparseStorage(p));
  p.Target = plain;
  EXPECT_FALSE(UsesOpenGaussSparseStorage(p));

  // Each copy makes one of the three tables sparse and leaves the others plain, so none can hide
  // behind another.
  PlanTable fromSource = p;
  fromSource.Source.Columns = sparse.Columns;
  PlanTable fromDesired = p;
  fromDesired.Desired = sparse;
  PlanTable fromTarget = p;
  fromTarget.Target = sparse;
  for (const PlanTable* t : {&fromSource, &fromDesired, &fromTarget}) EXPECT_TRUE(UsesOpenGaussSparseStorage(*t));
}

TEST(OpenGaussNativeTypeSQL, Spellings) {
  struct C {
    std::string declaration;
    std::optional<std::string> sql;  // nullopt: not handled
  } cases[] = {
      {"hll", "pg_catalog.hll"},
      {"hll[]", std::nullopt},
      {R"("TDIGESTDATA"[])", R"(pg_catalog."TdigestData"[])"},
      {R"("TDIGESTDATA")", std::nullopt},
      {"db4ai.snapshot_name", R"("db4ai"."snapshot_name")"},
      {"db4ai.snapshot_name[]", std::nullopt},
      {"hash16(4)", std::nullopt},
      {"smgr", "pg_catalog.smgr"},
      {"anydata[]", std::nullopt},
      {"pg_catalog.varray", std::nullopt},
      {"pg_catalog.varray[][]", "pg_catalog.varray[][]"},
      {"byteawithoutordercol[]", "pg_catalog.byteawithoutordercol[]"},
      {"hash32[][][][][][][]", std::nullopt},
  };
  // The cases are written as declarations and split by parseType, so lower-case names reach the
  // function in upper case and the quoted one with its quotes.
  for (const C& c : cases) {
    SCOPED_TRACE(c.declaration);
    const typeParts p = parseType(c.declaration);
    const engineTypeSQL got =
        openGaussNativeTypeSQL(p.name, p.parameters, p.suffix, p.lengthUnit, p.dimensions);
    EXPECT_EQ(got.handled, c.sql.has_value());
    if (c.sql) {
      EXPECT_EQ(got.sql, *c.sql);
    }
  }
}

TEST(PGNativeText, Values) {
  // The backslash and x are followed by 51 digits, six fixed and 45 more, and hll52 adds one. The
  // first is one digit too short; the second is the shortest value accepted and comes back in
  // lower case.
  const std::string hll51 = "\\x484C4C" + std::string(45, 'A');
  const std::string hll52 = hll51 + "B";
  // In the row with 62 letters and a doubled quote, the field is 66 bytes long with its quotes but
  // counts as 63, so it passes the limit that 64 plain letters fail.
  struct C {
    std::string type;
    std::string input;
    std::optional<std::string> normalised;
  } cases[] = {
      {"HLL", hll51, std::nullopt},
      {"HLL", hll52, "\\x484c4c" + std::string(45, 'a') + "b"},
      {"HLL", "\\x" + std::string(52, '0'), std::nullopt},
      {"HLL", hll52 + "Z", std::nullopt},
      {"SMGR", "magnetic disk", "magnetic disk"},
      {"SMGR", "Magnetic disk", std::nullopt},
      {"NAME", std::string(63, 'n'), std::string(63, 'n')},
      {"NAME", std::string(64, 'n'), std::nullopt},
      {"HASH16", "0123456789ABCDEF", "0123456789abcdef"},
      {"HASH16", "0123456789ABCDE", std::nullopt},
      {"HASH32", std::string(32, 'f'), std::string(32, 'f')},
      {"HASH32", std::string(31, 'f') + "g", std::nullopt},
      {"DB4AI.SNAPSHOT_NAME", "(s,v1)", "(s,v1)"},
      {"DB4AI.SNAPSHOT_NAME", R"(("a ""b"" \\c",))", R"(("a ""b"" \\c",))"},
      {"DB4AI.SNAPSHOT_NAME", "(" + std::string(63, 'a') + ",b)", "(" + std::string(63, 'a') + ",b)"},
      {"DB4AI.SNAPSHOT_NAME", "(" + std::string(64, 'a') + ",b)", std::nullopt},
      // a quoted field counts an escape pair as one byte
      {"DB4AI.SNAPSHOT_NAME", "(\"" + std::string(62, 'a') + "\"\"\",b)",
       "(\"" + std::string(62, 'a') + "\"\"\",b)"},
      {"DB4AI.SNAPSHOT_NAME", "(a,b,c)", std::nullopt},
      {"DB4AI.SNAPSHOT_NAME", "(a)", std::nullopt},
      {"DB4AI.SNAPSHOT_NAME", R"(("a,b)", std::nullopt},
      {"DB4AI.SNAPSHOT_NAME", "(a,b)x", std::nullopt},
      {"INT2VECTOR", "1 2", "1 2"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.type + " " + c.input);
    const valueResult r = pgNativeTextValue(c.input, c.type);
    EXPECT_EQ(r.ok, c.normalised.has_value());
    if (!c.normalised || !r.ok) continue;
    EXPECT_EQ(r.key, "raw:" + *c.normalised);
    EXPECT_EQ(r.write, writeValue(*c.normalised));
  }
}

TEST(OpenGaussRaw, ValuesAndWires) {
  namespace text = platform::text;
  const fieldType raw2 = classify("raw(2)", "openGauss");
  const fieldType bytea = classify("bytea", "openGauss");
  // The wire text is base64 of the digits 0a0B. Decoded twice it gives the bytes 0a and 0b, whose
  // base64 Cgs= is the key and whose upper-case digits are the write value.
  const valueResult ok = valueFor(inputValue(text::Base64Encode("0a0B")), raw2);
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.key, "x:Cgs=");
  EXPECT_EQ(ok.write, writeValue(std::string("0A0B")));
  EXPECT_FALSE(valueFor(inputValue(text::Base64Encode("0a0b0c")), raw2).ok);  // beyond the size
  EXPECT_FALSE(valueFor(inputValue(text::Base64Encode("0a0")), raw2).ok);     // odd digits
  // The text 0a0b is itself valid base64, but it decodes to three bytes that are not digits, so
  // the second step refuses it.
  EXPECT_FALSE(valueFor(inputValue("0a0b"), raw2).ok);                        // no base64 of hex
  EXPECT_FALSE(decodeOpenGaussRawWire("!").has_value());

  const platform::json::Value rawWire(text::Base64Encode("0a0b"));
  const platform::json::Value plain(text::Base64Encode("\x0a\x0b"));
  const convertedValue fromRaw = convertOpenGaussRawWire(rawWire, raw2);
  ASSERT_TRUE(fromRaw.ok);
  EXPECT_EQ(fromRaw.value, plain);
  // The source field alone sets the direction: bytea is not RAW, so its base64 bytes are turned
  // into the RAW wire.
  const convertedValue intoRaw = convertOpenGaussRawWire(plain, bytea);
  ASSERT_TRUE(intoRaw.ok);
  EXPECT_EQ(intoRaw.value, rawWire);
  EXPECT_FALSE(convertOpenGaussRawWire(plain, raw2).ok);  // plain base64 is no RAW wire
  EXPECT_FALSE(convertOpenGaussRawWire(platform::json::Value(int64_t{1}), raw2).ok);
}

TEST(OpenGaussSparsePlan, BothEndsOnTheVerifiedBuild) {
  const std::string baseline =
      "(openGauss-lite 7.0.0-RC1 build 10d38387) compiled at 2025-03-21 18:39:45 commit 0 last mr  "
      "release";
  // Asserted first, since an unrecognised baseline would make the later cases meet the version
  // message for the wrong reason.
  ASSERT_TRUE(domain::OpenGaussSparseBaseline("openGauss", "A", baseline));
  PlanTable sparse;
  sparse.Source.Columns = {key("id", "integer"), col("v", "pg_catalog.sparsevec(3)")};
  PlanTable plain;
  plain.Source.Columns = {key("id", "integer")};
  auto config = [&](std::string sourceEngine, std::string sourceMode) {
    PlanConfig c;
    c.SourceEngine = std::move(sourceEngine);
    c.SourceMode = std::move(sourceMode);
    c.SourceVersion = baseline;
    c.TargetEngine = "openGauss";
    c.TargetMode = "A";
    c.TargetVersion = baseline;
    return c;
  };
  const std::string sameEngine = "openGauss 原生稀疏向量仅支持同库同步";
  const std::string verified =
      "来源和目标需要使用已验证的 openGauss Lite 7.0.0-RC1 A 模式，请重新采集或手工处理稀疏向量";
  EXPECT_TRUE(checkOpenGaussSparsePlan(sparse, config("openGauss", "A")));
  // The engines are compared before the baselines, so a source of another engine gets this message
  // whatever its version.
  EXPECT_EQ(checkOpenGaussSparsePlan(sparse, config("OceanBase", "MySQL")).error().message(),
            sameEngine);
  EXPECT_EQ(checkOpenGaussSparsePlan(sparse, config("openGauss", "PG")).error().message(),
            verified);
  PlanConfig otherTarget = config("openGauss", "A");
  otherTarget.TargetVersion = baseline + " ";
  EXPECT_EQ(checkOpenGaussSparsePlan(sparse, otherTarget).error().message(), verified);
  // The engines that failed above pass here because the plan has no sparse column.
  EXPECT_TRUE(checkOpenGaussSparsePlan(plain, config("OceanBase", "MySQL")));
}

// A sparse vector image: dimension, entry count, reserved word, indices, then float values.
std::string vector(uint32_t dimension, const std::vector<uint32_t>& indices,
                   const std::vector<float>& values, uint32_t reserved = 0) {
  std::string out;
  appendWord(out, dimension);
  appendWord(out, static_cast<uint32_t>(indices.size()));
  appendWord(out, reserved);
  for (uint32_t i : indices) appendWord(out, i);
  // Values are stored by their bit pattern, which lets a case put a NaN into the image.
  for (float v : values) appendWord(out, std::bit_cast<uint32_t>(v));
  return out;
}

TEST(OpenGaussSparse, Vectors) {
  // The indices 0 to 16000 are ascending and below the dimension 20000 used later, so that image
  // breaks no rule but the limit of 16000 entries.
  std::vector<uint32_t> many(16001);
  for (uint32_t i = 0; i < many.size(); ++i) many[i] = i;
  // The highest index for dimension 5 is 4, so 4 passes and 5 fails. Rows that declare 0 accept
  // any valid dimension, which leaves the image's own rules to decide.
  struct C {
    std::string name;
    std::string image;
    uint32_t declared;
    bool ok;
  } cases[] = {
      {"no entries", vector(5, {}, {}), 0, true},
      {"two entries", vector(5, {0, 4}, {1.5f, -2}), 5, true},
      {"other declared dimension", vector(5, {0}, {1}), 4, false},
      {"zero value", vector(5, {0}, {0}), 0, false},
      {"NaN", vector(5, {0}, {std::bit_cast<float>(0x7FC00000u)}), 0, false},
      {"repeated index", vector(5, {1, 1}, {1, 2}), 0, false},
      {"descending index", vector(5, {2, 1}, {1, 2}), 0, false},
      {"index at the dimension", vector(5, {5}, {1}), 0, false},
      {"dimension 0", vector(0, {}, {}), 0, false},
      {"reserved word set", vector(5, {}, {}, 1), 0, false},
      {"more entries than the dimension", vector(1, {0, 1}, {1, 2}), 0, false},
      {"16001 entries", vector(20000, many, std::vector<float>(many.size(), 1)), 0, false},
      {"trailing byte", vector(5, {}, {}) + "x", 0, false},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validSparseVectorBinary(c.image, c.declared), c.ok);
  }

  // The value path adds the prefix and the hexadecimal decoding to the validator: the key is the
  // digits of the image without the prefix, and an input that lacks the prefix is refused.
  const std::string v = vector(3, {1}, {0.5f});
  const valueResult r = valueFor(inputValue("og-sparse:" + platform::text::HexEncode(v)),
                                 classify("pg_catalog.sparsevec(3)", "openGauss"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.key, platform::text::HexEncode(v));
  EXPECT_EQ(r.write, writeValue(openGaussSparseArgument{v}));
  EXPECT_FALSE(valueFor(inputValue(platform::text::HexEncode(v)),
                        classify("pg_catalog.sparsevec(3)", "openGauss"))
                   .ok);
}

TEST(OpenGaussSparse, Arrays) {
  const std::string v = vector(3, {1}, {0.5f});
  // A pair such as {2, 1} is a size and a lower bound. In the last two rows a size of 1 is added
  // to the bound: 2147483646 gives 2147483647, the largest sum accepted, and 2147483647 goes one
  // past it. An empty array is the 12-byte header with flag 0 and nothing after it.
  struct C {
    std::string name;
    std::string image;
    bool ok;
  } cases[] = {
      {"no dimensions", arrayImage(0, 8307, {}, {}), true},
      {"no dimensions with flag 1", arrayImage(1, 8307, {}, {}), false},
      {"no dimensions and more bytes", arrayImage(0, 8307, {}, {}) + std::string(4, '\0'), false},
      {"two vectors", arrayImage(0, 8307, {{2, 1}}, {v, v}), true},
      {"NULL with flag 1", arrayImage(1, 8307, {{2, 1}}, {v, std::nullopt}), true},
      {"NULL with flag 0", arrayImage(0, 8307, {{2, 1}}, {v, std::nullopt}), false},
      {"other element type", arrayImage(0, 700, {{1, 1}}, {v}), false},
      {"element of another dimension", arrayImage(0, 8307, {{1, 1}}, {vector(4, {}, {})}),
       false},
      {"bound sum at the limit", arrayImage(0, 8307, {{1, 0x7FFFFFFE}}, {v}), true},
      {"bound sum beyond it", arrayImage(0, 8307, {{1, 0x7FFFFFFF}}, {v}), false},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validSparseArrayBinary(c.image, 3), c.ok);
  }

  // The key shows the has-null flag as 00; the bound image keeps it.
  const std::string flagged = arrayImage(1, 8307, {{1, 1}}, {v});
  // The flag is set although no element is NULL, which is accepted. Its key equals that of the
  // array with flag 0, so the two compare as the same value.
  const valueResult r =
      valueFor(inputValue("og-sparse:" + platform::text::HexEncode(flagged)),
               classify("pg_catalog.sparsevec(3)[]", "openGauss"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.key, platform::text::HexEncode(arrayImage(0, 8307, {{1, 1}}, {v})));
  EXPECT_EQ(r.write, writeValue(openGaussSparseArgument{flagged}));
}

}  // namespace
}  // namespace vorn::transfer
