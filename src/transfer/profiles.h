#pragma once
// Two fixed tables shared by the rule tools and the built-in rule catalogs: the engine profiles
// (engine, server version, compatibility mode and sample column types) from which the built-in
// rule sets are derived and which give the type trial its default modes, and the common type
// families, the canonical type names for which a conversion refusal is worth a rule.
#include <span>
#include <string>
#include <string_view>

namespace vorn::transfer {

struct ruleCatalogProfile {
  std::string_view engine;
  std::string_view version;
  std::string_view mode;
  // Sample types; the 0-based position becomes part of a mapping's ID, so the order is fixed.
  std::span<const std::string_view> samples;
};

// OceanBase, KingbaseES and openGauss, in this order.
std::span<const ruleCatalogProfile> ruleCatalogProfiles();

// The 51 common family names, in their fixed order.
std::span<const std::string_view> commonTypeFamilies();
bool commonTypeFamily(std::string_view name);

// The common family of a source declaration, or "": arrays, types of a catalog schema other
// than pg_catalog, and WITH LOCAL TIME ZONE types have none; WITH TIME ZONE makes TIME TIMETZ
// and TIMESTAMP TIMESTAMPTZ.
std::string commonRuleTypeName(std::string_view sourceType, std::string_view catalogSchema);

}  // namespace vorn::transfer
