#pragma once
// The six built-in type-mapping rule sets, one per ordered pair of engines. They are derived once
// per process from the engine profiles, by converting every sample type with the built-in
// conversion, and completed from the coverage evidence: recommended mappings for the common type
// families the samples leave open, and one policy for every family that stays open.
//
// The build runs under its own once-only guard and never calls BuiltInRuleSets (the coverage
// inventory's guard, which waits on this one, stays separate); every caller gets a deep copy.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/records.h"
#include "transfer/profiles.h"
#include "transfer/rule_coverage.h"

namespace vorn::transfer {

// OceanBase to KingbaseES, OceanBase to openGauss, KingbaseES to OceanBase, KingbaseES to
// openGauss, openGauss to OceanBase, openGauss to KingbaseES. A copy the caller may change.
std::vector<domain::RuleSet> BuiltInRuleSets();

// "built-in-" + source engine + "-" + target engine.
std::string builtInRuleID(std::string_view sourceEngine, std::string_view targetEngine);

// The source and target modes of a set's Mode, split at the arrow and trimmed; both empty
// without an arrow.
std::pair<std::string, std::string> ruleSetModes(std::string_view mode);

// The six sets built from these evidence records (the testable core of BuiltInRuleSets).
std::vector<domain::RuleSet> buildRuleCatalogs(const std::vector<ruleCoverageSourceEvidence>& evidence);

// The entries of one direction: every target record of that engine of every source record of
// that engine, in evidence order, without ID, catalog name or add-mapping.
std::vector<RuleCoverageEntry> coverageDirectionEntries(
    const std::vector<ruleCoverageSourceEvidence>& evidence, std::string_view sourceEngine,
    std::string_view targetEngine);

// The mapping of one sample: "inherit" for a decimal whose precision and scale survive unchanged,
// "fixed" otherwise.
domain::RuleMapping catalogMapping(std::string mappingID, std::string_view sample,
                                   std::string_view converted, const ruleCatalogProfile& source,
                                   std::string_view targetEngine);

// The note of a plain sample mapping, by the sample's field kind.
std::string catalogMappingNote(std::string_view sample, std::string_view converted,
                               const ruleCatalogProfile& source, std::string_view targetEngine);

// A parameterless FLOAT, or any parameterless floating name from OceanBase: too broad to offer,
// since it decides every precision of the type at once.
bool coverageBroadFloat(const domain::RuleMapping& mapping, std::string_view sourceEngine);

// The usable entries (not "catalog-only" or "declaration-rejected") by common family; the map's
// keys are in ascending byte order.
using coverageFamilies = std::map<std::string, std::vector<RuleCoverageEntry>>;
coverageFamilies commonTypesByFamily(const std::vector<RuleCoverageEntry>& entries);
std::vector<std::string> commonTypeNames(const coverageFamilies& families);

// Adds the recommendations for uncovered families with entries, then a policy for every family
// with entries that stays uncovered.
void completeCommonTypeCatalog(domain::RuleSet& rules, const std::vector<RuleCoverageEntry>& entries);

// The target types (name, suffix, dimensions) the family's entries reach under the set, sorted.
std::vector<std::string> commonTypeTargets(const std::vector<RuleCoverageEntry>& entries,
                                           const domain::RuleSet& rules);

std::string commonTypePolicyNote(std::string_view family, const domain::RuleSet& rules,
                                 bool hasTargets);

}  // namespace vorn::transfer
