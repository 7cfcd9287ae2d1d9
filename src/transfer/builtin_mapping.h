#pragma once
// The built-in mapping of columns without a rule. For now only the name tests that type
// compatibility shares with it.
#include <string_view>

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

}  // namespace vorn::transfer
