#pragma once
// The rule set a task converts column types by: found again by identifier, and accepted only
// while it is still exactly what the user chose.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/records.h"
#include "platform/error/error.h"
#include "workbench/store.h"

namespace vorn::workbench {

// The built-in rule sets the workspace lists ahead of the user's own.
std::vector<domain::RuleSet> builtInRuleSets();

// The rule set of that identifier: a built-in one when `builtIn` is set, else the owner's saved
// one; and whether it was found.
std::pair<domain::RuleSet, bool> lookupRule(repository& store, std::string_view owner, std::string_view id,
                                            bool builtIn);

// The stored rule set for a requested one: none for none; the stored set when it equals the
// request in every field; else "规则集已变化或不可用，请重新选择后比对。".
platform::Result<std::optional<domain::RuleSet>> currentRule(repository& store, std::string_view owner,
                                                             const std::optional<domain::RuleSet>& requested);

// Field by field, lists element by element in order.
bool sameRuleSet(const domain::RuleSet& a, const domain::RuleSet& b);

}  // namespace vorn::workbench
