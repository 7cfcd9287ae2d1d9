/*
 * Answers yes or no from fixed tables of type names and server version texts; the three checks
 * keep no state, and an unlisted type, engine or build gets false.
 */
#include "domain/pg_baselines.h"

#include <string>

#include "domain/records.h"
#include "platform/text/unicode.h"

namespace vorn::domain {

namespace {

// Entries must stay lower case and schema-qualified, because the input is folded to lower case
// before an exact comparison.
constexpr std::string_view kProtectedTypes[] = {"pg_catalog.byteawithoutordercol",
                                                "pg_catalog.byteawithoutorderwithequalcol"};
// Ends in a blank: the build text is followed by the compile details.
constexpr std::string_view kOpenGaussProtectedPrefix = "(openGauss-lite 7.0.0-RC1 build 10d38387) ";
constexpr std::string_view kKingbaseProtectedVersion = "KingbaseES V008R030C011";
// Two blanks before "release", as the server prints it.
constexpr std::string_view kOpenGaussSparseVersion =
    "(openGauss-lite 7.0.0-RC1 build 10d38387) compiled at 2025-03-21 18:39:45 commit 0 last mr  release";

}  // namespace

bool PGProtectedScalarType(std::string_view type) {
  const std::string t = platform::text::ToLower(platform::text::TrimSpace(type));
  for (std::string_view p : kProtectedTypes)
    if (t == p) return true;
  return false;
}

bool PGProtectedBaseline(std::string_view engine, std::string_view mode, std::string_view version) {
  // The version is matched untrimmed from its first character, so leading blanks make it fail.
  if (engine == EngineOpenGauss)
    return platform::text::EqualFold(mode, "A") && version.starts_with(kOpenGaussProtectedPrefix);
  if (engine == EngineKingbaseES)
    return platform::text::EqualFold(mode, "mysql") && version == kKingbaseProtectedVersion;
  return false;
}

bool OpenGaussSparseBaseline(std::string_view engine, std::string_view mode, std::string_view version) {
  // Implies PGProtectedBaseline for the same arguments, since this version text begins with
  // kOpenGaussProtectedPrefix; changing either constant alone can break that.
  return engine == EngineOpenGauss && mode == "A" && version == kOpenGaussSparseVersion;
}

}  // namespace vorn::domain
