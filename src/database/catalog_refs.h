#pragma once
// Catalog references of PostgreSQL-family servers: capture and verification.
//
// Capture (source side): after a page of rows is read, every object identifier held in a
// reg* or aclitem column is replaced by the portable wire text of a catalog reference when
// the object lies in the portable range and its definition can be digested; anything else is
// left exactly as read. Verification (target side): a reference is derived again on the
// target by schema, name and signature and must equal the given one field by field; the
// target's object identifier is answered so that the write can check it again.
//
// One derivation, pgCatalogReference, serves both: by object identifier (capture) or by schema
// and name (verification). regtype, regclass and regrole are derived here; the callable,
// text-search and aclitem kinds in catalog_callables.h. Wire form and validity rules are
// those of domain/catalog_reference.h.
//
// Catalog values always travel as statement arguments; the only identifier written into SQL
// text is the quoted table name of the target lock.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "database/adapter.h"
#include "domain/catalog_reference.h"
#include "domain/records.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/record.h"
#include "platform/sql/db.h"

namespace vorn::database {

// "目录对象不在可核验的类型或定义范围内": the object is outside what can be proved identical on
// another server. Recognised through wrapping (Error::Is).
extern const platform::Error ErrUnverifiablePGReference;

// What the derivations use of an adapter: its engine and its structure reader.
// pgCatalogSourceOf gives it for an Adapter; engines no local server can stand in for are
// tested with an engine name and a reader of their own.
using pgTableReader = std::function<platform::Result<domain::DbTable>(
    const platform::Context&, queryer, std::string_view schema, std::string_view name)>;
struct pgCatalogSource {
  std::string engine;        // "KingbaseES", "openGauss", ...
  pgTableReader readTable;   // run on the derivation's queryer
};
// The source of an adapter; it refers to the adapter, which must outlive it.
pgCatalogSource pgCatalogSourceOf(const Adapter& adapter);

// A catalog-reference column of a page, as the row reader projects it.
struct pgCatalogRefProjection {
  std::string kind;    // one of the ten reference kinds
  bool array = false;  // the column is an array of that kind
};

// A derived reference and the object identifier text it was found under.
struct pgDerivedReference {
  domain::PGCatalogReference reference;
  std::string oid;
};

// ---- digest records (canonical JSON member names are part of the digest) ------------------

struct pgTypeRecord {
  std::string Kind;       // typtype
  std::string Category;   // typcategory
  std::string Alignment;  // typalign
  std::string Storage;    // typstorage
  int64_t Length = 0;     // typlen
  bool ByValue = false;   // typbyval
};

struct pgRelationRecord {
  domain::DbTable Table;
  // Each element the canonical JSON of [attnum, collation schema, name, collate, ctype];
  // null when no column is collatable.
  std::optional<std::vector<std::string>> Collations;
  std::optional<std::vector<std::string>> Indexes;  // pg_get_indexdef texts; null when none
  std::string DefaultCollation;
  std::string DefaultCharacterType;
};

struct pgRoleRecord {
  bool Superuser = false;
  bool Inherit = false;
  bool CreateRole = false;
  bool CreateDatabase = false;
  bool Login = false;
  bool Replication = false;
  bool BypassRLS = false;
  std::string Administration;  // openGauss: its comma-joined administrator columns
};

// Lower-case hex SHA-256 of the record's canonical JSON; a writer failure is returned.
template <class T>
platform::Result<std::string> digestPGReference(const T& record) {
  return domain::DefinitionDigest(record);
}

// ---- operations ------------------------------------------------------------------------------

// Replaces every capturable reference value of the page (rows changed in place) by its wire
// text, leaving other values as read. Runs in the queryer of the page read. The first error
// ends the capture; values replaced before it stay replaced.
platform::Status addPGCatalogReferences(const Adapter& adapter, const platform::Context& ctx,
                                        queryer q, std::vector<domain::Row>& rows,
                                        const std::map<std::string, pgCatalogRefProjection>& columns);
platform::Status addPGCatalogReferences(const pgCatalogSource& source,
                                        const platform::Context& ctx, queryer q,
                                        std::vector<domain::Row>& rows,
                                        const std::map<std::string, pgCatalogRefProjection>& columns);

// Proves on the target that `ref` names an object with the same definition; answers the
// target's object identifier text ("grantor/grantee" for aclitem). With a transaction, runs in
// it and, for regclass, first locks the table until the transaction ends. A non-empty
// `expectedOID` (found at preview) must equal the identifier derived now.
platform::Result<std::string> VerifyPGCatalogReference(Adapter& adapter, const platform::Context& ctx,
                                                       platform::sql::Tx* tx,
                                                       const domain::PGCatalogReference& ref,
                                                       std::string_view expectedOID);
// The same with the pool given as `pool` (used when `tx` is null).
platform::Result<std::string> VerifyPGCatalogReference(const pgCatalogSource& source,
                                                       const platform::Context& ctx, queryer pool,
                                                       platform::sql::Tx* tx,
                                                       const domain::PGCatalogReference& ref,
                                                       std::string_view expectedOID);

// The reference of one object of `kind`: by object identifier when `oid` is not empty, else by
// schema and name (and, for callables, aclitem and the zero role, by the signature).
platform::Result<pgDerivedReference> pgCatalogReference(const Adapter& adapter,
                                                        const platform::Context& ctx,
                                                        queryer q, std::string_view kind,
                                                        std::string_view oid,
                                                        std::string_view schema,
                                                        std::string_view name,
                                                        std::string_view signature);
platform::Result<pgDerivedReference> pgCatalogReference(const pgCatalogSource& source,
                                                        const platform::Context& ctx,
                                                        queryer q, std::string_view kind,
                                                        std::string_view oid,
                                                        std::string_view schema,
                                                        std::string_view name,
                                                        std::string_view signature);

// The regrole reference of a role, by identifier or (when `oid` is empty) by its exact name.
// No such role: ErrNoRows. The identifier "0" is the zero-OID role, answered without a query.
platform::Result<pgDerivedReference> pgRoleReference(const platform::Context& ctx,
                                                     queryer q, std::string_view engine,
                                                     std::string_view oid,
                                                     std::string_view roleName);

// The definition digest of a table: its structure, column collations, index definitions and,
// when a column is collatable, the database defaults.
platform::Result<std::string> digestPGRelation(const pgCatalogSource& source,
                                               const platform::Context& ctx, queryer q,
                                               std::string_view oid,
                                               const domain::DbTable& table);

// The object identifiers of a reg* array in the server's binary array form (hex text).
struct pgReferenceArrayOIDs {
  std::vector<domain::PGReferenceArrayDimension> Dimensions;
  std::vector<std::string> Elements;  // decimal identifiers, "" for NULL; storage order
};
std::optional<pgReferenceArrayOIDs> pgCatalogReferenceArrayOIDs(std::string_view hex);

// The SQL text of the role lookup (exposed so the engine-specific columns can be checked).
std::string pgRoleQuery(std::string_view engine, bool byOID);
// The SQL text of the relation lookup.
std::string pgRelationQuery(std::string_view engine, bool byOID);

}  // namespace vorn::database

namespace vorn::platform::json {

template <>
struct Record<database::pgTypeRecord> {
  using T = database::pgTypeRecord;
  static constexpr auto fields = std::make_tuple(
      Field("Kind", &T::Kind), Field("Category", &T::Category), Field("Alignment", &T::Alignment),
      Field("Storage", &T::Storage), Field("Length", &T::Length), Field("ByValue", &T::ByValue));
};

template <>
struct Record<database::pgRelationRecord> {
  using T = database::pgRelationRecord;
  static constexpr auto fields =
      std::make_tuple(Field("Table", &T::Table), Field("Collations", &T::Collations),
                      Field("Indexes", &T::Indexes), Field("DefaultCollation", &T::DefaultCollation),
                      Field("DefaultCharacterType", &T::DefaultCharacterType));
};

template <>
struct Record<database::pgRoleRecord> {
  using T = database::pgRoleRecord;
  static constexpr auto fields = std::make_tuple(
      Field("Superuser", &T::Superuser), Field("Inherit", &T::Inherit),
      Field("CreateRole", &T::CreateRole), Field("CreateDatabase", &T::CreateDatabase),
      Field("Login", &T::Login), Field("Replication", &T::Replication),
      Field("BypassRLS", &T::BypassRLS), Field("Administration", &T::Administration));
};

}  // namespace vorn::platform::json
