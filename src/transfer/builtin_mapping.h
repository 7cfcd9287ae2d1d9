#pragma once
// The built-in mapping of columns without a rule: a fixed decision table from the source
// column's field kind and the two engines to a target declaration, or the answer that no default
// exists, with the reason the conversion then gives. Everything the table does not cover is
// refused rather than guessed. Pure functions.
#include <string>
#include <string_view>

#include "transfer/plan_records.h"
#include "transfer/rule_matching.h"
#include "transfer/types.h"

namespace vorn::transfer {

// A text type of kind "native-text" whose values move between openGauss and KingbaseES
// unchanged: the geometric, network, range and text-search types and the interval types;
// "TSQUERY" only from openGauss to KingbaseES.
bool portablePGText(std::string_view name, std::string_view sourceEngine,
                    std::string_view targetEngine);

// A catalog array whose elements the engine always reads as NULL: "TDIGESTDATA" (quoted) on
// openGauss, the three KingbaseES collection arrays on KingbaseES, BYTEAWITHOUTORDERCOL and
// BYTEAWITHOUTORDERWITHEQUALCOL on both.
bool pgNullElementCatalogArray(std::string_view name, std::string_view engine);

// "JSON", "PG_CATALOG.JSON" or "SYS.JSON".
bool plainJSONTypeName(std::string_view name);

// LINE keeps its declaration from openGauss to KingbaseES.
bool openGaussToKingbaseLine(std::string_view name, std::string_view sourceEngine,
                             std::string_view targetEngine);

// The built-in target declaration; {"", false} when there is no default.
struct defaultTarget {
  std::string type;
  bool available = false;

  bool operator==(const defaultTarget&) const = default;
};

// The built-in target of a source declaration on the settings' target engine and mode. With a
// trial, the unsigned-integer rule writes its Basis there.
defaultTarget defaultMapping(std::string_view sourceType, std::string_view sourceEngine,
                             const PlanConfig& settings, RuleTrialResult* trial = nullptr);

// Why a source field has no default on the target engine; never empty. Two of the reasons
// continue a sentence that starts with the column name and type.
std::string missingDefaultMapping(const fieldType& source, std::string_view targetEngine);

}  // namespace vorn::transfer
