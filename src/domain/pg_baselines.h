#pragma once
// The PostgreSQL-family server builds whose behaviour this system relies on, and the protected
// (client-encrypted) byte types. Shared by the database readers and the transfer engine.
#include <string_view>

namespace vorn::domain {

// The type, trimmed and lower-cased, is pg_catalog.byteawithoutordercol or
// pg_catalog.byteawithoutorderwithequalcol.
bool PGProtectedScalarType(std::string_view type);

// A build whose protected-column storage is understood: openGauss in mode A (any case) on the
// known lite build, or KingbaseES in mysql mode (any case) on exactly V008R030C011.
bool PGProtectedBaseline(std::string_view engine, std::string_view mode, std::string_view version);

// The one openGauss build whose sparse vectors are synchronised: mode exactly "A" and the exact
// version text.
bool OpenGaussSparseBaseline(std::string_view engine, std::string_view mode, std::string_view version);

}  // namespace vorn::domain
