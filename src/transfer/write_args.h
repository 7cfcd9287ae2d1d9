#pragma once
// What the statement builder writes for one value: a plain value it binds as an argument, or one
// of eight typed write arguments that it recognises by their type and renders with the cast or
// constructor the target needs. Each argument is a distinct type so that, say, the byte image of
// a bit array can never be bound as an ordinary byte string by mistake.
#include <cstdint>
#include <string>
#include <variant>

namespace vorn::transfer {

// A byte string (binary column values); never mixed up with text.
struct byteString {
  std::string data;
  bool operator==(const byteString&) const = default;
};

// KingbaseES fixed bit types other than PG_CATALOG."BIT", and SYS.BIT: the 0 and 1 digits,
// written inline as B'...'.
struct kingbaseBitLiteral {
  std::string digits;
  bool operator==(const kingbaseBitLiteral&) const = default;
};

// The binary array image of SYS.BIT values.
struct kingbaseBitArrayArgument {
  std::string image;
  bool operator==(const kingbaseBitArrayArgument&) const = default;
};

// The bytes of a KingbaseES native binary value, cast to bytea on the server.
struct kingbaseBlobArgument {
  std::string bytes;
  bool operator==(const kingbaseBlobArgument&) const = default;
};

// The text of an OceanBase roaring bitmap (its comma-separated members; empty for none).
struct oceanBitmapArgument {
  std::string text;
  bool operator==(const oceanBitmapArgument&) const = default;
};

// An OceanBase geometry: the WKB bytes and the spatial reference they belong to.
struct oceanSpatialArgument {
  std::string wkb;
  uint32_t srid = 0;
  bool operator==(const oceanSpatialArgument&) const = default;
};

// The binary image of an openGauss sparse vector (or of an array of them), sent as a binary
// parameter.
struct openGaussSparseArgument {
  std::string image;
  bool operator==(const openGaussSparseArgument&) const = default;
};

// The byte of a one-byte "char" value, as a signed integer.
struct pgCharArgument {
  int64_t code = 0;
  bool operator==(const pgCharArgument&) const = default;
};

// The canonical array text of "char" codes in decimal ({97,98}).
struct pgCharArrayArgument {
  std::string text;
  bool operator==(const pgCharArrayArgument&) const = default;
};

// A write value. std::monostate is SQL NULL. The plain alternatives: a signed 64-bit integer;
// a 64-bit float; a boolean; a 32-bit integer (years); an unsigned 64-bit integer (OceanBase
// bits); a text (strings, and decimal numbers as their plain text); a byte string.
using writeValue =
    std::variant<std::monostate, int64_t, double, bool, int32_t, uint64_t, std::string, byteString,
                 kingbaseBitLiteral, kingbaseBitArrayArgument, kingbaseBlobArgument,
                 oceanBitmapArgument, oceanSpatialArgument, openGaussSparseArgument,
                 pgCharArgument, pgCharArrayArgument>;

}  // namespace vorn::transfer
