#pragma once
// The type trial: one source declaration converted under a rule set exactly as a structure plan
// would convert a column of it, reporting the target, what decided it, or why it is refused.
// Pure functions; trials may run concurrently.
#include <string>
#include <string_view>

#include "domain/records.h"
#include "transfer/rule_matching.h"

namespace vorn::transfer {

// The trial of a declaration under the set. Never fails: a refusal is Available false with a
// Reason.
RuleTrialResult TrialRuleType(std::string_view declaration, const domain::RuleSet& rules);

// The declaration a trial converts: on OceanBase, a ZEROFILL declaration becomes its
// UNSIGNED ZEROFILL form (as the server reports it); every other one is unchanged.
std::string trialSourceDeclaration(std::string_view declaration, std::string_view engine);

// A conversion message about the trial's column, reworded to speak of "the type" or "the field".
std::string trialFailureReason(std::string_view message, std::string_view declaration);

}  // namespace vorn::transfer
