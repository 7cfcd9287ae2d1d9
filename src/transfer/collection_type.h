#pragma once
// The parsed type tree of an OceanBase collection column (ARRAY, MAP, VECTOR, SPARSEVECTOR),
// also used for the openGauss dense vector. The tree is read-only once parsed and shared by
// every field type that refers to it.
#include <cstdint>
#include <memory>
#include <string>

namespace vorn::transfer {

struct oceanCollectionType {
  // "MAP", "ARRAY", "VECTOR", "SPARSEVECTOR", "VARCHAR", or a number type "TINYINT",
  // "SMALLINT", "INT", "BIGINT", "FLOAT", "DOUBLE".
  std::string name;
  // VECTOR dimension (1 to 16000, -1 when not declared) or VARCHAR length; 0 otherwise.
  int32_t size = 0;
  bool isUnsigned = false;                               // a number type declared UNSIGNED
  std::shared_ptr<const oceanCollectionType> key{};      // key type of a MAP
  std::shared_ptr<const oceanCollectionType> element{};  // element of an ARRAY, value of a MAP
};

}  // namespace vorn::transfer
