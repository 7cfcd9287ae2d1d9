#include "transfer/kingbase_types.h"

#include "domain/records.h"

namespace vorn::transfer {

bool kingbaseBinaryField(const fieldType& field) {
  return field.engine == domain::EngineKingbaseES && !kingbaseBinaryName(field.parts.name).empty();
}

}  // namespace vorn::transfer
