#pragma once
// The JSON value of the system: null, bool, number kept as its text, string, array and object.
// Numbers are never converted on reading ("-0", "1E400" and "0.10" stay exactly as written);
// object members keep their order. A Value is 16 bytes: short strings and numbers live inside
// it, longer ones and the element lists of arrays and objects in one heap block each. Copies of
// a longer string or number share its block (texts never change), so a copy allocates nothing.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::platform::json {

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;  // members in order; duplicates allowed as read

  Value() noexcept { raw_[0] = static_cast<unsigned char>(Kind::Null); }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept;
  Value(std::string_view s);  // a string
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : Value(static_cast<std::int64_t>(i), SignedTag{}) {}
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I u) : Value(static_cast<std::uint64_t>(u), UnsignedTag{}) {}
  // The shortest text that reads back the same double, in Go's JSON layout. A NaN or an
  // infinity is kept as "NaN", "+Inf" or "-Inf" and makes writing fail.
  Value(double d);
  Value(Array a);
  Value(Object o);

  // A number from its text, kept verbatim. The text is checked when written, not here.
  static Value Number(std::string_view text);
  static Value MakeArray() { return Value(Array{}); }
  static Value MakeObject() { return Value(Object{}); }

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const noexcept { return static_cast<Kind>(raw_[0]); }
  bool isNull() const noexcept { return kind() == Kind::Null; }
  bool isBool() const noexcept { return kind() == Kind::Bool; }
  bool isNumber() const noexcept { return kind() == Kind::Number; }
  bool isString() const noexcept { return kind() == Kind::String; }
  bool isArray() const noexcept { return kind() == Kind::Array; }
  bool isObject() const noexcept { return kind() == Kind::Object; }

  // Typed accessors; calling one for another kind is a programming error (asserted) and
  // returns an empty result in release builds.
  bool asBool() const noexcept;
  std::string_view numberText() const noexcept;  // Number only
  std::string_view asString() const noexcept;    // String only
  const Array& asArray() const;
  Array& asArray();
  const Object& asObject() const;
  Object& asObject();

  // The text of a String or of a Number, empty for the other kinds.
  std::string_view text() const noexcept;

  // First member named `key` of an object; nullptr when absent or when this is no object.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;

  // Object members ordered by key bytes (stable: duplicates keep their order), as maps are
  // written. Empty when this is no object.
  std::vector<const Member*> sortedMembers() const;

  // Structural equality: same kinds, same number texts, same strings, same members in order.
  friend bool operator==(const Value& a, const Value& b) noexcept;

  // Go's JSON type names for messages: "null", "bool", "number", "string", "array", "object".
  static std::string_view KindName(Kind k) noexcept;

 private:
  struct SignedTag {};
  struct UnsignedTag {};
  Value(std::int64_t i, SignedTag);
  Value(std::uint64_t u, UnsignedTag);
  void setText(Kind k, std::string_view s);
  void destroy() noexcept;
  void copyFrom(const Value& other);
  void* ptr() const noexcept;
  void setPtr(void* p) noexcept;

  // raw_[0] kind; raw_[1] bool, or the length of inline text (<= kInline) with bit 0x80
  // clear; 0x80 marks heap text. Inline text lives in raw_[2..15]; a heap pointer in
  // raw_[8..15].
  static constexpr std::size_t kInline = 14;
  alignas(8) unsigned char raw_[16];
};

}  // namespace vorn::platform::json
