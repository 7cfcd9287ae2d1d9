/*
 * Turns the evidence document into one inventory per built-in rule set and derives rule mappings
 * from the measured results. BuiltInRuleCoverage triggers loadRuleCoverage once, which decodes the
 * document, spreads each source declaration over its target engines and then, with the entries of
 * all sets in place, works out the recommendations. A mapping is offered only after a replay: a
 * copy of the set holding just that mapping must convert the declaration to the same target as the
 * full set. The recommendation step reads a set's whole entry list, so it cannot move into the
 * loop that fills it.
 */
#include "transfer/rule_coverage.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "platform/crypto/hash.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "transfer/builtin_rule_sets.h"
#include "transfer/embedded.h"
#include "transfer/helpers.h"
#include "transfer/profiles.h"
#include "transfer/rule_matching.h"
#include "transfer/type_trial.h"
#include "transfer/types.h"

namespace vorn::transfer {

namespace text = platform::text;
using platform::Error;
using platform::Fail;

namespace {

constexpr std::string_view kEvidenceFile = "rule_coverage_evidence.json";
constexpr std::string_view kValidationColumn = "验证字段";
constexpr std::string_view kAddMappingNote = "按该源类型声明的实测结果填写。";
constexpr std::string_view kReferenceNote = "按原始字节保存，保留二进制值中的零字节。容量由目标类型决定。";

struct coveragePatterns {
  // The bare type names a rule may name: one word, optionally schema-qualified by the two
  // catalog schemas, or one of the fixed multi-word names.
  RE2 typeName{
      R"(^(?:(?:PG_CATALOG|SYS)\.)?[A-Z][A-Z0-9_]*$|^(?:(?:NATIONAL )?CHARACTER VARYING|BIT VARYING|DOUBLE PRECISION|LONG RAW)$)"};
  // Accepts "10" or "10,2"; a space, a word such as "MAX" or a number of ten digits does not
  // match.
  RE2 parameters{R"(^\d{1,9}(?:,\d{1,9})?$)"};
};

// The expressions are compiled on first use and shared from then on. Initialisation of a local
// static is thread-safe, and matching does not change an RE2 object.
const coveragePatterns& patterns() {
  static const coveragePatterns p;
  return p;
}

re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

bool plainTypeName(std::string_view name) {
  return RE2::FullMatch(piece(name), patterns().typeName);
}
bool plainParameters(std::string_view parameters) {
  return parameters.empty() || RE2::FullMatch(piece(parameters), patterns().parameters);
}

bool validRuleCoverageStatus(std::string_view status) {
  return status == "verified" || status == "pending" || status == "conditional" ||
         status == "source-unavailable";
}

// Entries with these two statuses are skipped when a recommendation is validated, so they neither
// support nor block it. Any other status counts, including "fixture-rejected".
bool usableSource(std::string_view sourceStatus) {
  return sourceStatus != "catalog-only" && sourceStatus != "declaration-rejected";
}

// The settings a set's targets are compared under: its target engine, the mode after the arrow
// and its target version.
PlanConfig coverageTargetSettings(const domain::RuleSet& rules) {
  PlanConfig settings;
  settings.TargetEngine = rules.TargetEngine;
  settings.TargetMode = ruleSetModes(rules.Mode).second;
  settings.TargetVersion = rules.TargetVersion;
  return settings;
}

// Compares the parsed parts under the target settings, not the raw text, so the two declarations
// need not be spelled alike.
bool sameTarget(std::string_view a, std::string_view b, const PlanConfig& settings) {
  return targetTypeParts(a, settings) == targetTypeParts(b, settings);
}

// A copy of the set that is not built-in and holds only this mapping.
domain::RuleSet singleMappingSet(const domain::RuleSet& rules, const domain::RuleMapping& mapping) {
  domain::RuleSet trial = rules;
  trial.BuiltIn = false;
  trial.Mappings = {mapping};
  // The mapping has to be the only rule left in the trial set, so the set's common type policies
  // go too.
  trial.CommonTypePolicies.clear();
  return trial;
}

// The zero bytes keep the parts apart: without them "ab" + "c" and "a" + "bc" would hash alike.
// Half of the 64 hex digits are kept. Changing the order of the parts or the separator changes
// every ID.
std::string entryID(std::string_view setID, std::string_view schema, std::string_view name,
                    std::string_view source) {
  std::string key;
  key.append(setID).push_back('\0');
  key.append(schema).push_back('\0');
  key.append(name).push_back('\0');
  key.append(source);
  return platform::crypto::SHA256Hex(key).substr(0, 32);
}

domain::RuleMapping referenceCandidate(const domain::RuleSet& rules, std::string_view source) {
  domain::RuleMapping mapping;
  mapping.ID = rules.ID + "-reference-" + text::ASCIILower(source);
  mapping.SourceType = std::string(source);
  mapping.TargetType = rules.TargetEngine == domain::EngineOceanBase ? "LONGBLOB" : "BYTEA";
  mapping.Parameters = "fixed";
  mapping.Note = std::string(kReferenceNote);
  return mapping;
}

// The set's own mappings come first, and coverageRecommendations keeps the first candidate that
// validates for a type name. The reference candidates therefore only fill names that no mapping of
// the set has won.
std::vector<domain::RuleMapping> recommendationCandidates(const domain::RuleSet& rules) {
  std::vector<domain::RuleMapping> candidates = rules.Mappings;
  const bool fromOcean = rules.SourceEngine == domain::EngineOceanBase;
  static constexpr std::string_view oceanBinaries[] = {"BINARY", "VARBINARY", "TINYBLOB",
                                                       "BLOB",   "MEDIUMBLOB", "LONGBLOB"};
  static constexpr std::string_view pgBinaries[] = {"BLOB", "BYTEA"};
  if (fromOcean) {
    for (std::string_view source : oceanBinaries) candidates.push_back(referenceCandidate(rules, source));
  } else {
    for (std::string_view source : pgBinaries) candidates.push_back(referenceCandidate(rules, source));
  }
  if (fromOcean && rules.TargetEngine == domain::EngineKingbaseES) {
    domain::RuleMapping varchar;
    varchar.ID = rules.ID + "-reference-varchar";
    varchar.SourceType = "VARCHAR";
    varchar.Condition = "长度>=0";
    varchar.TargetType = "VARCHAR";
    varchar.Parameters = "inherit";
    varchar.Note = "在 OceanBase MySQL 到 KingbaseES MySQL 基线下按字符继承声明长度。";
    candidates.push_back(std::move(varchar));
  }
  return candidates;
}

// The declaration converts under the set (to the expected target, when given), and the trial set
// reproduces that target through a mapping of its own.
bool coverageRecommendationAgrees(std::string_view declaration, std::string_view expected,
                                  const domain::RuleSet& rules, const domain::RuleSet& trialSet,
                                  const PlanConfig& settings) {
  const RuleTrialResult base = TrialRuleType(declaration, rules);
  if (!base.Available) return false;
  // A probe has no measured target and passes an empty string, which leaves only the comparison
  // between the two sets.
  if (!expected.empty() && !sameTarget(expected, base.TargetType, settings)) return false;
  const RuleTrialResult trial = TrialRuleType(declaration, trialSet);
  // A trial can be available without a mapping. Such a result would agree with the set while
  // proving nothing about the candidate, so a mapping is required.
  return trial.Available && trial.Mapping.has_value() &&
         sameTarget(trial.TargetType, base.TargetType, settings);
}

// Tells declared shapes apart for counting: VARCHAR(10) and VARCHAR(20) give two keys, while the
// same declaration met twice gives one.
std::string shapeKey(const typeParts& parts) {
  std::string key = parts.name;
  for (std::string_view piece : {std::string_view(parts.parameters), std::string_view(parts.suffix),
                                 std::string_view(parts.lengthUnit)}) {
    key.push_back('\0');
    key.append(piece);
  }
  key.push_back('\0');
  key.append(std::to_string(parts.dimensions));
  return key;
}

// Tests a candidate against the set's whole inventory. One entry that it would decide but that is
// unverified, or that converts differently, rejects it; entries it does not reach are ignored.
bool validatesCoverageRecommendation(const std::vector<RuleCoverageEntry>& entries,
                                     std::string_view canonical, const domain::RuleMapping& mapping,
                                     const domain::RuleSet& rules, const PlanConfig& settings) {
  const domain::RuleSet trialSet = singleMappingSet(rules, mapping);
  std::unordered_set<std::string> shapes;
  for (const auto& entry : entries) {
    if (!usableSource(entry.SourceStatus)) continue;
    auto match = matchedRuleMapping(entry.SourceType, "", kValidationColumn, &trialSet);
    if (!match) return false;
    if (match->mapping == nullptr || match->level != matchLevel::General) continue;
    // Every entry the mapping would decide must have been measured to the same target.
    if (entry.Status != "verified" ||
        !coverageRecommendationAgrees(entry.SourceType, entry.TargetType, rules, trialSet, settings))
      return false;
    shapes.insert(shapeKey(mappingParts(entry.SourceType)));
  }
  // An inherited or a binary length is only shown by more than one declared shape.
  const size_t needed =
      mapping.Parameters == "inherit" || canonical == "BINARY" || canonical == "VARBINARY" ? 2 : 1;
  // At least one shape is always needed, so a candidate that no usable entry reaches is refused
  // instead of passing unchallenged.
  if (shapes.size() < needed) return false;
  // For four type names one more declaration is tried, which need not occur in the evidence, for
  // example VARCHAR(256). It has to convert the same way under the full set and under the
  // candidate alone.
  std::string probe;
  if (canonical == "BINARY") {
    probe = "BINARY(255)";
  } else if (canonical == "TINYINT") {
    probe = "TINYINT(1)";
  } else if (canonical == "VARCHAR" || canonical == "VARBINARY") {
    probe = std::string(canonical) + "(256)";
  }
  return probe.empty() || coverageRecommendationAgrees(probe, "", rules, trialSet, settings);
}

}  // namespace

std::string_view ruleCoverageEvidenceDocument() {
  // The "{}" fallback has no version or entries, so decodeRuleCoverageEvidence refuses it and
  // loading ends in an error, not in empty inventories.
  return embeddedFile(kEvidenceFile).value_or("{}");
}

platform::Status decodeRuleCoverageEvidence(std::string_view document, ruleCoverageData& out) {
  out = {};
  if (auto status = platform::json::Unmarshal(document, out); !status) {
    // Decoding may have filled part of the record before it failed, so the record is cleared
    // again.
    out = {};
    return Fail(Error::Wrap("decode rule coverage evidence: " + status.error().message(), status.error()));
  }
  if (out.EvidenceVersion.empty() || out.Entries.empty())
    return Fail("rule coverage evidence has no version or inventory");
  return {};
}

// Works in three steps: rule out declarations a simple mapping cannot name, pick or build a
// candidate, then replay it alone. Each doubt ends in nullopt, which leaves the entry in the
// inventory without a ready mapping.
std::optional<domain::RuleMapping> coverageAddMapping(const RuleCoverageEntry& entry,
                                                      const domain::RuleSet& builtIn) {
  if (entry.Status != "verified" || !entry.CatalogSchema.empty()) return std::nullopt;
  const typeParts source = parseType(entry.SourceType);
  // The dot test is needed because plainTypeName lets the two catalog schemas through. Array
  // declarations are left out as well.
  if (!plainTypeName(source.name) || source.name.find('.') != std::string::npos ||
      source.dimensions > 0)
    return std::nullopt;
  const std::string canonical = canonicalTypeName(source.name);
  // A bare NUMERIC has no precision a measured target could stand for.
  if (canonical == "NUMERIC" && source.parameters.empty()) return std::nullopt;
  // From KingbaseES, TIME and TIMESTAMP get no mapping when the zone is unstated or excluded;
  // other suffixes go on to the checks below.
  if (builtIn.SourceEngine == domain::EngineKingbaseES && (canonical == "TIME" || canonical == "TIMESTAMP") &&
      (source.suffix.empty() || source.suffix == "WITHOUT TIME ZONE"))
    return std::nullopt;

  const RuleTrialResult trial = TrialRuleType(entry.SourceType, builtIn);
  if (!trial.Available) return std::nullopt;
  const PlanConfig settings = coverageTargetSettings(builtIn);
  // The set's present conversion has to equal the measured target. After a change to the set's
  // rules, an entry that no longer agrees loses its mapping here.
  if (!sameTarget(trial.TargetType, entry.TargetType, settings)) return std::nullopt;

  domain::RuleMapping candidate;
  // The set's own mapping is reused when it decided the trial. Without one, or when it is a broad
  // float mapping, a fixed mapping for exactly this declaration is built: a source such as
  // DECIMAL(10,2) is tied to the one target the trial gave.
  if (trial.Mapping && !coverageBroadFloat(*trial.Mapping, builtIn.SourceEngine)) {
    candidate = *trial.Mapping;
  } else {
    if (!plainParameters(source.parameters) || !source.suffix.empty()) return std::nullopt;
    candidate.ID = "coverage-" + entry.ID;
    candidate.SourceType = formatTypeParts(source);
    candidate.TargetType = trial.TargetType;
    candidate.Parameters = "fixed";
    candidate.Note = std::string(kAddMappingNote);
  }

  const typeParts target = parseType(candidate.TargetType);
  // Parameters are only checked for a plain, non-array target name; other targets are left to the
  // replay.
  if (plainTypeName(target.name) && target.dimensions == 0 && !plainParameters(target.parameters))
    return std::nullopt;
  // Comparing the ID as well as the target makes sure that this candidate decided the replay.
  const RuleTrialResult replay = TrialRuleType(entry.SourceType, singleMappingSet(builtIn, candidate));
  if (!replay.Available || !replay.Mapping || replay.Mapping->ID != candidate.ID ||
      !sameTarget(replay.TargetType, trial.TargetType, settings))
    return std::nullopt;
  return candidate;
}

std::vector<domain::RuleMapping> coverageRecommendations(const std::vector<RuleCoverageEntry>& entries,
                                                         const domain::RuleSet& rules) {
  const PlanConfig settings = coverageTargetSettings(rules);
  std::vector<domain::RuleMapping> accepted;
  std::set<std::string> acceptedNames;
  // The candidates are a copy of the set's mappings, so changing one below or moving it out leaves
  // the set as it was.
  for (auto& candidate : recommendationCandidates(rules)) {
    const typeParts source = parseType(candidate.SourceType);
    // A general mapping has to name a bare type: no parameters, suffix, array or schema, and no
    // limit to a table or column.
    if (!source.parameters.empty() || !source.suffix.empty() || source.dimensions > 0 ||
        !plainTypeName(source.name) || source.name.find('.') != std::string::npos ||
        !candidate.Table.empty() || !candidate.Column.empty() ||
        coverageBroadFloat(candidate, rules.SourceEngine))
      continue;
    const std::string canonical = canonicalTypeName(source.name);
    // Names are compared in canonical form, so aliases of one type yield one recommendation. Only
    // accepted names are recorded, so after a rejected candidate a later one for the same type
    // still gets its turn.
    if (acceptedNames.contains(canonical)) continue;
    // As a general rule an inherited decimal must not claim the undeclared precision.
    if (canonical == "NUMERIC" && candidate.Parameters == "inherit" && candidate.Condition.empty()) {
      // The condition, precision of at least 1, is set before validation, so the evidence is
      // tested against the narrowed mapping that is returned.
      candidate.Condition = "精度>=1";
      candidate.Note = std::string(text::TrimSpace(candidate.Note + " 适用于显式声明精度的源类型。"));
    }
    if (!validatesCoverageRecommendation(entries, canonical, candidate, rules, settings)) continue;
    acceptedNames.insert(canonical);
    accepted.push_back(std::move(candidate));
  }
  return accepted;
}

platform::Result<std::map<std::string, RuleCoverage>> loadRuleCoverage(
    std::string_view document, const std::vector<domain::RuleSet>& sets) {
  ruleCoverageData data;
  if (auto status = decodeRuleCoverageEvidence(document, data); !status) return Fail(status.error());

  std::map<std::string, RuleCoverage> inventories;
  std::map<std::string, const domain::RuleSet*> setsByID;
  for (const auto& set : sets) {
    // Each set gets its inventory up front, so that one without any evidence is still noticed in
    // the last loop.
    RuleCoverage& inventory = inventories[set.ID];
    inventory.EvidenceVersion = data.EvidenceVersion;
    inventory.SourceEngine = set.SourceEngine;
    inventory.TargetEngine = set.TargetEngine;
    // These pointers lead into the caller's vector and are used only during this call.
    setsByID[set.ID] = &set;
  }

  // Each source needs a result for every profile but its own: with four profiles, exactly three
  // targets.
  const size_t targetCount = ruleCatalogProfiles().size() - 1;
  std::unordered_set<std::string> keys;
  for (const auto& source : data.Entries) {
    if (text::TrimSpace(source.SourceType).empty() ||
        source.CatalogSchema.has_value() != source.CatalogName.has_value() ||
        source.Targets.size() != targetCount)
      return Fail(text::Sprintf("incomplete rule coverage evidence for %s %s", source.SourceEngine,
                                source.SourceType));
    // An absent catalog name becomes an empty string, which is how coverageAddMapping recognises a
    // declaration without a catalog schema.
    const std::string schema = source.CatalogSchema.value_or("");
    const std::string name = source.CatalogName.value_or("");
    for (const auto& target : source.Targets) {
      const std::string setID = builtInRuleID(source.SourceEngine, target.Engine);
      auto set = setsByID.find(setID);
      if (set == setsByID.end() || !validRuleCoverageStatus(target.Status))
        return Fail(text::Sprintf("invalid rule coverage evidence for %s %s", setID, source.SourceType));
      // Uses the same parts in the same order as entryID, so refusing a repeated key here also
      // keeps two entries from hashing the same input.
      std::string key = setID;
      for (std::string_view part : {std::string_view(schema), std::string_view(name),
                                    std::string_view(source.SourceType)}) {
        key.push_back('\0');
        key.append(part);
      }
      if (!keys.insert(std::move(key)).second)
        return Fail(text::Sprintf("duplicate rule coverage evidence for %s %s", setID, source.SourceType));

      RuleCoverageEntry entry;
      entry.ID = entryID(setID, schema, name, source.SourceType);
      entry.SourceType = source.SourceType;
      entry.SourceStatus = source.SourceStatus;
      entry.CatalogSchema = schema;
      entry.CatalogName = name;
      entry.Status = target.Status;
      entry.TargetType = target.TargetType;
      // The target's own reason takes precedence; the source's reason is only the fallback.
      entry.Reason = target.Reason.empty() ? source.SourceReason : target.Reason;
      // Has to follow the assignments above, since it reads the entry's ID, status, source, schema
      // and target.
      entry.AddMapping = coverageAddMapping(entry, *set->second);
      inventories[setID].Entries.push_back(std::move(entry));
    }
  }

  for (const auto& set : sets) {
    RuleCoverage& inventory = inventories[set.ID];
    if (inventory.Entries.empty()) return Fail(text::Sprintf("no rule coverage evidence for %s", set.ID));
    inventory.Recommendations = coverageRecommendations(inventory.Entries, set);
    inventory.CommonTypes = commonTypeNames(commonTypesByFamily(inventory.Entries));
  }
  return inventories;
}

// BuiltInRuleSets runs inside the initialiser of the static below, so nothing it calls may come
// back to this function: re-entering a static's initialisation is undefined behaviour.
platform::Result<std::optional<RuleCoverage>> BuiltInRuleCoverage(std::string_view ruleSetID) {
  // Computed once; its own guard waits on the sets' guard, never the other way round.
  static const platform::Result<std::map<std::string, RuleCoverage>> inventories =
      loadRuleCoverage(ruleCoverageEvidenceDocument(), BuiltInRuleSets());
  if (!inventories) return Fail(inventories.error());
  auto found = inventories->find(std::string(ruleSetID));
  if (found == inventories->end()) return std::optional<RuleCoverage>();
  return std::optional<RuleCoverage>(found->second);
}

}  // namespace vorn::transfer
