/*
 * Turns C++ values into JSON and back, picking the branch for each type at compile time. Encoding
 * walks a value and its record's field tuple straight into a Writer, which holds a failure until
 * its status is asked. Decoding starts from a parsed Value tree: objects are matched to fields key
 * by key, and one DecodeContext travels down with the options and the path for messages. The
 * public functions at the end set up the writer or context and decide whether the tree may be
 * moved from.
 */
#pragma once
// The generic encoder and decoder behind record.h; include record.h, not this file.
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

#include "platform/text/format.h"

namespace vorn::platform::json {
namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
// A map of our own with the same surface (iteration in key order, mapped_type, clear,
// insert_or_assign) says so with this tag.
template <class T>
  requires requires { typename T::is_json_string_map; }
struct IsStringMap<T> : std::true_type {};

template <class T>
concept HasRecord = requires { Record<T>::fields; };
// Encode alone is probed. A codec without Decode is still picked by decodeValue, and then fails to
// compile there instead of falling back to another branch.
template <class T>
concept HasCodec = requires(Writer& w, const T& v) { Codec<T>::Encode(w, v); };
template <class T>
concept HasCodecEmpty = requires(const T& v) {
  { Codec<T>::IsEmpty(v) } -> std::convertible_to<bool>;
};
template <class T>
concept HasRecordName = requires { std::string_view(Record<T>::name); };
template <class T>
concept HasCodecName = requires { std::string_view(Codec<T>::name); };

// Depends on T so that the static_assert using it fires when an unsupported type is instantiated,
// not when the template is merely parsed.
template <class T>
inline constexpr bool Unsupported = false;

// ---- names for messages -------------------------------------------------------------------

template <class T>
std::string typeName() {
  // The codec test comes first here and in isEmpty, encodeValue and decodeValue, so a
  // specialisation overrides the built-in treatment of a type. Keep the order alike in all four.
  // The bool test must also stay ahead of the integer one, because std::is_integral_v<bool> is
  // true.
  if constexpr (HasCodec<T>) {
    if constexpr (HasCodecName<T>) return std::string(Codec<T>::name);
    return "value";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    // The name is built from sign and width: std::uint8_t gives "uint8" and std::int64_t gives
    // "int64", whatever the platform calls the underlying type.
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "json.Value";
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return "json.RawJSON";
  } else if constexpr (IsOptional<T>::value) {
    // Wrappers add a prefix and recurse, so optional<vector<string>> is named "*[]string".
    return "*" + typeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else if constexpr (HasRecord<T>) {
    if constexpr (HasRecordName<T>) return std::string(Record<T>::name);
    return "record";
  } else {
    static_assert(Unsupported<T>, "type has no JSON form: declare a Record or Codec for it");
  }
}

// ---- encoding ----------------------------------------------------------------------------

template <class T>
void encodeValue(Writer& w, const T& v);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (HasCodec<T>) {
    if constexpr (HasCodecEmpty<T>) return Codec<T>::IsEmpty(v);
    return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    // Negative zero compares equal to 0 and so counts as empty; NaN does not.
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.isNull();
  } else {
    return false;  // records are never empty (Go does not omit structs)
  }
}

template <class T>
void encodeMembers(Writer& w, const T& obj);

template <class C, class M>
void encodeField(Writer& w, const C& obj, const FieldSpec<C, M>& f) {
  const M& m = obj.*(f.member);
  // The compile-time test is needed because encodeMembers can be instantiated only for types that
  // have a field tuple. The run-time flag then tells an embedded record, which has no key and gets
  // no braces of its own, from an ordinary nested one, which goes on to be written under its key.
  if constexpr (HasRecord<M>) {
    if (f.embedded) {
      encodeMembers(w, m);
      return;
    }
  }
  if (f.omitEmpty && isEmpty(m)) return;
  w.key(f.key);
  encodeValue(w, m);
}

template <class T>
void encodeMembers(Writer& w, const T& obj) {
  // A comma fold runs left to right, which is what makes the output follow declaration order.
  std::apply([&](const auto&... f) { (encodeField(w, obj, f), ...); }, Record<T>::fields);
}

void encodeRawJSON(Writer& w, std::string_view text);  // writer.cpp

// Lists shorter than this are not worth the threads of a parallel writer.
inline constexpr std::size_t kParallelElements = 256;

template <class T>
void encodeValue(Writer& w, const T& v) {
  if constexpr (HasCodec<T>) {
    Codec<T>::Encode(w, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    // Widening first sends all signed widths through one writer call, and keeps an 8-bit integer
    // from being taken for a character.
    w.integer(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.unsignedInteger(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    w.floating(v, 64);
  } else if constexpr (std::is_same_v<T, float>) {
    // The widening to double is exact; 32 passes on the width the value had before it.
    w.floating(static_cast<double>(v), 32);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    encodeRawJSON(w, v.text);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      encodeValue(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.beginArray();
    if (w.parallel() && v.size() > kParallelElements) {
      // The callback writes to the sub-writer it is handed and merely reads v, so elements can be
      // encoded independently of each other. The brackets stay with the outer writer, before and
      // after the whole list.
      w.elements(v.size(), [&v](Writer& sub, std::size_t i) { encodeValue<typename T::value_type>(sub, v[i]); });
    } else {
      // The element type is named, not deduced, because vector<bool> may hand out a proxy object
      // where a bool is wanted.
      for (const auto& e : v) encodeValue<typename T::value_type>(w, e);
    }
    w.endArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      encodeValue(w, e);
    }
    w.endObject();
  } else if constexpr (HasRecord<T>) {
    w.beginObject();
    encodeMembers(w, v);
    w.endObject();
  } else {
    static_assert(Unsupported<T>, "type has no JSON form: declare a Record or Codec for it");
  }
}

// ---- decoding ----------------------------------------------------------------------------

struct DecodeContext {
  // Held by reference, so the options must outlive the context. The public functions take them by
  // value, and their parameter lives for the whole call.
  const DecodeOptions& options;
  std::string top;                     // name of the outermost type, for messages
  // Holds the declared spelling, not the one in the input: a mismatch under "NAME" is reported as
  // "name". List positions and map keys are not recorded.
  std::vector<std::string_view> path;  // keys from the outermost record down
};

Error typeError(const Value& v, const std::string& target, const DecodeContext& c);  // record.cpp
Error unknownField(std::string_view key);                                           // record.cpp
bool keyMatches(std::string_view declared, std::string_view given, bool exact);      // record.cpp
std::string compactText(const Value& v);                                            // record.cpp

// A movable tree is passed as a mutable lvalue, not as an rvalue. The same value can then be
// offered to several fields, and its kind checked, before the branch that accepts it moves
// anything out.
template <bool Move>
using Ref = std::conditional_t<Move, Value&, const Value&>;

template <bool Move, class T>
Status decodeValue(Ref<Move> v, T& out, DecodeContext& c);

template <bool Move, class T>
Status decodeMember(T& obj, std::string_view key, Ref<Move> v, DecodeContext& c, bool exact,
                    bool& found) {
  // Stays a success when no field matches, so the caller has to look at found to tell an unknown
  // key from a decoded one.
  Status st;
  // The record's own members first, then those of embedded records.
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          // A fold cannot be left early, so found turns the remaining fields into no-ops. If two
          // fields of one record match the key, the first declared takes it.
          if (found || field.embedded || !keyMatches(field.key, key, exact)) return;
          found = true;
          // The key is on the path just while its value is decoded. An error raised below has
          // already copied the path into its message, so popping afterwards loses nothing.
          c.path.push_back(field.key);
          st = decodeValue<Move>(v, obj.*(field.member), c);
          c.path.pop_back();
        };
        (one(f), ...);
      },
      Record<T>::fields);
  // A match among the record's own fields ends the search even if decoding it failed; otherwise an
  // embedded field of the same key could take the value as well.
  if (found) return st;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          using M = typename std::remove_cvref_t<decltype(field)>::Type;
          if constexpr (HasRecord<M>) {
            if (found || !field.embedded) return;
            // Nothing is pushed for the embedded record itself, since the input has no key for it.
            // A mismatch in the columns of a SnapTable therefore reads "SnapTable.columns".
            st = decodeMember<Move>(obj.*(field.member), key, v, c, exact, found);
          }
        };
        (one(f), ...);
      },
      Record<T>::fields);
  return st;
}

template <bool Move, class T>
Status decodeRecord(Ref<Move> v, T& out, DecodeContext& c) {
  if (v.isNull()) return {};
  if (!v.isObject()) return Fail(typeError(v, typeName<T>(), c));
  // Members are applied one at a time directly to out, so when one fails, those before it have
  // already been stored. Members absent from the input keep the value they had.
  for (auto& member : v.asObject()) {
    std::string_view key = member.first;
    bool found = false;
    Status st = decodeMember<Move>(out, key, member.second, c, true, found);
    if (!st) return st;
    // The second pass runs after the exact pass has covered embedded records too. An exact match
    // in an embedded record thus beats a case-insensitive match among the outer record's own
    // fields.
    if (!found && !c.options.exactKeys) {
      st = decodeMember<Move>(out, key, member.second, c, false, found);
      if (!st) return st;
    }
    if (!found && c.options.unknown == Unknown::Refuse) return Fail(unknownField(key));
  }
  return {};
}

template <class T>
bool parseInteger(std::string_view text, T& out) {
  T r{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), r);
  // The whole text must be consumed, which is what refuses 1.5 (stops at the point) and 1e2 (stops
  // at the e). 256 into std::uint8_t fails by range, and -1 into an unsigned type because
  // from_chars takes no minus sign there. On failure out keeps its old value.
  if (ec != std::errc() || p != text.data() + text.size()) return false;
  out = r;
  return true;
}

template <class F>
bool parseFloat(std::string_view text, F& out) {
  F r{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), r);
  // This check may come before the one on ec, because from_chars moves p past the number even when
  // it is out of range. It leaves r unset in that case, hence the second conversion below.
  if (p != text.data() + text.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest value (zero or a subnormal); overflow is refused.
    std::string s(text);
    // strtold needs a terminated string, which a string_view does not promise; hence the copy.
    long double d = std::strtold(s.c_str(), nullptr);
    // Two tests cover overflow, as the width of long double varies by platform. 1E400 becomes
    // infinite where long double is no wider than double, and elsewhere stays finite but above the
    // maximum of double. For float, 3.5e38 is finite yet above its maximum of about 3.4028e38.
    // 1e-400 passes both and becomes 0 in a double.
    if (std::isinf(d) || std::fabs(d) > static_cast<long double>(std::numeric_limits<F>::max()))
      return false;
    r = static_cast<F>(d);
  } else if (ec != std::errc()) {
    return false;
  }
  out = r;
  return true;
}

template <bool Move, class T>
Status decodeValue(Ref<Move> v, T& out, DecodeContext& c) {
  if constexpr (HasCodec<T>) {
    // The codec sees null like any other value and has to handle it itself. It gets no context, so
    // its error carries no member path unless the codec supplies one.
    return Codec<T>::Decode(v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.isNull()) return {};
    if (!v.isString()) return Fail(typeError(v, typeName<T>(), c));
    out.assign(v.asString());
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.isNull()) return {};
    if (!v.isBool()) return Fail(typeError(v, typeName<T>(), c));
    out = v.asBool();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (v.isNull()) return {};
    // A failed parse leaves out alone, so passing it directly is fine even though the error is
    // returned afterwards.
    if (!v.isNumber() || !parseInteger(v.numberText(), out))
      return Fail(typeError(v, typeName<T>(), c));
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.isNull()) return {};
    if (!v.isNumber() || !parseFloat(v.numberText(), out))
      return Fail(typeError(v, typeName<T>(), c));
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    if constexpr (Move) {
      // v is an lvalue even in the moving form, so without std::move this would copy the whole
      // subtree.
      out = std::move(v);
    } else {
      out = v;
    }
    return {};
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    // There is no null check here, so a JSON null is held as text like any other value.
    out.text = compactText(v);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (v.isNull()) {
      out.reset();
      return {};
    }
    // A value already present is decoded into, not replaced. A Choice with Charset "utf8" that
    // reads {"members":[]} keeps that charset.
    if (!out.has_value()) out.emplace();
    return decodeValue<Move>(v, *out, c);
  } else if constexpr (IsVector<T>::value) {
    if (v.isNull()) {
      out.clear();
      return {};
    }
    if (!v.isArray()) return Fail(typeError(v, typeName<T>(), c));
    auto& items = v.asArray();
    // Clearing first makes resize create fresh elements. Without it, old records would stay in
    // place and keep their former values for members absent from the new input.
    out.clear();
    out.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      // vector<bool> has no bool& to its elements, so each one goes through a local. A null
      // element leaves that local, and so the element, false.
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        bool b = false;
        Status st = decodeValue<Move>(items[i], b, c);
        if (!st) return st;
        out[i] = b;
      } else {
        Status st = decodeValue<Move>(items[i], out[i], c);
        if (!st) return st;
      }
      // What was moved out leaves husks (emptied lists, member names): freed as soon as each
      // element is done, the memory serves the next element instead of the tree's peak.
      if constexpr (Move) items[i] = Value();
    }
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (v.isNull()) {
      out.clear();
      return {};
    }
    if (!v.isObject()) return Fail(typeError(v, typeName<T>(), c));
    // A flat map (a row) takes its members in one block instead of growing by doubling.
    if constexpr (requires { out.reserve(std::size_t{}); })
      out.reserve(out.size() + v.asObject().size());
    // The map is not cleared for an object: its members are added to the entries already there,
    // and equal keys are overwritten. Null is what empties it.
    for (auto& member : v.asObject()) {
      if constexpr (std::is_same_v<typename T::mapped_type, Value>) {
        // A Value takes whatever it is given, so it is decoded into its entry directly.
        Value& slot = out[member.first];
        if constexpr (Move) {
          slot = std::move(member.second);
        } else {
          slot = member.second;
        }
      } else {
        // Decoding into a fresh value means a repeated key replaces the earlier entry entirely
        // instead of merging with it, and a failure leaves that entry untouched. The key is moved
        // out last, once decoding has succeeded.
        typename T::mapped_type e{};
        Status st = decodeValue<Move>(member.second, e, c);
        if (!st) return st;
        if constexpr (Move) {
          out.insert_or_assign(std::move(member.first), std::move(e));
        } else {
          out.insert_or_assign(member.first, std::move(e));
        }
      }
    }
    return {};
  } else if constexpr (HasRecord<T>) {
    return decodeRecord<Move>(v, out, c);
  } else {
    static_assert(Unsupported<T>, "type has no JSON form: declare a Record or Codec for it");
  }
}

}  // namespace detail

template <class T>
void Encode(Writer& w, const T& v) {
  detail::encodeValue(w, v);
}

template <class T>
Status Marshal(const T& v, std::string& out, WriteOptions options) {
  // out may already hold the caller's text. Remembering its length lets a failure cut off just
  // what was appended here.
  std::size_t mark = out.size();
  Writer w(out, options);
  detail::encodeValue(w, v);
  Status st = w.status();
  if (!st) out.resize(mark);
  return st;
}

template <class T>
Result<std::string> Marshal(const T& v, WriteOptions options) {
  std::string out;
  Status st = Marshal(v, out, options);
  if (!st) return Fail(st.error());
  return out;
}

template <class T>
Status FromValue(const Value& v, T& out, DecodeOptions options) {
  detail::DecodeContext c{options, detail::typeName<T>(), {}};
  // Takes the copying form, so the caller's tree stays whole. After a failure, out may hold the
  // members decoded before it.
  return detail::decodeValue<false>(v, out, c);
}

template <class T>
Result<T> FromValue(const Value& v, DecodeOptions options) {
  T out{};
  Status st = FromValue(v, out, options);
  if (!st) return Fail(st.error());
  return out;
}

template <class T>
Result<T> FromValue(Value&& v, DecodeOptions options) {
  T out{};
  detail::DecodeContext c{options, detail::typeName<T>(), {}};
  // v has a name and is therefore an lvalue here, which is what the moving form takes.
  Status st = detail::decodeValue<true>(v, out, c);
  if (!st) return Fail(st.error());
  return out;
}

template <class T>
Status Unmarshal(std::string_view text, T& out, DecodeOptions options) {
  // The whole text is parsed before out is touched, so a syntax error leaves out unchanged, while
  // a later type mismatch may leave it partly filled. maxDepth is applied here alone, as FromValue
  // and Next start from values that are already parsed.
  Result<Value> v = Parse(text, ParseOptions{options.maxDepth});
  if (!v) return Fail(v.error());
  detail::DecodeContext c{options, detail::typeName<T>(), {}};
  // The tree belongs to this call and is dropped afterwards, so it can be taken apart.
  return detail::decodeValue<true>(*v, out, c);
}

template <class T>
Result<T> Unmarshal(std::string_view text, DecodeOptions options) {
  T out{};
  Status st = Unmarshal(text, out, options);
  if (!st) return Fail(st.error());
  return out;
}

template <class T>
Result<Value> ToValue(const T& v) {
  // The conversion goes through text, so the tree matches what a reader of the encoded record
  // would get. HTML escapes are switched off because the parser would just have to undo them.
  Result<std::string> text = Marshal(v, WriteOptions{.escapeHTML = false});
  if (!text) return Fail(text.error());
  // The depth limit is lifted: the text comes from a value already in memory, not from outside
  // input.
  return Parse(*text, ParseOptions{std::numeric_limits<std::size_t>::max()});
}

template <class T>
Result<std::optional<T>> Next(Decoder& d, DecodeOptions options) {
  Result<std::optional<Value>> v = d.next();
  if (!v) return Fail(v.error());
  // The end of the stream is a success holding an empty optional, which keeps it distinct from a
  // read error.
  if (!v->has_value()) return std::optional<T>();
  Result<T> out = FromValue<T>(std::move(**v), options);
  if (!out) return Fail(out.error());
  return std::optional<T>(std::move(*out));
}

}  // namespace vorn::platform::json
