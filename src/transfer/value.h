#pragma once
// Value keys and write values. For a column's fieldType, valueFor turns one row value into
//  - a value key: a type-tagged canonical text, equal for two values exactly when they are the
//    same value of that column type ("n:15e-1", "s:abc", "ts:2024-01-01T00:00:00Z", ...). Row
//    keys, change detection and read-back verification compare values only through their keys,
//    so a wrong key is a silently wrong synchronisation; keys are never parsed back;
//  - a write value: what the statement builder binds or renders for the target (write_args.h);
//  - whether the value fits the column type at all. A value that does not fit gets no usable
//    key or write value; nothing here fails or produces a message, the caller reports the
//    refusal in its own words.
//
// Numbers are compared as canonical digits with a decimal exponent, never through floating
// point; integer ranges up to 2^128 are checked on digit strings.
//
// valueFor runs several times per cell of a compared table. valueInto writes into a result the
// caller keeps, so that its key and text buffers are reused from value to value.
//
// The kinds whose rules belong to the engine-specific topics (arrays, KingbaseES, OceanBase and
// openGauss types, catalog references) are reached through valueSuppliers; an entry that is
// not yet part of the engine refuses every value of its kind.
//
// Pure functions; safe on any number of threads.
#include <boost/multiprecision/cpp_int.hpp>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.h"
#include "platform/time/time.h"
#include "transfer/types.h"
#include "transfer/write_args.h"

namespace vorn::transfer {

// One input value, as a cheap view: null, a string, a number carried as its decimal text, a
// boolean, an integer of any width, or a 32- or 64-bit float. A view of a JSON value or a
// string points into it, which must outlive the view. JSON arrays and objects are "other" and
// fit no column.
class inputValue {
 public:
  enum class type : uint8_t { Null, String, Number, Bool, Int, Uint, Float32, Float64, Other };

  inputValue() = default;
  inputValue(std::nullptr_t) {}
  inputValue(const platform::json::Value& v);
  inputValue(std::string_view s) : type_(type::String), text_(s) {}
  inputValue(const std::string& s) : inputValue(std::string_view(s)) {}
  inputValue(const char* s) : inputValue(std::string_view(s)) {}
  template <std::same_as<bool> B>
  inputValue(B b) : type_(type::Bool), bool_(b) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  inputValue(I i) : type_(type::Int), int_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  inputValue(I u) : type_(type::Uint), uint_(static_cast<uint64_t>(u)) {}
  inputValue(float f) : type_(type::Float32), float32_(f) {}
  inputValue(double d) : type_(type::Float64), float64_(d) {}

  // A number carried as its decimal text (a JSON number as read).
  static inputValue number(std::string_view text) {
    inputValue v;
    v.type_ = type::Number;
    v.text_ = text;
    return v;
  }

  type kind() const { return type_; }
  bool isNull() const { return type_ == type::Null; }
  bool isString() const { return type_ == type::String; }
  std::string_view text() const { return text_; }  // String and Number
  bool boolean() const { return bool_; }
  int64_t int64() const { return int_; }
  uint64_t uint64() const { return uint_; }
  float float32() const { return float32_; }
  double float64() const { return float64_; }

 private:
  type type_ = type::Null;
  std::string_view text_{};
  union {
    bool bool_;
    int64_t int_;
    uint64_t uint_ = 0;
    float float32_;
    double float64_;
  };
};

// The answer of a value function. With ok false, key and write are not to be used.
struct valueResult {
  std::string key;
  writeValue write;
  bool ok = false;
};

// The engine-specific value rules, filled by the topics that own them as they join the engine.
// Each takes the value text (valid UTF-8 without NUL unless noted).
struct valueSuppliers {
  // PostgreSQL-family arrays: the "array" kind.
  valueResult (*pgArrayValue)(std::string_view text, const fieldType& field) = nullptr;
  // An array text read with the given element types: the "array:" key and, as a text write
  // value, the canonical array text.
  valueResult (*pgArrayWireValue)(std::string_view text, const fieldType& sourceElement,
                                  const fieldType& targetElement) = nullptr;
  // KingbaseES BINARY and VARBINARY spellings.
  valueResult (*kingbaseBinaryValue)(std::string_view text, const fieldType& field) = nullptr;
  // KingbaseES SYS.BIT values.
  valueResult (*kingbaseCompatibilityBitValue)(std::string_view text,
                                               const typeParts& parts) = nullptr;
  // KingbaseES REGNAMESPACE values.
  valueResult (*kingbaseNamespaceValue)(std::string_view text) = nullptr;
  // OceanBase ENUM and SET ("ocean-choice").
  valueResult (*oceanChoiceValue)(std::string_view text, const fieldType& field) = nullptr;
  // Whether a collection type holds floats that are only comparable when read exactly.
  bool (*needsExactFloat)(const oceanCollectionType& node) = nullptr;
  // OceanBase collections and openGauss dense vectors ("ocean-collection").
  valueResult (*oceanCollectionValue)(std::string_view text, const oceanCollectionType& node,
                                      bool escapes) = nullptr;
  // OceanBase roaring bitmaps ("ocean-bitmap").
  valueResult (*oceanBitmapValue)(std::string_view text) = nullptr;
  // openGauss native text types (and KingbaseES NAME, HASH16, INT2VECTOR), by type name.
  valueResult (*pgNativeTextValue)(std::string_view text, std::string_view typeName) = nullptr;
  // openGauss RAW.
  valueResult (*openGaussRawValue)(std::string_view text, const fieldType& field) = nullptr;
  // openGauss sparse vectors ("pg-sparse-vector").
  valueResult (*openGaussSparseValue)(std::string_view text, const fieldType& field) = nullptr;
  // Catalog references ("pg-catalog-reference").
  valueResult (*pgCatalogReferenceValue)(std::string_view text, const fieldType& field) = nullptr;
};

// The value suppliers of this build of the engine.
const valueSuppliers& engineValueSuppliers();

// The key, write value and fit of one value for a column type.
valueResult valueFor(const inputValue& value, const fieldType& field);
valueResult valueFor(const inputValue& value, const fieldType& field,
                     const valueSuppliers& suppliers);
// The same answer written into `out`, reusing its buffers; returns out.ok.
bool valueInto(const inputValue& value, const fieldType& field, valueResult& out);
bool valueInto(const inputValue& value, const fieldType& field, const valueSuppliers& suppliers,
               valueResult& out);

// The text of a value: strings and numbers carried as text are themselves; integers their
// decimal text; floats the shortest text at their width in the "f:" layout (1e+06, 2.5).
// Null, booleans and everything else have none.
std::optional<std::string> scalarText(const inputValue& value);

// A number split into its significant digits (no leading or trailing zeros; empty for zero)
// and decimal exponent: the value is ±digits × 10^exponent.
struct decimalNumber {
  std::string digits;
  int32_t exponent = 0;
  bool negative = false;
  bool ok = false;
};
decimalNumber decimalParts(const inputValue& value);

// 2^(size-1) for a signed, 2^size for an unsigned integer field.
boost::multiprecision::cpp_int integerMagnitudeLimit(const fieldType& field);

// For "integer" and "decimal" fields: the key text without "n:", the write value (a 64-bit
// integer, or the plain decimal text) and the fit.
valueResult numericValue(const inputValue& value, const fieldType& field);

// Times ("time", "time-zone", "timestamp", "timestamp-zone") and bit strings.
valueResult timeValue(std::string_view text, const fieldType& field);
valueResult bitValue(std::string_view text, const fieldType& field);

// NUMRANGE and TSTZRANGE values, and one endpoint of them.
valueResult portableRangeValue(std::string_view text, const fieldType& field);
std::optional<std::string> normalizeRangeEndpoint(std::string_view endpoint,
                                                  const fieldType& field);

// A PostgreSQL-family timestamp text (blank or "T" between date and time, optional fraction
// of up to nine digits, zone Z, ±hh:mm:ss, ±hh:mm, ±hhmm or ±hh); a text without zone is read
// as UTC only when allowed.
std::optional<platform::time::Time> parsePGInstant(std::string_view text, bool allowZoneless);

// An OceanBase geometry (base64 of the SRID and the WKB) for a column of the given type name.
valueResult oceanSpatialValue(std::string_view text, std::string_view typeName);

}  // namespace vorn::transfer
