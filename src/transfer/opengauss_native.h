#pragma once
// openGauss native types that need rules of their own: the catalog types spelled as target SQL,
// the native text values (HLL, NAME, SMGR, HASH16/32, DB4AI.SNAPSHOT_NAME), RAW values and their
// wire form, and the sparse vectors: which declarations are one, whether a plan table touches
// any, which plans may write them, and the binary images of their values. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/value.h"
#include "transfer/data_plan.h"
#include "transfer/plan_records.h"
#include "transfer/type_sql.h"
#include "transfer/types.h"
#include "transfer/value.h"

namespace vorn::transfer {

// The SQL form of an openGauss native declaration, or not handled.
engineTypeSQL openGaussNativeTypeSQL(std::string_view name, std::string_view parameters,
                                     std::string_view suffix, std::string_view lengthUnit,
                                     int32_t dimensions);

// A native text value by its type name: key "raw:" + the normalised text, write value the text.
valueResult pgNativeTextValue(std::string_view text, std::string_view typeName);
// The byte length of one field of a record text: a quoted field counts its inside with every
// escape pair (a doubled quote, or a backslash and the character after it) as one byte.
size_t pgRecordNameLength(std::string_view field);

// An openGauss RAW field: engine openGauss and type name RAW.
bool openGaussRawField(const fieldType& field);
// The RAW wire form: standard base64 of the value's hexadecimal text.
platform::Result<std::string> decodeOpenGaussRawWire(std::string_view text);
// Key "x:" + base64 of the bytes; write value their upper-case hexadecimal text.
valueResult openGaussRawValue(std::string_view text, const fieldType& field);
// A byte value between an openGauss RAW field and another binary field: from the RAW wire to
// plain base64 when the source is the RAW field, the other way otherwise.
convertedValue convertOpenGaussRawWire(const platform::json::Value& value,
                                       const fieldType& source);

// The declared dimension (0 = any) of PG_CATALOG.SPARSEVEC with at most 6 dimensions, no length
// unit and no suffix, whose parameters, when given, are one unsigned decimal from 1 to
// 1000000000; nullopt for every other declaration.
std::optional<uint32_t> openGaussSparseType(const typeParts& parts);

// Some column of the source, desired or (when present) target table is an openGauss sparse
// vector. The engines are not looked at: the caller re-checks the live target when it holds.
bool UsesOpenGaussSparseStorage(const PlanTable& plan);
// Sparse vectors are written only between two servers of the one verified openGauss build.
platform::Status checkOpenGaussSparsePlan(const PlanTable& plan, const PlanConfig& config);

// A sparse vector or an array of them ("og-sparse:" + the image in hexadecimal): the key is the
// lower-case hexadecimal image (an array's has-null flag shown as 00), the write value an
// openGaussSparseArgument of the image as given.
valueResult openGaussSparseValue(std::string_view text, const fieldType& field);
// One sparse vector image; `declared` 0 accepts any dimension.
bool validSparseVectorBinary(std::string_view bytes, uint32_t declared);
// A binary array image of sparse vectors.
bool validSparseArrayBinary(std::string_view bytes, uint32_t declared);

}  // namespace vorn::transfer
