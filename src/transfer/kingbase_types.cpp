#include "transfer/kingbase_types.h"

#include "domain/records.h"
#include "platform/text/unicode.h"

namespace vorn::transfer {

bool kingbaseBinaryField(const fieldType& field) {
  return field.engine == domain::EngineKingbaseES && !kingbaseBinaryName(field.parts.name).empty();
}

bool kingbaseMySQLMode(const PlanConfig& config) {
  return config.TargetEngine == domain::EngineKingbaseES &&
         platform::text::EqualFold(platform::text::TrimSpace(config.TargetMode), "mysql");
}

}  // namespace vorn::transfer
