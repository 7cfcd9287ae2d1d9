#pragma once
// Built-in PostgreSQL type OIDs the driver decodes, and their names.
#include <string_view>

namespace vorn::database::postgres {

namespace oid {
inline constexpr unsigned Bool = 16, Bytea = 17, Int8 = 20, Int2 = 21, Int4 = 23, Float4 = 700, Float8 = 701,
                          Date = 1082, Time = 1083, Timestamp = 1114, TimestampTZ = 1184, TimeTZ = 1266;
}

// The upper-case pg_type name of a built-in type; empty for any other OID.
std::string_view TypeNameOf(unsigned oid);

}  // namespace vorn::database::postgres
