#pragma once
// The upper-case type names of type OIDs, PostgreSQL's and openGauss's own.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace drovik::oid {

// Empty for an OID not in the table.
std::string_view TypeName(std::uint32_t oid);
std::size_t TypeNameCount();

}  // namespace drovik::oid
