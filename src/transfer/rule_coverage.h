#pragma once
// The coverage inventory of every built-in rule set: which source declarations were measured
// against the target engine, with what outcome, and where a measured result can be written as
// a rule, the ready mapping a user may add to an own set. The inventories come from an evidence
// document compiled into the program; the recommended general mappings validated here also
// complete the built-in sets themselves.
//
// The inventories are computed once per process under their own once-only guard; afterwards
// they are only read, and every caller receives a deep copy.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "platform/error/error.h"
#include "platform/json/record.h"

namespace vorn::transfer {

// One measured result of a source declaration on one target engine.
struct ruleCoverageTargetEvidence {
  std::string Engine{};
  std::string Status{};      // "verified", "pending", "conditional" or "source-unavailable"
  std::string TargetType{};  // the measured target declaration
  std::string Reason{};
};

// One source declaration of one source engine and its results on the other engines.
struct ruleCoverageSourceEvidence {
  std::string SourceEngine{};
  std::string SourceType{};
  // "declared", "catalog-only", "declaration-rejected" or "fixture-rejected".
  std::string SourceStatus{};
  // The catalog type the record was derived from; the two are present together or not at all.
  std::optional<std::string> CatalogSchema{};
  std::optional<std::string> CatalogName{};
  std::string SourceReason{};
  std::vector<ruleCoverageTargetEvidence> Targets{};
};

// The evidence document.
struct ruleCoverageData {
  std::string EvidenceVersion{};
  std::vector<ruleCoverageSourceEvidence> Entries{};
};

// One source declaration of an inventory with its result on the set's target engine.
struct RuleCoverageEntry {
  std::string ID{};  // 32 hex digits, stable across runs
  std::string SourceType{};
  std::string SourceStatus{};
  std::string CatalogSchema{};
  std::string CatalogName{};
  std::string Status{};
  std::string TargetType{};
  std::string Reason{};
  std::optional<domain::RuleMapping> AddMapping{};  // reproduces a verified result
};

// The inventory of one built-in rule set.
struct RuleCoverage {
  std::string EvidenceVersion{};
  std::string SourceEngine{};
  std::string TargetEngine{};
  std::vector<RuleCoverageEntry> Entries{};
  std::vector<domain::RuleMapping> Recommendations{};
  std::vector<std::string> CommonTypes{};  // families among the entries, in byte order
};

// The document compiled into the program ("{}" when the product carries no evidence).
std::string_view ruleCoverageEvidenceDocument();

// Reads an evidence document into `out`. A JSON error leaves `out` empty; a document without
// version or records is refused too, with what it holds left in `out`.
platform::Status decodeRuleCoverageEvidence(std::string_view document, ruleCoverageData& out);

// The inventories of the given built-in sets from an evidence document, keyed by set ID; the
// first fault of the document is the error.
platform::Result<std::map<std::string, RuleCoverage>> loadRuleCoverage(
    std::string_view document, const std::vector<domain::RuleSet>& sets);

// The mapping that reproduces a verified entry under the built-in set, when one does.
std::optional<domain::RuleMapping> coverageAddMapping(const RuleCoverageEntry& entry,
                                                      const domain::RuleSet& builtIn);

// The general mappings (the set's own, then the reference candidates) that the direction's
// entries validate, in candidate order.
std::vector<domain::RuleMapping> coverageRecommendations(
    const std::vector<RuleCoverageEntry>& entries, const domain::RuleSet& rules);

// The inventory of the built-in set with this ID, computed on the first call from the compiled-in
// document; nullopt for an ID that names no built-in set. A failed computation fails every call.
platform::Result<std::optional<RuleCoverage>> BuiltInRuleCoverage(std::string_view ruleSetID);

}  // namespace vorn::transfer

template <>
struct vorn::platform::json::Record<vorn::transfer::ruleCoverageTargetEvidence> {
  using T = vorn::transfer::ruleCoverageTargetEvidence;
  static constexpr std::string_view name = "ruleCoverageTargetEvidence";
  static constexpr auto fields =
      std::make_tuple(Field("engine", &T::Engine), Field("status", &T::Status),
                      Field("targetType", &T::TargetType, OmitEmpty),
                      Field("reason", &T::Reason, OmitEmpty));
};

template <>
struct vorn::platform::json::Record<vorn::transfer::ruleCoverageSourceEvidence> {
  using T = vorn::transfer::ruleCoverageSourceEvidence;
  static constexpr std::string_view name = "ruleCoverageSourceEvidence";
  static constexpr auto fields = std::make_tuple(
      Field("sourceEngine", &T::SourceEngine), Field("sourceType", &T::SourceType),
      Field("sourceStatus", &T::SourceStatus), Field("catalogSchema", &T::CatalogSchema, OmitEmpty),
      Field("catalogName", &T::CatalogName, OmitEmpty),
      Field("sourceReason", &T::SourceReason, OmitEmpty), Field("targets", &T::Targets));
};

template <>
struct vorn::platform::json::Record<vorn::transfer::ruleCoverageData> {
  using T = vorn::transfer::ruleCoverageData;
  static constexpr std::string_view name = "ruleCoverageData";
  static constexpr auto fields = std::make_tuple(Field("evidenceVersion", &T::EvidenceVersion),
                                                 Field("entries", &T::Entries));
};

template <>
struct vorn::platform::json::Record<vorn::transfer::RuleCoverageEntry> {
  using T = vorn::transfer::RuleCoverageEntry;
  static constexpr std::string_view name = "RuleCoverageEntry";
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::ID), Field("sourceType", &T::SourceType),
      Field("sourceStatus", &T::SourceStatus, OmitEmpty),
      Field("catalogSchema", &T::CatalogSchema, OmitEmpty),
      Field("catalogName", &T::CatalogName, OmitEmpty), Field("status", &T::Status),
      Field("targetType", &T::TargetType, OmitEmpty), Field("reason", &T::Reason, OmitEmpty),
      Field("addMapping", &T::AddMapping, OmitEmpty));
};

template <>
struct vorn::platform::json::Record<vorn::transfer::RuleCoverage> {
  using T = vorn::transfer::RuleCoverage;
  static constexpr std::string_view name = "RuleCoverage";
  static constexpr auto fields = std::make_tuple(
      Field("evidenceVersion", &T::EvidenceVersion), Field("sourceEngine", &T::SourceEngine),
      Field("targetEngine", &T::TargetEngine), Field("entries", &T::Entries),
      Field("recommendations", &T::Recommendations), Field("commonTypes", &T::CommonTypes));
};
