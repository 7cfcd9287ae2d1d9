#pragma once
// The columns of a table read back, by name, for both structure tests.
#include <map>
#include <string>

#include "domain/records.h"

namespace vorn::database {

inline std::map<std::string, domain::Column> byName(const domain::DbTable& t) {
  std::map<std::string, domain::Column> out;
  for (const auto& c : t.Columns) out[c.Name] = c;
  return out;
}

}  // namespace vorn::database
