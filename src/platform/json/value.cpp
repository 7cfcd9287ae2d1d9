/*
 * Builds, copies, compares and frees values whose first byte decides how the remaining bytes are
 * read. Constructors write that kind byte and then the payload: text goes through setText, while
 * arrays and objects each own a vector on the heap. copyFrom and destroy branch on the same byte
 * and must agree on who owns the pointer. Long text is shared through an atomic count, whereas
 * containers are copied element by element, with the long texts inside them still shared.
 */
#include "platform/json/value.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cassert>
#include <cstring>
#include <new>

#include "platform/text/float.h"

namespace vorn::platform::json {
namespace {

// Inline lengths stop at 14, so this mark can't be mistaken for one.
constexpr unsigned char kHeap = 0x80;

// Heap text: the number of values sharing it, its length, then its bytes. A text never changes
// once made, so copies share the block: a plan's rows copy the values of the rows they come from
// (before, after and written values), and sharing keeps one allocation for all of them.
struct TextBlock {
  std::atomic<std::size_t> refs;
  std::size_t size;
  // The bytes start right after the header in the same allocation, with no terminating zero;
  // `size` alone bounds them.
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

// The count starts at one, and that reference belongs to the caller.
TextBlock* newText(std::string_view s) {
  void* mem = ::operator new(sizeof(TextBlock) + s.size());
  auto* b = new (mem) TextBlock{1, s.size()};
  if (!s.empty()) std::memcpy(b->data(), s.data(), s.size());
  return b;
}

// fetch_sub returns the count before the decrement, so 1 means this was the last holder. The
// acquire-release order makes the other holders' use of the block finish before it is freed.
void releaseText(TextBlock* b) noexcept {
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b->~TextBlock();
    ::operator delete(b);
  }
}

bool isText(Value::Kind k) { return k == Value::Kind::Number || k == Value::Kind::String; }

// The const accessors return references, so their empty result needs an object that outlives the
// call.
const Value::Array kEmptyArray;
const Value::Object kEmptyObject;

}  // namespace

void* Value::ptr() const noexcept {
  void* p;
  std::memcpy(&p, raw_ + 8, sizeof p);
  return p;
}

void Value::setPtr(void* p) noexcept { std::memcpy(raw_ + 8, &p, sizeof p); }

// Overwrites without releasing, so the value must own nothing yet. A text of 14 bytes stays
// inline; one of 15 gets a block.
void Value::setText(Kind k, std::string_view s) {
  raw_[0] = static_cast<unsigned char>(k);
  if (s.size() <= kInline) {
    raw_[1] = static_cast<unsigned char>(s.size());
    if (!s.empty()) std::memcpy(raw_ + 2, s.data(), s.size());
  } else {
    raw_[1] = kHeap;
    setPtr(newText(s));
  }
}

Value::Value(bool b) noexcept {
  raw_[0] = static_cast<unsigned char>(Kind::Bool);
  raw_[1] = b ? 1 : 0;
}

Value::Value(std::string_view s) { setText(Kind::String, s); }

Value::Value(std::int64_t i, SignedTag) {
  // The longest 64-bit results take 20 characters, so to_chars can't run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  setText(Kind::Number, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

Value::Value(std::uint64_t u, UnsignedTag) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  setText(Kind::Number, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

Value::Value(double d) {
  if (std::isnan(d)) {
    setText(Kind::Number, "NaN");
  } else if (std::isinf(d)) {
    setText(Kind::Number, d > 0 ? "+Inf" : "-Inf");
  } else {
    setText(Kind::Number, text::FormatFloatJSON(d, 64));
  }
}

Value::Value(Array a) {
  raw_[0] = static_cast<unsigned char>(Kind::Array);
  setPtr(new Array(std::move(a)));
}

Value::Value(Object o) {
  raw_[0] = static_cast<unsigned char>(Kind::Object);
  setPtr(new Object(std::move(o)));
}

Value Value::Number(std::string_view text) {
  Value v;
  v.setText(Kind::Number, text);
  return v;
}

// Deleting a container destroys its elements, which recurses through the whole tree. Ending as
// Null makes a second call harmless.
void Value::destroy() noexcept {
  switch (kind()) {
    case Kind::Number:
    case Kind::String:
      if (raw_[1] == kHeap) releaseText(static_cast<TextBlock*>(ptr()));
      break;
    case Kind::Array:
      delete static_cast<Array*>(ptr());
      break;
    case Kind::Object:
      delete static_cast<Object*>(ptr());
      break;
    default:
      break;
  }
  raw_[0] = static_cast<unsigned char>(Kind::Null);
}

// Expects a value that owns nothing, since the old bytes are overwritten unreleased.
void Value::copyFrom(const Value& other) {
  switch (other.kind()) {
    case Kind::Number:
    case Kind::String:
      // Relaxed order is enough because `other` already holds a reference, so the block can't
      // vanish meanwhile.
      if (other.raw_[1] == kHeap)
        static_cast<TextBlock*>(other.ptr())->refs.fetch_add(1, std::memory_order_relaxed);
      break;
    case Kind::Array:
      raw_[0] = other.raw_[0];
      setPtr(new Array(other.asArray()));
      return;
    case Kind::Object:
      raw_[0] = other.raw_[0];
      setPtr(new Object(other.asObject()));
      return;
    default:
      break;
  }
  // Covers inline text, the shared block's pointer and the bool alike.
  std::memcpy(raw_, other.raw_, sizeof raw_);
}

Value::Value(const Value& other) { copyFrom(other); }

Value::Value(Value&& other) noexcept {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  // Ownership has moved with the bytes; as Null, `other` frees nothing when destroyed.
  other.raw_[0] = static_cast<unsigned char>(Kind::Null);
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying first leaves this value untouched if an allocation throws, and lets `other` be an
    // element of this value.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Keep a moved-from child alive until the move is done (a = std::move(a.asArray()[0])).
    unsigned char old[sizeof raw_];
    std::memcpy(old, raw_, sizeof raw_);
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[0] = static_cast<unsigned char>(Kind::Null);
    // `dead` adopts the old bytes and frees them at the end of this block, after `other`, possibly
    // stored inside them, has been read and set to Null.
    Value dead;
    std::memcpy(dead.raw_, old, sizeof old);
  }
  return *this;
}

Value::~Value() { destroy(); }

bool Value::asBool() const noexcept {
  assert(isBool());
  return isBool() && raw_[1] != 0;
}

// The view points into this value when the text is inline, so it must not outlive the value or a
// change to it.
std::string_view Value::text() const noexcept {
  if (!isText(kind())) return {};
  if (raw_[1] == kHeap) {
    auto* b = static_cast<TextBlock*>(ptr());
    return {b->data(), b->size};
  }
  return {reinterpret_cast<const char*>(raw_ + 2), raw_[1]};
}

std::string_view Value::numberText() const noexcept {
  assert(isNumber());
  return isNumber() ? text() : std::string_view();
}

std::string_view Value::asString() const noexcept {
  assert(isString());
  return isString() ? text() : std::string_view();
}

const Value::Array& Value::asArray() const {
  assert(isArray());
  return isArray() ? *static_cast<const Array*>(ptr()) : kEmptyArray;
}

Value::Array& Value::asArray() {
  assert(isArray());
  // With asserts off, the former content is discarded and the caller gets a real, writable empty
  // array.
  if (!isArray()) *this = Value(Array{});
  return *static_cast<Array*>(ptr());
}

const Value::Object& Value::asObject() const {
  assert(isObject());
  return isObject() ? *static_cast<const Object*>(ptr()) : kEmptyObject;
}

Value::Object& Value::asObject() {
  assert(isObject());
  if (!isObject()) *this = Value(Object{});
  return *static_cast<Object*>(ptr());
}

// A linear scan, so with duplicate keys the earliest member wins.
const Value* Value::find(std::string_view key) const noexcept {
  if (!isObject()) return nullptr;
  for (const auto& m : asObject())
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Value::find(std::string_view key) noexcept {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// The pointers refer to members of this object and dangle once its vector reallocates or is
// destroyed.
std::vector<const Value::Member*> Value::sortedMembers() const {
  std::vector<const Member*> out;
  if (!isObject()) return out;
  const Object& o = asObject();
  out.reserve(o.size());
  for (const auto& m : o) out.push_back(&m);
  std::stable_sort(out.begin(), out.end(),
                   [](const Member* a, const Member* b) { return a->first < b->first; });
  return out;
}

// Numbers compare as text, so 1 and 1.0 differ, and objects with the same members in another order
// are unequal.
bool operator==(const Value& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.asBool() == b.asBool();
    case Value::Kind::Number:
    case Value::Kind::String:
      // Copies share their heap text.
      if (a.raw_[1] == kHeap && b.raw_[1] == kHeap && a.ptr() == b.ptr()) return true;
      return a.text() == b.text();
    case Value::Kind::Array:
      return a.asArray() == b.asArray();
    case Value::Kind::Object:
      return a.asObject() == b.asObject();
  }
  return false;
}

std::string_view Value::KindName(Kind k) noexcept {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

}  // namespace vorn::platform::json
