/*
 * Checks how the rule coverage evidence, a JSON document of source declarations and their results
 * on the other engines, becomes one inventory per conversion direction. Except for the last, the
 * tests build records with the small makers below; load() puts them behind a valid base document,
 * sends the JSON through the loader and hands back the inventories, keyed by rule set ID such as
 * built-in-OceanBase-KingbaseES. They look at refused documents, entry order and IDs, mappings
 * offered for single entries, recommended rules and common types. The last test reads the
 * compiled-in evidence instead, and the version found there decides what it checks.
 */
#include "transfer/rule_coverage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/crypto/hash.h"
#include "platform/json/record.h"
#include "transfer/builtin_rule_sets.h"

namespace vorn::transfer {
namespace {

using ::testing::ElementsAre;
using namespace std::string_view_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

ruleCoverageTargetEvidence verified(std::string engine, std::string type) {
  return {.Engine = std::move(engine), .Status = "verified", .TargetType = std::move(type)};
}
ruleCoverageTargetEvidence pending(std::string engine) {
  return {.Engine = std::move(engine), .Status = "pending", .Reason = "未验证"};
}
// The targets have to name the two other engines, once each: the refusal test below shows that a
// third target or the source engine itself makes the loader reject the whole document. Catalog
// names stay unset, so a test for a catalog type fills them in on the returned record.
ruleCoverageSourceEvidence record(std::string engine, std::string type,
                                  std::vector<ruleCoverageTargetEvidence> targets) {
  return {.SourceEngine = std::move(engine), .SourceType = std::move(type), .SourceStatus = "declared",
          .Targets = std::move(targets)};
}

// One record per source engine, so that every inventory has an entry.
std::vector<ruleCoverageSourceEvidence> baseRecords() {
  return {
      record("OceanBase", "YEAR", {pending("KingbaseES"), pending("openGauss")}),
      record("KingbaseES", "MONEY", {pending("OceanBase"), pending("openGauss")}),
      record("openGauss", "MONEY", {pending("OceanBase"), pending("KingbaseES")}),
  };
}

// Goes through the same JSON layer as real evidence, so the tests exercise decoding as well as
// validation. The version T1 is what EntriesInDocumentOrderWithStableIDs later expects to find in
// the inventory.
std::string document(std::vector<ruleCoverageSourceEvidence> records) {
  ruleCoverageData data{.EvidenceVersion = "T1", .Entries = std::move(records)};
  return platform::json::Marshal(data).value();
}

// The base records come first, so the base entry of an engine has index 0 in its inventories and
// the extra records of that engine follow from index 1. Tests that index Entries directly rely on
// this. A refused document becomes an exception, which fails the calling test with the loader's
// message.
std::map<std::string, RuleCoverage> load(std::vector<ruleCoverageSourceEvidence> extra) {
  auto records = baseRecords();
  records.insert(records.end(), extra.begin(), extra.end());
  auto inventories = loadRuleCoverage(document(records), BuiltInRuleSets());
  if (!inventories) throw std::runtime_error(inventories.error().message());
  return *inventories;
}

// The result points into the given inventory, so the inventory must outlive it. A missing
// declaration throws rather than returning a null, which makes a mistyped row fail with the name
// it looked for.
const RuleCoverageEntry& entryOf(const RuleCoverage& inventory, std::string_view source) {
  auto it = std::find_if(inventory.Entries.begin(), inventory.Entries.end(),
                         [&](const auto& e) { return e.SourceType == source; });
  if (it == inventory.Entries.end()) throw std::runtime_error("no entry " + std::string(source));
  return *it;
}

std::vector<std::string> recommendationIDs(const RuleCoverage& inventory) {
  std::vector<std::string> ids;
  for (const auto& m : inventory.Recommendations) ids.push_back(m.ID);
  return ids;
}

TEST(LoadRuleCoverage, RefusesBrokenDocuments) {
  // A catalog type needs its schema and its name together; here only the schema is set.
  auto withSchemaOnly = record("KingbaseES", "int4", {pending("OceanBase"), pending("openGauss")});
  withSchemaOnly.CatalogSchema = "pg_catalog";
  auto threeTargets = record("OceanBase", "INT", {pending("KingbaseES"), pending("openGauss"), pending("OceanBase")});
  struct row {
    std::string name;
    std::string document;
    std::string error;  // a prefix for the JSON error
  };
  // The base alone loads without error, so the one appended record is the cause of whatever error
  // the row expects.
  auto plus = [](ruleCoverageSourceEvidence extra) {
    auto records = baseRecords();
    records.push_back(std::move(extra));
    return document(records);
  };
  auto records = baseRecords();
  // Drops the openGauss record, the last of the base. The document is then well formed, but both
  // directions that start at openGauss have nothing to show, and the error names the one towards
  // OceanBase.
  records.pop_back();
  // The repeated record clashes with the YEAR record of the base, and the row with its own engine
  // as target is reported under an ID made of OceanBase twice, which is no direction. The blank
  // declaration's message ends in two spaces: the separator and the declaration itself.
  const row rows[] = {
      {"not JSON", "{\"evidenceVersion\": ", "decode rule coverage evidence: "},
      {"empty object", "{}", "rule coverage evidence has no version or inventory"},
      {"no records", R"({"evidenceVersion":"R1","entries":[]})", "rule coverage evidence has no version or inventory"},
      {"schema without name", plus(withSchemaOnly), "incomplete rule coverage evidence for KingbaseES int4"},
      {"three targets", plus(threeTargets), "incomplete rule coverage evidence for OceanBase INT"},
      {"blank declaration", plus(record("OceanBase", " ", {pending("KingbaseES"), pending("openGauss")})),
       "incomplete rule coverage evidence for OceanBase  "},
      {"own engine as target", plus(record("OceanBase", "INT", {pending("OceanBase"), pending("openGauss")})),
       "invalid rule coverage evidence for built-in-OceanBase-OceanBase INT"},
      {"unknown status",
       plus(record("OceanBase", "INT", {{.Engine = "KingbaseES", .Status = "done"}, pending("openGauss")})),
       "invalid rule coverage evidence for built-in-OceanBase-KingbaseES INT"},
      {"repeated record", plus(record("OceanBase", "YEAR", {pending("KingbaseES"), pending("openGauss")})),
       "duplicate rule coverage evidence for built-in-OceanBase-KingbaseES YEAR"},
      {"direction without entries", document(records), "no rule coverage evidence for built-in-openGauss-OceanBase"},
  };
  for (const auto& r : rows) {
    auto got = loadRuleCoverage(r.document, BuiltInRuleSets());
    // Has to stop the test here, since error() may only be read from a result that holds no value.
    ASSERT_FALSE(got) << r.name;
    EXPECT_THAT(got.error().message(), StartsWith(r.error)) << r.name;
    // Only the decoding row ends in a colon and a space, because the JSON library's own text
    // follows there. The other messages are compared whole, so that extra text after the expected
    // one is noticed too.
    if (!r.error.ends_with(": ")) {
      EXPECT_EQ(got.error().message(), r.error) << r.name;
    }
  }
}

// KingbaseES has three records here: MONEY from the base, then int4 and aclitem. Both of its
// directions list them in this order, which the indexes below depend on.
TEST(LoadRuleCoverage, EntriesInDocumentOrderWithStableIDs) {
  auto catalogInt = record("KingbaseES", "int4", {verified("OceanBase", "INT"), verified("openGauss", "INTEGER")});
  catalogInt.CatalogSchema = "pg_catalog";
  catalogInt.CatalogName = "int4";
  // Neither target has a reason of its own, so the one set on the source below is the only text
  // the entry can show.
  auto unavailable = record("KingbaseES", "aclitem", {{.Engine = "OceanBase", .Status = "source-unavailable"},
                                                      {.Engine = "openGauss", .Status = "source-unavailable"}});
  unavailable.SourceStatus = "catalog-only";
  unavailable.SourceReason = "不能作为表字段";
  const auto first = load({catalogInt, unavailable});
  const auto& toOcean = first.at("built-in-KingbaseES-OceanBase");
  EXPECT_EQ(toOcean.EvidenceVersion, "T1");
  EXPECT_EQ(toOcean.SourceEngine, "KingbaseES");
  // Guards the indexing that follows, which would otherwise read past the end if an entry were
  // lost.
  ASSERT_EQ(toOcean.Entries.size(), 3u);
  EXPECT_EQ(toOcean.Entries[0].SourceType, "MONEY");
  EXPECT_EQ(toOcean.Entries[1].SourceType, "int4");
  // A target without reason repeats the source's.
  EXPECT_EQ(toOcean.Entries[2].Reason, "不能作为表字段");

  const RuleCoverageEntry& entry = toOcean.Entries[1];
  // The ID is the first 32 hex digits of a hash over rule set ID, catalog schema, catalog name and
  // declaration, joined by NUL characters. The sv suffix is needed: read as a plain C string, the
  // literal would end at its first NUL and the hash would cover the rule set ID only.
  EXPECT_EQ(entry.ID, platform::crypto::SHA256Hex("built-in-KingbaseES-OceanBase\0pg_catalog\0int4\0int4"sv)
                          .substr(0, 32));
  // Loading the same records again gives the same ID, the other direction gives a different one,
  // and so does a changed catalog name although the declaration stays int4. A change in what is
  // hashed would therefore change the IDs of existing entries.
  EXPECT_EQ(load({catalogInt, unavailable}).at("built-in-KingbaseES-OceanBase").Entries[1].ID, entry.ID);
  EXPECT_NE(first.at("built-in-KingbaseES-openGauss").Entries[1].ID, entry.ID);
  catalogInt.CatalogName = "integer";
  EXPECT_NE(load({catalogInt}).at("built-in-KingbaseES-OceanBase").Entries[1].ID, entry.ID);

  // Empty lists are written as lists.
  const std::string json = platform::json::Marshal(first.at("built-in-openGauss-OceanBase")).value();
  // The only record from openGauss is the pending MONEY of the base, which yields neither a
  // recommendation nor a common type, so both lists are empty in this inventory.
  EXPECT_THAT(json, HasSubstr(R"("recommendations":[],"commonTypes":[])"));
}

// An entry may offer a mapping that the user can add to a rule set. It is either a mapping that
// already has an ID or a new one made for exactly this declaration, and it is absent when the
// measured result is missing or can't be reproduced by a rule.
TEST(LoadRuleCoverage, AddMappingsOnlyForReproducibleVerifiedResults) {
  auto catalogInt = record("KingbaseES", "int4", {verified("OceanBase", "INTEGER"), verified("openGauss", "INTEGER")});
  catalogInt.CatalogSchema = "pg_catalog";
  catalogInt.CatalogName = "int4";
  const auto inventories = load({
      record("OceanBase", "INT", {verified("KingbaseES", "INTEGER"), pending("openGauss")}),
      record("OceanBase", "VARCHAR(20)", {verified("KingbaseES", "VARCHAR(20)"), verified("openGauss", "VARCHAR(20 CHAR)")}),
      record("OceanBase", "DECIMAL(38,8)", {verified("KingbaseES", "NUMERIC(38,8)"), pending("openGauss")}),
      record("OceanBase", "NUMERIC", {verified("KingbaseES", "NUMERIC"), pending("openGauss")}),
      record("OceanBase", "BLOB", {verified("KingbaseES", "TEXT"), pending("openGauss")}),
      record("KingbaseES", "TIME(2)", {verified("OceanBase", "TIME(2)"), pending("openGauss")}),
      catalogInt,
  });
  struct row {
    std::string_view set, source;
    std::string want;  // the add-mapping's ID; "coverage" for a new one; "" for none
  };
  // One declaration can differ by direction: INT is verified towards KingbaseES and gets mapping
  // 3, but is pending towards openGauss and gets none. VARCHAR(20) gets a new mapping in both
  // directions, even where the target is spelled VARCHAR(20 CHAR).
  const row rows[] = {
      {"built-in-OceanBase-KingbaseES", "INT", "built-in-OceanBase-KingbaseES-3"},
      {"built-in-OceanBase-openGauss", "INT", ""},  // pending
      {"built-in-OceanBase-KingbaseES", "VARCHAR(20)", "coverage"},
      {"built-in-OceanBase-openGauss", "VARCHAR(20)", "coverage"},
      {"built-in-OceanBase-KingbaseES", "DECIMAL(38,8)", "built-in-OceanBase-KingbaseES-6"},
      {"built-in-OceanBase-KingbaseES", "NUMERIC", ""},  // no precision to stand for
      {"built-in-OceanBase-KingbaseES", "BLOB", ""},     // measured otherwise than converted
      {"built-in-KingbaseES-OceanBase", "TIME(2)", ""},
      {"built-in-KingbaseES-OceanBase", "int4", ""},  // a catalog type
  };
  for (const auto& r : rows) {
    const auto& entry = entryOf(inventories.at(std::string(r.set)), r.source);
    if (r.want.empty()) {
      EXPECT_FALSE(entry.AddMapping.has_value()) << r.set << " " << r.source;
      continue;
    }
    ASSERT_TRUE(entry.AddMapping.has_value()) << r.set << " " << r.source;
    // A known ID is enough to identify an existing mapping. A new one has no fixed ID to list in
    // the table, so its fields are checked against the entry instead.
    if (r.want != "coverage") {
      EXPECT_EQ(entry.AddMapping->ID, r.want) << r.source;
      continue;
    }
    // Built on the entry's ID, the new mapping's ID is as stable as that one. The parameters are
    // "fixed" because the target is the measured declaration as it stands, length included.
    EXPECT_EQ(entry.AddMapping->ID, "coverage-" + entry.ID);
    EXPECT_EQ(entry.AddMapping->SourceType, r.source);
    EXPECT_EQ(entry.AddMapping->TargetType, entry.TargetType);
    EXPECT_EQ(entry.AddMapping->Parameters, "fixed");
    EXPECT_EQ(entry.AddMapping->Note, "按该源类型声明的实测结果填写。");
  }
}

// A general rule is recommended only when all the entries it matches are verified with the result
// it would give. Rules that carry a length or precision over also need a second shape, since a
// single one can't tell an inherited length from a constant.
TEST(CoverageRecommendations, EveryMatchedEntryMustAgree) {
  const std::string blob = "built-in-OceanBase-KingbaseES-reference-blob";
  const std::string binary = "built-in-OceanBase-KingbaseES-reference-binary";
  const std::string varchar = "built-in-OceanBase-KingbaseES-reference-varchar";
  const std::string decimal = "built-in-OceanBase-KingbaseES-6";
  struct row {
    std::string name;
    std::vector<ruleCoverageSourceEvidence> records;
    std::vector<std::string> want;
  };
  // Leaves openGauss pending, so that only the direction towards KingbaseES can earn a
  // recommendation.
  auto toKingbase = [](std::string source, ruleCoverageTargetEvidence target) {
    return record("OceanBase", std::move(source), {std::move(target), pending("openGauss")});
  };
  // BLOB alone would support its rule, but a pending or differently measured BLOB next to it
  // blocks the rule. BINARY(4) or VARCHAR(10) on its own recommends nothing; together with
  // BINARY(8) or VARCHAR(20) it does.
  const row rows[] = {
      {"one verified, one pending",
       {toKingbase("BLOB", verified("KingbaseES", "BYTEA")), toKingbase("BLOB(1000)", pending("KingbaseES"))},
       {}},
      {"both verified",
       {toKingbase("BLOB", verified("KingbaseES", "BYTEA")),
        toKingbase("BLOB(1000)", verified("KingbaseES", "BYTEA"))},
       {blob}},
      {"measured otherwise",
       {toKingbase("BLOB", verified("KingbaseES", "TEXT")), toKingbase("BLOB(1000)", verified("KingbaseES", "BYTEA"))},
       {}},
      {"one binary shape", {toKingbase("BINARY(4)", verified("KingbaseES", "BYTEA"))}, {}},
      {"two binary shapes",
       {toKingbase("BINARY(4)", verified("KingbaseES", "BYTEA")),
        toKingbase("BINARY(8)", verified("KingbaseES", "BYTEA"))},
       {binary}},
      {"one inherited length", {toKingbase("VARCHAR(10)", verified("KingbaseES", "VARCHAR(10)"))}, {}},
      {"two inherited lengths",
       {toKingbase("VARCHAR(10)", verified("KingbaseES", "VARCHAR(10)")),
        toKingbase("VARCHAR(20)", verified("KingbaseES", "VARCHAR(20)"))},
       {varchar}},
      {"two decimal shapes",
       {toKingbase("DECIMAL(10,2)", verified("KingbaseES", "NUMERIC(10,2)")),
        toKingbase("DECIMAL(20,4)", verified("KingbaseES", "NUMERIC(20,4)"))},
       {decimal}},
  };
  for (const auto& r : rows) {
    const auto inventories = load(r.records);
    const auto& inventory = inventories.at("built-in-OceanBase-KingbaseES");
    std::vector<std::string> got;
    // Keeps the four rules under test and drops whatever else the inventory recommends, so a row
    // states its expectation without listing unrelated rules.
    for (const auto& id : recommendationIDs(inventory))
      if (id == blob || id == binary || id == varchar || id == decimal) got.push_back(id);
    EXPECT_EQ(got, r.want) << r.name;
    for (const auto& m : inventory.Recommendations) {
      // Runs in the last row only, the one that recommends the decimal rule. The same mapping is
      // offered for DECIMAL(38,8) in the test above, while NUMERIC without precision gets none
      // there; the condition states that limit for the general rule.
      if (m.ID != decimal) continue;
      // As a general rule the inherited decimal is limited to declared precisions.
      EXPECT_EQ(m.Condition, "精度>=1");
      EXPECT_TRUE(m.Note.ends_with("。 适用于显式声明精度的源类型。")) << m.Note;
    }
  }
}

TEST(LoadRuleCoverage, CommonTypesOfTheEntries) {
  // Differs from the other records by its source status alone, so its absence from the expected
  // list shows that the status is what leaves it out.
  auto catalogOnly = record("OceanBase", "SERIAL", {pending("KingbaseES"), pending("openGauss")});
  catalogOnly.SourceStatus = "catalog-only";
  const auto inventories = load({
      record("OceanBase", "VARCHAR(20)", {pending("KingbaseES"), pending("openGauss")}),
      record("OceanBase", "BIGINT UNSIGNED", {pending("KingbaseES"), pending("openGauss")}),
      record("OceanBase", "INT[]", {pending("KingbaseES"), pending("openGauss")}),
      catalogOnly,
  });
  // From YEAR, VARCHAR(20), BIGINT UNSIGNED, INT[] and SERIAL three names remain: length and sign
  // are stripped, the array and the catalog-only type are left out. The names are sorted, as YEAR
  // comes first in the document but last here.
  EXPECT_THAT(inventories.at("built-in-OceanBase-KingbaseES").CommonTypes, ElementsAre("BIGINT", "VARCHAR", "YEAR"));
  EXPECT_THAT(inventories.at("built-in-KingbaseES-OceanBase").CommonTypes, IsEmpty());
}

// Holds for both kinds of build, with evidence and without. The decoding result is ignored on
// purpose, because the version left in data is enough to choose the branch.
TEST(BuiltInRuleCoverage, TheCompiledInEvidence) {
  ruleCoverageData data;
  (void)decodeRuleCoverageEvidence(ruleCoverageEvidenceDocument(), data);
  if (data.EvidenceVersion != "R16") {
    // The product carries no evidence: the sets hold their samples only and the inventory
    // answers the decoding error, the same on every call.
    for (int call = 0; call < 2; ++call) {
      auto got = BuiltInRuleCoverage("built-in-OceanBase-KingbaseES");
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "rule coverage evidence has no version or inventory");
    }
    for (const auto& set : BuiltInRuleSets()) {
      EXPECT_THAT(set.CommonTypePolicies, IsEmpty()) << set.ID;
      for (const auto& m : set.Mappings) EXPECT_THAT(m.ID, Not(HasSubstr("reference"))) << m.ID;
    }
    return;
  }
  struct row {
    std::string_view id;
    size_t entries, verified, pending, unavailable;
  };
  // In each row verified, pending and unavailable add up to the entries, for example 63 + 285 + 29
  // = 377, so no entry has another status. Two directions with the same source engine share their
  // total and their unavailable count, since both come from the same records.
  const row rows[] = {
      {"built-in-OceanBase-KingbaseES", 108, 63, 45, 0},  {"built-in-OceanBase-openGauss", 108, 56, 52, 0},
      {"built-in-KingbaseES-OceanBase", 377, 63, 285, 29}, {"built-in-KingbaseES-openGauss", 377, 203, 145, 29},
      {"built-in-openGauss-OceanBase", 302, 45, 223, 34},  {"built-in-openGauss-KingbaseES", 302, 196, 72, 34},
  };
  for (const auto& r : rows) {
    auto got = BuiltInRuleCoverage(r.id);
    // Two levels are checked: the call succeeded, and it found an inventory for this ID.
    ASSERT_TRUE(got && got->has_value()) << r.id;
    const auto& entries = (*got)->Entries;
    auto count = [&](std::string_view status) {
      return static_cast<size_t>(
          std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.Status == status; }));
    };
    EXPECT_EQ(entries.size(), r.entries) << r.id;
    EXPECT_EQ(count("verified"), r.verified) << r.id;
    EXPECT_EQ(count("pending"), r.pending) << r.id;
    EXPECT_EQ(count("source-unavailable"), r.unavailable) << r.id;
  }
  // An ID that is no built-in set is not an error. The call succeeds and holds no inventory, which
  // callers must tell apart from a failure.
  auto unknown = BuiltInRuleCoverage("mine");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
  // The caller gets a copy of its own: clearing its entries leaves the next call's answer at 108.
  auto changed = BuiltInRuleCoverage("built-in-OceanBase-KingbaseES");
  (*changed)->Entries.clear();
  EXPECT_EQ((*BuiltInRuleCoverage("built-in-OceanBase-KingbaseES"))->Entries.size(), 108u);
}

}  // namespace
}  // namespace vorn::transfer
