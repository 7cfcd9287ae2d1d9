#include "transfer/suppliers.h"

#include "transfer/manual_columns.h"
#include "transfer/ocean_choice.h"
#include "transfer/ocean_collection.h"
#include "transfer/opengauss_native.h"

namespace vorn::transfer {

namespace {
// Each topic sets its entries here when it becomes part of the engine. Until then the family
// is refused as unsupported (see suppliers.h).
constinit const typeSuppliers engineSuppliers{
    .parseOceanCollection = parseOceanCollection,
    .collectionDeclaration = declaration,
    .openGaussDenseVector = openGaussDenseVector,
    .openGaussSparseType = openGaussSparseType,
    .oceanChoiceKind = oceanChoiceKind,
    .validOceanChoice = validOceanChoice,
    .pgDependencyField = pgDependencyField,
};
}  // namespace

const typeSuppliers& engineTypeSuppliers() { return engineSuppliers; }

}  // namespace vorn::transfer
