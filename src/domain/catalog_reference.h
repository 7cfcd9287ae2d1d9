#pragma once
// The catalog-reference codec. Object-identifier values (regclass, regtype, regproc, ... and
// aclitem) only mean something inside one database instance, so they never travel as numbers:
// a portable PGCatalogReference (kind, schema, name, definition digest, signature) travels
// instead, inside row values as a prefixed wire text.
//
// This header is the one place that defines the wire form; every reader and writer of
// references goes through it. All operations are pure, thread-safe and never fail: they answer
// a truth value or an empty optional.
//
// Canonical JSON (wire texts, role-proof signatures, digest inputs): compact, record members in
// declaration order, map keys in ascending byte order, and the JSON writer's escapes with `<`,
// `>`, `&`, U+2028 and U+2029 written as \u003c, \u003e, \u0026, \u2028, \u2029.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "domain/records.h"
#include "platform/crypto/hash.h"
#include "platform/error/error.h"

namespace vorn::domain {

// Prefixes of the wire texts carried in row values.
inline constexpr std::string_view PGCatalogReferencePrefix = "pg-catalog-reference:";
inline constexpr std::string_view PGCatalogReferenceArrayPrefix = "pg-catalog-reference-array:";

// Canonical JSON of a record (see above). Objects held in json::Value members are maps, so
// their members are written in key byte order too. Fails only when the JSON writer fails (a
// number text that is no JSON number, a non-finite double), which the codec's own records
// cannot make it do.
template <class T>
platform::Result<std::string> CanonicalJSON(const T& value) {
  return platform::json::Marshal(
      value, platform::json::WriteOptions{.escapeHTML = true, .sortKeys = true});
}

// Lower-case hex SHA-256 (64 characters) of the canonical JSON of a definition record; an error
// of the writer is returned with no digest.
template <class T>
platform::Result<std::string> DefinitionDigest(const T& record);

// The reference kind of a column type: trims white space, lower-cases, drops one leading
// "pg_catalog." and answers the remainder when it is one of the ten kinds ("aclitem",
// "regclass", "regconfig", "regdictionary", "regoper", "regoperator", "regproc",
// "regprocedure", "regrole", "regtype"); otherwise "".
std::string PGCatalogReferenceKind(std::string_view typeName);

struct PGCatalogReferenceColumnKind {
  std::string Kind;    // "" when the element type is no reference kind
  bool Array = false;  // at least one "[]" was dropped
};
// The reference kind of a column type that may be an array of up to six dimensions ("regrole[]
// []" is an array of regrole). A seventh "[]" answers {"", false}.
PGCatalogReferenceColumnKind PGCatalogReferenceColumn(std::string_view typeName);

// Schema and name rule of every reference: 1 to 63 bytes of valid UTF-8 without NUL.
bool ValidPGReferenceIdentifier(std::string_view s);

// True for the pg_catalog type names that may travel as regtype references: "bool", "int2",
// "int4", "int8", "text", "bytea", "numeric", "varchar".
bool PortablePGTypeReference(std::string_view name);

// The argument-list signature of a portable operator or function of the given kind, or nullopt
// when the (kind, name) pair is not one of them.
std::optional<std::string_view> PortablePGCallable(std::string_view kind, std::string_view name);

// The regrole reference standing for object identifier 0 (no role).
PGCatalogReference EmptyPGRoleReference();

// True when `privileges` is at most 64 letters, each optionally followed by one "*" (grant
// option). The empty text qualifies.
bool ValidPGACLPrivileges(std::string_view privileges);

// Members of the records (declared in records.h):
//
// PGCatalogReference::Valid() - which objects may travel at all. Schema and name are valid
//   identifiers and the digest is 64 lower-case hex digits; then by kind:
//   - a portable callable (PortablePGCallable knows kind and name): schema "pg_catalog" and
//     exactly its signature; other regoper/regoperator/regproc/regprocedure names are invalid;
//   - "regrole": schema "pg_catalog", and no signature unless it is EmptyPGRoleReference();
//   - "aclitem": the signature is a readable role proof and the reference is exactly
//     NewPGACLReference of it;
//   - otherwise no signature, and "regtype" a portable type in "pg_catalog", "regclass" any
//     name outside the system schemas (information_schema, sys, sys_catalog, pg_*; any case),
//     "regconfig"/"regdictionary" "pg_catalog"."simple"; any other kind text is invalid.
// PGCatalogReference::Wire() - PGCatalogReferencePrefix + canonical JSON. The verification
//   results of the workbench are keyed by this text too.
// PGCatalogReferenceArray::Valid(kind) - kind is a normalised reference kind; both lists are
//   present; at most 6 dimensions, each of size >= 1 with lower + size - 1 within int32; the
//   element count is the product of the sizes (no dimension: no element); every non-null
//   element is a valid reference of exactly `kind`.
// PGCatalogReferenceArray::Wire() - PGCatalogReferenceArrayPrefix + canonical JSON.

// Reads a single reference wire text. Only the canonical text of a valid reference is accepted
// (JSON after the prefix at most 4096 bytes); anything else is "not a readable reference".
std::optional<PGCatalogReference> ReadPGCatalogReference(std::string_view text);

// Reads an array wire text whose elements must all be of `kind` (a normalised kind). Only the
// canonical text of an array valid for that kind is accepted.
std::optional<PGCatalogReferenceArray> ReadPGCatalogReferenceArray(std::string_view text,
                                                                   std::string_view kind);

// The aclitem reference of one item: the signature is the canonical JSON of the role proof
// {grantor, grantee, privileges}, the digest its SHA-256. A nullopt grantee is PUBLIC.
PGCatalogReference NewPGACLReference(const PGCatalogReference& grantor,
                                     const std::optional<PGCatalogReference>& grantee,
                                     std::string_view privileges);

// Reads the role proof of an aclitem reference's signature: at most 2048 bytes, privileges of
// the privilege pattern, valid regrole grantor and (unless PUBLIC) grantee, canonical text.
std::optional<PGACLRoleProof> ReadPGACLRoleProof(std::string_view signature);

// One aclitem in the server's text form, grantee "=" privileges "/" grantor.
struct PGACLText {
  std::string Grantee;  // "" for PUBLIC
  std::string Grantor;  // never empty
  std::string Privileges;
};
// Parses the server's text of one aclitem. Roles may be quoted ("" inside stands for one
// quotation mark); an unquoted role must not be all digits nor contain '"', '=' or '/'.
std::optional<PGACLText> ReadPGACLText(std::string_view text);

// ---------------------------------------------------------------------------------------------

template <class T>
platform::Result<std::string> DefinitionDigest(const T& record) {
  auto text = CanonicalJSON(record);
  if (!text) return platform::Fail(std::move(text.error()));
  return platform::crypto::SHA256Hex(*text);
}

}  // namespace vorn::domain
