#pragma once
// The rule-set API: saving and deleting an owner's type-mapping rule sets, guarded against
// overwriting a change made elsewhere, and the read-only rule tools of the transfer engine
// (coverage inventory, conversion examples, type trial, learning assessment).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "platform/error/error.h"
#include "platform/http/server.h"
#include "platform/json/record.h"
#include "transfer/rule_coverage.h"
#include "transfer/rule_examples.h"
#include "transfer/rule_matching.h"
#include "workbench/store.h"

namespace vorn::workbench {

// The body of POST rules: the rule set's keys, plus the stored version the client edited
// (absent when creating).
struct ruleSaveRequest {
  domain::RuleSet Rule;
  std::optional<domain::RuleSet> PreviousRule;
};

// The body of POST rules/trial. `Rule` is the set as the client shows it; when sent, it must
// still be the stored one.
struct ruleTrialRequest {
  std::string RuleID;
  bool BuiltIn = false;
  std::string SourceType;
  std::optional<domain::RuleSet> Rule;
};

// The transfer engine's entry points the tools call; tests replace them (the product carries
// no coverage evidence, so the inventories come from fixtures there).
struct ruleEngine {
  std::function<platform::Result<std::optional<transfer::RuleCoverage>>(std::string_view ruleSetID)> coverage;
  std::function<platform::Result<std::vector<transfer::RuleExampleGroup>>(const domain::RuleSet& rules)> examples;
  std::function<transfer::RuleTrialResult(std::string_view declaration, const domain::RuleSet& rules)> trial;
  std::function<std::vector<transfer::LearningTypeAssessment>(const transfer::LearningBaselineInput& input)>
      learningBaseline;
};

// The engine's own entry points.
ruleEngine builtInRuleEngine();

// Every "rules" path but the two tools below: GET rules/{id}/examples, GET rules/{id}/coverage,
// DELETE rules/{id} and POST rules; anything else answers 404. `parts` follow "rules".
void serveRules(platform::http::ResponseWriter& w, platform::http::Request& r, repository& store,
                std::string_view owner, const std::vector<std::string>& parts, const ruleEngine& engine);
// GET rules/{id}/examples: the set is a built-in one exactly when the ID begins with "built-in-".
void serveRuleExamples(platform::http::ResponseWriter& w, repository& store, std::string_view owner,
                       std::string_view id, const ruleEngine& engine);
// POST rules/trial: one declaration converted under the stored (or built-in) set.
void serveRuleTrial(platform::http::ResponseWriter& w, platform::http::Request& r, repository& store,
                    std::string_view owner, const ruleEngine& engine);
// POST rules/learning-baseline: uses no workspace state and no owner.
void serveRuleLearningBaseline(platform::http::ResponseWriter& w, platform::http::Request& r,
                               const ruleEngine& engine);

}  // namespace vorn::workbench

template <>
struct vorn::platform::json::Record<vorn::workbench::ruleSaveRequest> {
  using T = vorn::workbench::ruleSaveRequest;
  static constexpr std::string_view name = "ruleSaveRequest";
  static constexpr auto fields =
      std::make_tuple(Embedded(&T::Rule), Field("previousRule", &T::PreviousRule, OmitEmpty));
};

template <>
struct vorn::platform::json::Record<vorn::workbench::ruleTrialRequest> {
  using T = vorn::workbench::ruleTrialRequest;
  static constexpr std::string_view name = "ruleTrialRequest";
  static constexpr auto fields =
      std::make_tuple(Field("ruleId", &T::RuleID), Field("builtIn", &T::BuiltIn),
                      Field("sourceType", &T::SourceType), Field("rule", &T::Rule, OmitEmpty));
};
