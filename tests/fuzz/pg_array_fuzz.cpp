// Fuzzes the PostgreSQL-family array readers. The array text reader: any input is refused or
// gives a key and a canonical text, and the canonical text read again gives the same key and
// itself. The binary image readers (SYS.BIT arrays, sparse-vector arrays): any input is refused
// or accepted without reading outside it, and a canonical SYS.BIT image stays canonical.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transfer/kingbase_values.h"
#include "transfer/opengauss_native.h"
#include "transfer/pg_array.h"
#include "transfer/types.h"

using namespace vorn::transfer;

namespace {

void checkText(std::string_view input, const fieldType& element) {
  const valueResult first = pgArrayWireValue(input, element, element);
  if (!first.ok) return;
  const auto* canonical = std::get_if<std::string>(&first.write);
  if (canonical == nullptr) std::abort();
  const valueResult again = pgArrayWireValue(*canonical, element, element);
  if (!again.ok || again.key != first.key || again.write != first.write) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const fieldType integer = classify("int4", "KingbaseES");
  static const fieldType text = classify("text", "KingbaseES");
  static const fieldType box = classify("box", "KingbaseES");
  static const fieldType bytea = classify("bytea", "KingbaseES");
  checkText(input, integer);
  checkText(input, text);
  checkText(input, box);
  checkText(input, bytea);

  std::string image(input);
  if (canonicalizeKingbaseBitArray(image)) {
    std::string again = image;
    if (!canonicalizeKingbaseBitArray(again) || again != image) std::abort();
  }
  validSparseArrayBinary(input, 0);
  validSparseVectorBinary(input, 0);
  return 0;
}
