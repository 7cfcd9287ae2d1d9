#include "transfer/suppliers.h"

#include "transfer/manual_columns.h"
#include "transfer/opengauss_native.h"

namespace vorn::transfer {

namespace {
// Each topic sets its entries here when it becomes part of the engine. Until then the family
// is refused as unsupported (see suppliers.h).
constinit const typeSuppliers engineSuppliers{
    .parseOceanCollection = nullptr,  // OceanBase collections: not yet part of the engine
    .collectionDeclaration = nullptr,
    .openGaussDenseVector = nullptr,  // openGauss dense vectors: not yet part of the engine
    .openGaussSparseType = openGaussSparseType,
    .oceanChoiceKind = nullptr,       // OceanBase ENUM and SET: not yet part of the engine
    .validOceanChoice = nullptr,
    .pgDependencyField = pgDependencyField,
};
}  // namespace

const typeSuppliers& engineTypeSuppliers() { return engineSuppliers; }

}  // namespace vorn::transfer
