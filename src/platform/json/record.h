#pragma once
// Records and their JSON form. A record is a plain struct; its JSON form is declared once
// beside it, and the generic encoder and decoder below serve every record:
//
//   struct Column { std::string Name; std::optional<std::string> DefaultValue; ... };
//   template <> struct vorn::platform::json::Record<Column> {
//     static constexpr std::string_view name = "Column";          // optional, for messages
//     static constexpr auto fields = std::make_tuple(
//         Field("name", &Column::Name),
//         Field("defaultValue", &Column::DefaultValue, OmitEmpty),
//         ...);
//   };
//   struct SnapshotTable { DbTable Table; bool IncludeStructure = false; ... };
//   ... Embedded(&SnapshotTable::Table), Field("includeStructure", ...)  // flat members
//
// Members are written in declaration order. Supported member types: std::string, bool, every
// integer type, double, float, Value (kept as read), RawJSON, std::optional<T> (nullopt is
// written null, or left out with OmitEmpty), std::vector<T> (always a list, "[]" when empty),
// std::optional<std::vector<T>> (nullopt is null: absent/null kept apart from []),
// std::map<std::string, T> (keys in ascending byte order), nested records, and any type with
// a Codec specialisation (enums, tagged texts).
//
// OmitEmpty leaves a member out when it is "", 0, false, nullopt, or an empty vector or map.
// For std::optional<X> only nullopt is empty: optional<string>("") is written.
//
// Decoding: keys match exactly first, then case-insensitively (unless exactKeys); unknown keys
// are ignored or refused; null leaves a non-optional member as it was (vectors and maps are
// cleared, optionals reset); a type mismatch names the member; numbers into integers must be
// plain integers in range; of duplicate keys the last wins.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace vorn::platform::json {

// A member holding JSON text verbatim. Written after validation, compacted (white space
// outside strings dropped, HTML escapes applied as the writer's options say); read as the
// compact text of the value found.
struct RawJSON {
  std::string text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

enum class Unknown { Ignore, Refuse };

struct DecodeOptions {
  Unknown unknown = Unknown::Ignore;
  bool exactKeys = false;  // true: no case-insensitive second match
  std::size_t maxDepth = 1000;
};

extern const Error ErrUnknownField;   // "json: unknown field \"x\""
extern const Error ErrUnmarshalType;  // "json: cannot unmarshal string into record field Column.name of type bool"

// Specialise for each record type (see above).
template <class T>
struct Record;

struct OmitEmptyTag {};
inline constexpr OmitEmptyTag OmitEmpty{};

template <class C, class M>
struct FieldSpec {
  using Class = C;
  using Type = M;
  std::string_view key;
  M C::*member;
  bool omitEmpty;
  bool embedded;  // a nested record whose members stand at this record's level
};

template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view key, M C::*member) {
  return {key, member, false, false};
}
template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view key, M C::*member, OmitEmptyTag) {
  return {key, member, true, false};
}
// Go's embedded struct: the members of the nested record are written and read flat. Members
// of the outer record win over embedded ones of the same key.
template <class C, class M>
constexpr FieldSpec<C, M> Embedded(M C::*member) {
  return {{}, member, false, true};
}

// Extension point for a type with a JSON form of its own:
//   template <> struct Codec<Kind> {
//     static void Encode(Writer&, const Kind&);
//     static Status Decode(const Value&, Kind&);        // its error is returned as is
//     static bool IsEmpty(const Kind&);                 // optional, for OmitEmpty
//     static constexpr std::string_view name = "Kind";  // optional, for messages
//   };
template <class T>
struct Codec;

// Writes any supported value (record, vector, map, ...) to a streaming writer; failures are
// recorded in the writer.
template <class T>
void Encode(Writer& w, const T& v);

template <class T>
Result<std::string> Marshal(const T& v, WriteOptions options = {});
template <class T>
Status Marshal(const T& v, std::string& out, WriteOptions options = {});  // appends

template <class T>
Result<T> Unmarshal(std::string_view text, DecodeOptions options = {});
template <class T>
Status Unmarshal(std::string_view text, T& out, DecodeOptions options = {});  // into `out`

template <class T>
Result<Value> ToValue(const T& v);
template <class T>
Result<T> FromValue(const Value& v, DecodeOptions options = {});
template <class T>
Result<T> FromValue(Value&& v, DecodeOptions options = {});  // moves strings and lists out
template <class T>
Status FromValue(const Value& v, T& out, DecodeOptions options = {});

// The next value of a stream decoded as T; nullopt at the end.
template <class T>
Result<std::optional<T>> Next(Decoder& d, DecodeOptions options = {});

}  // namespace vorn::platform::json

#include "platform/json/record_impl.h"
