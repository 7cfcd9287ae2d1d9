#pragma once
// PostgreSQL-family arrays as the engines write them ({1,2,NULL}, {{a,b},{c,d}}, [0:1]={x,y}):
// one pass over the text checks it against the element type and builds, side by side, the
// array's value key ("array:" + the bounds and lengths + the element keys) and the canonical
// array text the statement builder writes. Arrays have at most six dimensions; every read is
// checked against the end of the text.
//
// Pure functions; each call has its own reader and buffers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/types.h"
#include "transfer/value.h"

namespace vorn::transfer {

inline constexpr int32_t maxArrayDimensions = 6;

// One declared dimension: [lower:upper] gives {lower, upper - lower + 1}.
struct arrayBound {
  int64_t lower = 1;
  int64_t length = 0;
};

struct arrayBounds {
  int32_t count = 0;
  arrayBound bound[maxArrayDimensions];
};

// The lengths of an array's dimensions, outermost first: {} is [0], {{1,2},{3,4}} is [2, 2].
struct arrayShape {
  int32_t count = 0;
  int64_t length[maxArrayDimensions] = {};
};
bool sameArrayShape(const arrayShape& a, const arrayShape& b);

enum class elementRule : uint8_t;

// The buffers one reader reuses from element to element.
struct arrayElementScratch {
  valueResult value;
  std::string key;
  std::string text;
  std::string bytes;
};

// A cursor over one array text, writing the element keys and the canonical text as it reads.
class arrayReader {
 public:
  // `key` and `canonical` are appended to; the element fields must outlive the reader.
  arrayReader(std::string_view text, const fieldType& sourceElement,
              const fieldType& targetElement, std::string& key, std::string& canonical);

  // The byte at the position, 0 at the end of the text; does not move.
  char next() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  size_t position() const { return at_; }

  // The bounds declaration ([1:2][0:1]=), if any.
  bool readBounds(arrayBounds& bounds);
  // One level of braces and everything inside, at depth 1 for the outermost.
  bool readArray(int32_t depth, arrayShape& shape);
  // One element value: `null` for an unquoted NULL, else its text with escapes resolved.
  bool readElement(std::string& element, bool& null);

 private:
  bool appendElement(std::string_view element);

  std::string_view text_;
  size_t at_ = 0;
  const fieldType& source_;
  const fieldType& target_;
  std::string& key_;
  std::string& canonical_;
  char delimiter_;
  elementRule rule_;  // the element rule of the source element type
  std::string element_;  // reused for every element
  arrayElementScratch scratch_;
};

// The "array" kind of valueFor: a KingbaseES SYS.BIT array by its binary image, every other
// array by pgArrayValueFor with the field as source and target.
valueResult pgArrayValue(std::string_view text, const fieldType& field);
// An array text of the source column type: the key for the source type, and as a text write
// value the canonical array text for the target.
valueResult pgArrayValueFor(std::string_view text, const fieldType& source,
                            const fieldType& target);
// An array text read with the given element types.
valueResult pgArrayWireValue(std::string_view text, const fieldType& sourceElement,
                             const fieldType& targetElement);

// One element's key and canonical text.
struct arrayElement {
  std::string key;
  std::string text;
  bool ok = false;
};
arrayElement pgArrayElement(std::string_view element, const fieldType& sourceElement,
                            const fieldType& targetElement);
arrayElement pgArrayBinaryElement(std::string_view element, const fieldType& sourceElement,
                                  const fieldType& targetElement);
// A bytea element in hexadecimal (\x0a0b) or escape form (\\, \012, plain bytes).
std::optional<std::string> pgArrayBytea(std::string_view element);

}  // namespace vorn::transfer
