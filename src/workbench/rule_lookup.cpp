#include "workbench/rule_lookup.h"

#include <tuple>

namespace vorn::workbench {
namespace {

constexpr std::string_view ruleChanged = "规则集已变化或不可用，请重新选择后比对。";

auto fields(const domain::RuleMapping& m) {
  return std::tie(m.ID, m.SourceType, m.Condition, m.TargetType, m.Parameters, m.FixedParameters, m.Note, m.Table,
                  m.Column);
}

auto fields(const domain::BuiltInTypePolicy& p) { return std::tie(p.SourceType, p.TargetTypes, p.Note); }

template <class T>
bool sameList(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fields(a[i]) != fields(b[i])) return false;
  return true;
}

}  // namespace

bool sameRuleSet(const domain::RuleSet& a, const domain::RuleSet& b) {
  return std::tie(a.ID, a.Name, a.SourceEngine, a.TargetEngine, a.BuiltIn, a.SourceVersion, a.TargetVersion, a.Mode,
                  a.Description) == std::tie(b.ID, b.Name, b.SourceEngine, b.TargetEngine, b.BuiltIn,
                                             b.SourceVersion, b.TargetVersion, b.Mode, b.Description) &&
         sameList(a.Mappings, b.Mappings) && sameList(a.CommonTypePolicies, b.CommonTypePolicies);
}

std::pair<domain::RuleSet, bool> lookupRule(repository& store, std::string_view owner, std::string_view id,
                                            bool builtIn) {
  if (!builtIn) return store.rule(owner, id);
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
