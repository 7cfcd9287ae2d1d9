#pragma once
// Column conversion between engines: the target type of a source column, from the user's rule
// set, a few fixed KingbaseES conversions or the built-in default mapping, and the refusal of
// every result that would lose values or needs manual work, each with its own message.
//
// Pure functions of their arguments; the column, the settings and the rule set are only read.
#include <expected>
#include <string_view>

#include "domain/records.h"
#include "transfer/plan.h"
#include "transfer/plan_records.h"
#include "transfer/rule_matching.h"
#include "transfer/types.h"

namespace vorn::transfer {

// "NAME", "HASH16" or "INT2VECTOR".
bool sharedPGNativeText(std::string_view name);

// Neither field on OceanBase, equal parts without parameters or suffix, and a shared native text
// name: the value text moves between the two engines unchanged.
bool compatiblePGNativeText(const fieldType& source, const fieldType& target);

// The column with Type replaced by its type on the settings' target engine, every other field
// unchanged; or why it cannot be converted (the caller keeps the input column). A trial, when
// given, records what decided; it may hold fields of a later refusal, so read the error first.
std::expected<domain::Column, columnConversionFailure> convertColumnWithTrial(
    const domain::Column& column, std::string_view table, std::string_view sourceEngine,
    std::string_view sourceMode, const PlanConfig& settings, RuleTrialResult* trial);
std::expected<domain::Column, columnConversionFailure> convertColumn(
    const domain::Column& column, std::string_view table, std::string_view sourceEngine,
    std::string_view sourceMode, const PlanConfig& settings);

}  // namespace vorn::transfer
