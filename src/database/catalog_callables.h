#pragma once
// Catalog references of operators and functions, of the simple text-search configuration and
// dictionary, and of aclitem values.
//
// Only objects whose definition can be proved identical on another server are admitted: the
// four built-in callables of the portable whitelist (checked against their implementation
// symbol, argument and result types), the built-in "simple" configuration mapping every token
// to the built-in "simple" dictionary, and aclitem values whose roles exist. Everything else
// yields ErrUnverifiablePGReference and is left as read by capture.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "database/catalog_refs.h"

namespace vorn::database {

// ---- digest records --------------------------------------------------------------------------

struct pgCallableRecord {
  std::string Left;            // first argument type
  std::string Right;           // second argument type
  std::string Returns;         // result type
  std::string Implementation;  // the function's source symbol
  bool Strict = false;
};

struct pgDictionaryRecord {
  std::string Version;  // the server's whole version text
  std::string Encoding;
  std::string Collation;
  std::string CharacterType;
};

struct pgConfigurationRecord {
  std::string Dictionary;                    // digest of the simple dictionary's reference
  std::vector<std::vector<int64_t>> Tokens;  // [token type, sequence number] per mapping
};

// ---- derivations -----------------------------------------------------------------------------

// regoper, regoperator, regproc, regprocedure. By identifier, or by name after the reference
// has passed the whitelist (schema pg_catalog, known name, exact signature).
platform::Result<pgDerivedReference> pgCallableCatalogReference(
    const platform::Context& ctx, queryer q, std::string_view kind, std::string_view oid,
    std::string_view schema, std::string_view name, std::string_view signature);

// regconfig (and regdictionary, handed to pgSearchDictionary).
platform::Result<pgDerivedReference> pgSearchCatalogReference(const platform::Context& ctx,
                                                              queryer q,
                                                              std::string_view kind,
                                                              std::string_view oid,
                                                              std::string_view schema,
                                                              std::string_view name);

platform::Result<pgDerivedReference> pgSearchDictionary(const platform::Context& ctx,
                                                        queryer q, std::string_view oid,
                                                        std::string_view schema,
                                                        std::string_view name);

// The SQL text of a callable lookup: the operator query for regoper/regoperator, the function
// query otherwise; filtered by identifier or by name.
std::string pgCallableQuery(std::string_view kind, bool byOID);

// ---- aclitem ---------------------------------------------------------------------------------

// The role references of one page capture, by role name; a role that does not exist is held
// as an empty (invalid) reference.
using pgACLRoleCache = std::map<std::string, domain::PGCatalogReference, std::less<>>;

struct pgACLCapture {
  std::string wire;       // the wire text, when captured
  bool captured = false;  // replace the value only when true
};

// Captures one aclitem value (scalar: the item text; array: the JSON text of [dimension text,
// nested item list]). Unreadable text, a missing role or a malformed array leave it not
// captured without error; only a failing role lookup is an error.
platform::Result<pgACLCapture> capturePGACL(const pgCatalogSource& source,
                                            const platform::Context& ctx, queryer q,
                                            std::string_view value, bool array,
                                            pgACLRoleCache& cache);

// Re-derives the roles named by an aclitem reference's signature on the connected server; the
// identifier text is "grantor/grantee", "grantor/0" for PUBLIC.
platform::Result<pgDerivedReference> verifyPGACLRoleReference(const pgCatalogSource& source,
                                                              const platform::Context& ctx,
                                                              queryer q,
                                                              std::string_view signature);

// The dimensions and item texts of an aclitem array as the row reader delivers it.
struct pgACLArray {
  std::vector<domain::PGReferenceArrayDimension> Dimensions;
  std::vector<std::optional<std::string>> Items;  // storage order; nullopt for NULL
};
std::optional<pgACLArray> pgACLArrayText(std::string_view text);

}  // namespace vorn::database

namespace vorn::platform::json {

template <>
struct Record<database::pgCallableRecord> {
  using T = database::pgCallableRecord;
  static constexpr auto fields = std::make_tuple(
      Field("Left", &T::Left), Field("Right", &T::Right), Field("Returns", &T::Returns),
      Field("Implementation", &T::Implementation), Field("Strict", &T::Strict));
};

template <>
struct Record<database::pgDictionaryRecord> {
  using T = database::pgDictionaryRecord;
  static constexpr auto fields =
      std::make_tuple(Field("Version", &T::Version), Field("Encoding", &T::Encoding),
                      Field("Collation", &T::Collation), Field("CharacterType", &T::CharacterType));
};

template <>
struct Record<database::pgConfigurationRecord> {
  using T = database::pgConfigurationRecord;
  static constexpr auto fields =
      std::make_tuple(Field("Dictionary", &T::Dictionary), Field("Tokens", &T::Tokens));
};

}  // namespace vorn::platform::json
