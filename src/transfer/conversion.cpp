#include "transfer/conversion.h"

#include "domain/records.h"

namespace vorn::transfer {

bool sharedPGNativeText(std::string_view name) {
  return name == "NAME" || name == "HASH16" || name == "INT2VECTOR";
}

bool compatiblePGNativeText(const fieldType& source, const fieldType& target) {
  return source.engine != domain::EngineOceanBase && target.engine != domain::EngineOceanBase &&
         source.parts == target.parts && source.parts.parameters.empty() &&
         source.parts.suffix.empty() && sharedPGNativeText(source.parts.name);
}

}  // namespace vorn::transfer
