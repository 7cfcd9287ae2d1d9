#include "transfer/builtin_mapping.h"

#include <algorithm>
#include <array>

#include "domain/records.h"
#include "transfer/types.h"

namespace vorn::transfer {

namespace {
constexpr std::array<std::string_view, 16> portableTextNames{
    "BOX",      "CIDR",      "INET",      "LSEG",      "PATH",      "POINT",
    "CIRCLE",   "MACADDR",   "POLYGON",   "TSRANGE",   "NUMRANGE",  "TSVECTOR",
    "INT4RANGE", "INT8RANGE", "DATERANGE", "TSTZRANGE",
};
}  // namespace

bool portablePGText(std::string_view name, std::string_view sourceEngine,
                    std::string_view targetEngine) {
  if (name == "TSQUERY")
    return sourceEngine == domain::EngineOpenGauss && targetEngine == domain::EngineKingbaseES;
  return pgIntervalName(name) ||
         std::find(portableTextNames.begin(), portableTextNames.end(), name) !=
             portableTextNames.end();
}

bool pgNullElementCatalogArray(std::string_view name, std::string_view engine) {
  const bool kingbase = engine == domain::EngineKingbaseES;
  const bool opengauss = engine == domain::EngineOpenGauss;
  if (name == R"("TDIGESTDATA")") return opengauss;
  if (name == "PG_CATALOG.VARRAY" || name == "PG_CATALOG.NESTEDTABLE" ||
      name == "PG_CATALOG.ASSOCIATIVE_ARRAY")
    return kingbase;
  if (name == "BYTEAWITHOUTORDERCOL" || name == "BYTEAWITHOUTORDERWITHEQUALCOL")
    return opengauss || kingbase;
  return false;
}

}  // namespace vorn::transfer
