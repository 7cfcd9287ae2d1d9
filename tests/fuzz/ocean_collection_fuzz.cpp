// Fuzzes the collection value reader: the first byte picks one of a few column types and whether
// string escapes are allowed, the rest is the value text. Every text must be refused or give a
// canonical text that is its own canonical text again, without a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "transfer/ocean_collection.h"

using namespace vorn::transfer;

namespace {

const char* const kTypes[] = {
    "VECTOR(3)",         "SPARSEVECTOR",           "MAP(INT,VARCHAR(5))",
    "MAP(VARCHAR(3),ARRAY(DOUBLE))", "ARRAY(ARRAY(BIGINT UNSIGNED))", "ARRAY(FLOAT)",
    "MAP(DOUBLE,ARRAY(ARRAY(VARCHAR(2))))", "ARRAY(TINYINT)",
};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

const oceanCollectionType& typeAt(size_t i) {
  static std::shared_ptr<const oceanCollectionType> parsed[kTypeCount + 1];
  if (!parsed[i]) {
    parsed[i] = i < kTypeCount
                    ? parseOceanCollection(kTypes[i])
                    : openGaussDenseVector({"PG_CATALOG.VECTOR", "", "", "", 0});
    if (!parsed[i]) std::abort();
  }
  return *parsed[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t which = data[0] % (kTypeCount + 1);
  const bool escapes = (data[0] & 0x80) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const oceanCollectionType& node = typeAt(which);
  const valueResult once = oceanCollectionValue(text, node, escapes);
  if (!once.ok) return 0;
  const std::string* canonical = std::get_if<std::string>(&once.write);
  if (canonical == nullptr || once.key != "ob:" + *canonical) std::abort();
  // The canonical text escapes only what the reader decodes, so it reads with escapes allowed.
  const valueResult twice = oceanCollectionValue(*canonical, node, true);
  if (!twice.ok || twice.key != once.key) std::abort();
  return 0;
}
