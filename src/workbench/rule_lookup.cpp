/*
 * Finds a rule set by identifier, either in the built-in catalog or among the owner's stored ones,
 * and lets a request go on only while the copy it brought along still equals the one found.
 */
#include "workbench/rule_lookup.h"

namespace vorn::workbench {
namespace {

constexpr std::string_view ruleChanged = "规则集已变化或不可用，请重新选择后比对。";

}  // namespace

bool sameRuleSet(const domain::RuleSet& a, const domain::RuleSet& b) { return a == b; }

std::pair<domain::RuleSet, bool> lookupRule(repository& store, std::string_view owner, std::string_view id,
                                            bool builtIn) {
  if (!builtIn) return store.rule(owner, id);
  // The loop keeps the returned temporary vector alive until it ends, so the match can be moved
  // out instead of copied.
  for (domain::RuleSet& set : builtInRuleSets())
    if (set.ID == id) return {std::move(set), true};
  return {domain::RuleSet{}, false};
}

platform::Result<std::optional<domain::RuleSet>> currentRule(repository& store, std::string_view owner,
                                                             const std::optional<domain::RuleSet>& requested) {
  if (!requested) return std::optional<domain::RuleSet>{};
  auto [stored, found] = lookupRule(store, owner, requested->ID, requested->BuiltIn);
  if (!found || !sameRuleSet(stored, *requested)) return platform::Fail(std::string(ruleChanged));
  return std::optional<domain::RuleSet>(std::move(stored));
}

}  // namespace vorn::workbench
