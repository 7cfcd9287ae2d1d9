#pragma once
// The shared records of the whole system: what the workspace store keeps, what plan and snapshot
// files hold, what the browser sends and receives, what the database readers fill and what the
// transfer engine compares. Each record is a plain struct; its JSON form is declared once, beside
// it, as a json::Record specialisation, and the generic encoder/decoder of platform/json does the
// rest.
//
// JSON form, for every record below:
// - keys are written in declaration order;
// - OmitEmpty keys are left out when the field is empty (empty text, false, 0, an empty list, an
//   absent optional); every other key is always written;
// - a list is written as a list, `[]` when empty (readers of these documents expect a list);
//   the one list whose absence means something, DbTable::Rows, is optional and written null
//   when absent;
// - std::optional<T> is Go's pointer: absent is written as null, or left out under OmitEmpty, and
//   an optional text keeps "absent" apart from "" (Column::DefaultValue);
// - row maps write their keys in ascending byte order;
// - every member has a default, so a designated initializer names only what it sets;
// - reading leaves missing keys at their zero values and ignores undeclared keys, unless the
//   reader of a document asks for Unknown::Refuse.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "domain/row.h"
#include "platform/json/record.h"
#include "platform/json/value.h"

namespace vorn::domain {

// Engine names, compared exactly.
inline constexpr std::string_view EngineOceanBase = "OceanBase";  // MySQL compatibility mode only
inline constexpr std::string_view EngineKingbaseES = "KingbaseES";
inline constexpr std::string_view EngineOpenGauss = "openGauss";
// The two engines of the PostgreSQL family.
inline constexpr bool PGFamilyEngine(std::string_view engine) {
  return engine == EngineKingbaseES || engine == EngineOpenGauss;
}

// One of the three engine names, exactly.
inline bool validEngine(std::string_view name) {
  return name == EngineOceanBase || name == EngineKingbaseES || name == EngineOpenGauss;
}

// domain::Row (row.h): one row read from a table, column name to its JSON-safe value (the
// encodings of the row reader, tagged texts included). Written with its keys in ascending byte
// order.

// A saved database connection. It never holds the password.
struct Connection {
  std::string ID{};
  std::string Name{};
  std::string Engine{};  // "OceanBase", "KingbaseES" or "openGauss"
  std::string Host{};    // host name or IP address; IPv6 may be in square brackets
  int32_t Port = 0;      // 1 to 65535
  std::string Username{};
  std::vector<std::string> Databases{};  // the first is the one Open uses when none is named
  std::string DefaultDatabase{};         // omitted when empty
  std::string Version{};                 // server version text as identified
  std::string Mode{};                    // compatibility mode as identified ("MySQL", "A", ...)
  std::string ConnectionString{};        // omitted when empty; password-free normalized form only
};

// The connection, database and schema an operation addresses.
struct Scope {
  std::string ConnectionID{};
  std::string Database{};
  std::string Schema{};  // for OceanBase the database itself
};

// The members of an OceanBase ENUM or SET column.
struct OceanChoiceType {
  std::vector<std::string> Members{};  // in declaration order
  std::string Charset{};
  std::string Collation{};
};

// The user-defined type a PostgreSQL-family column depends on.
struct PGTypeDependency {
  std::string Namespace{};
  std::string Name{};
  std::string Kind{};                 // "enum", "domain" or "composite"
  bool Array = false;                 // omitted when false
  std::vector<std::string> Labels{};  // enum labels in sort order; omitted when empty
  std::string PlainBase{};            // base type of a plain domain; omitted when empty
};

// One column with its engine facts. Only Name, Type and Nullable are always written.
struct Column {
  std::string Name{};
  std::string Type{};  // declared type as the catalog prints it
  bool Nullable = false;
  // Absent when the column has no default; an empty default stays "" and is written.
  std::optional<std::string> DefaultValue{};
  std::string Comment{};
  bool PrimaryKey = false;
  bool Generated = false;
  std::string Identity{};  // "auto_increment", "always", "by_default" or empty
  bool OwnedSequence = false;
  std::optional<OceanChoiceType> OceanChoices{};
  bool OceanCollectionText = false;
  bool OceanCollectionFloat = false;
  std::optional<PGTypeDependency> PGType{};
  std::string PGProtectedStorage{};  // "unverified", "encrypted", "bare" or empty
  std::string PGLocalType{};         // "pg_catalog.<name>" for server-local types, else empty
};

// One index.
struct DbIndex {
  std::string Name{};                  // "PRIMARY" for the OceanBase primary key
  std::vector<std::string> Columns{};  // key columns in key order; expression parts not listed
  bool Unique = false;
  bool Primary = false;  // omitted when false
  bool Partial = false;  // not a plain column index; omitted when false
};

// One outgoing foreign key.
struct ForeignKey {
  std::string Name{};
  std::vector<std::string> Columns{};
  std::string ReferencedSchema{};  // OceanBase: the database
  std::string ReferencedTable{};
  std::vector<std::string> ReferencedColumns{};  // pairwise with Columns
};

// A table, view or foreign table with its structure and, where read, its rows.
struct DbTable {
  std::string Name{};
  std::string Comment{};           // empty when none; always written
  std::string Kind{};              // "table", "view" or "foreign-table"
  std::vector<Column> Columns{};   // in ordinal order
  std::vector<DbIndex> Indexes{};  // ordered by name
  // Rows read; nullopt (written null) when the rows were not read, which fingerprints keep
  // apart from a table read with no rows. Table listings set an empty list.
  std::optional<std::vector<Row>> Rows{};
  std::string Definition{};               // view definition; omitted when empty
  std::vector<ForeignKey> ForeignKeys{};  // outgoing, ordered by name; omitted when empty
};

// One schema of the catalog tree shown to the user.
struct DbSchema {
  std::string Name{};
  std::vector<DbTable> Tables{};  // filled only for the selected schema
};

// One database of the catalog tree shown to the user.
struct DbDatabase {
  std::string Name{};
  std::vector<DbSchema> Schemas{};
};

// The portable description of the catalog object a reg* or aclitem value points to. Validity,
// wire text and reading are in catalog_reference.h.
struct PGCatalogReference {
  std::string Kind{};  // one of the ten reference kinds
  std::string Schema{};
  std::string Name{};
  std::string Digest{};     // 64 lower-case hex digits
  std::string Signature{};  // kind-specific; omitted when empty

  bool operator==(const PGCatalogReference&) const = default;

  // See catalog_reference.h.
  bool Valid() const;
  std::string Wire() const;
};

struct PGReferenceArrayDimension {
  int32_t Lower = 0;
  int32_t Size = 0;

  bool operator==(const PGReferenceArrayDimension&) const = default;
};

// An array value of catalog references. Both lists keep "absent" (written as null, and refused
// by Valid) apart from an empty list.
struct PGCatalogReferenceArray {
  std::optional<std::vector<PGReferenceArrayDimension>> Dimensions{};  // outermost first
  // Row-major, the last dimension varying fastest; nullopt for a NULL element.
  std::optional<std::vector<std::optional<PGCatalogReference>>> Elements{};

  bool operator==(const PGCatalogReferenceArray&) const = default;

  // See catalog_reference.h.
  bool Valid(std::string_view kind) const;
  std::string Wire() const;
};

// The portable form of one aclitem value; its canonical JSON is the Signature of an aclitem
// reference.
struct PGACLRoleProof {
  PGCatalogReference Grantor{};                 // a regrole reference
  std::optional<PGCatalogReference> Grantee{};  // a regrole reference; nullopt (null) for PUBLIC
  std::string Privileges{};                     // privilege letters as the aclitem text has them

  bool operator==(const PGACLRoleProof&) const = default;
};

// A DbTable of a snapshot (use it wherever a DbTable is wanted). In JSON the table's keys stand
// flat at the same level as the three added keys.
struct SnapshotTable : DbTable {
  bool IncludeStructure = false;
  bool IncludeData = false;
  int32_t RowCount = 0;  // omitted when 0
};

// A captured source, live or from a version package.
struct Snapshot {
  std::string ID{};
  std::string Name{};
  std::string PackageKind{};  // "structure" or "data" for a package snapshot; omitted when empty
  std::string Engine{};
  std::string SourceVersion{};  // omitted when empty
  std::string SourceMode{};     // omitted when empty
  std::string ConnectionName{};
  std::string Database{};
  std::string Schema{};
  std::string CreatedAt{};    // UTC, RFC 3339
  std::string Description{};  // omitted when empty
  std::vector<SnapshotTable> Tables{};
};

// One type-mapping rule.
struct RuleMapping {
  std::string ID{};
  std::string SourceType{};
  std::string Condition{};  // empty for none; always written
  std::string TargetType{};
  std::string Parameters{};       // "fixed" takes FixedParameters; anything else inherits
  std::string FixedParameters{};  // omitted when empty
  std::string Note{};             // omitted when empty
  std::string Table{};            // restricts the rule to one table; omitted when empty
  std::string Column{};           // restricts the rule to one column; omitted when empty

  bool operator==(const RuleMapping&) const = default;
};

// The policy of one common type family in a built-in rule set.
struct BuiltInTypePolicy {
  std::string SourceType{};
  std::vector<std::string> TargetTypes{};  // omitted when empty
  std::string Note{};

  bool operator==(const BuiltInTypePolicy&) const = default;
};

// A type-mapping rule set between two engines.
struct RuleSet {
  std::string ID{};
  std::string Name{};
  std::string SourceEngine{};
  std::string TargetEngine{};
  bool BuiltIn = false;
  std::string SourceVersion{};
  std::string TargetVersion{};
  std::string Mode{};
  std::string Description{};  // omitted when empty
  std::vector<RuleMapping> Mappings{};
  std::vector<BuiltInTypePolicy> CommonTypePolicies{};  // omitted when empty

  // Equal in every field, lists element by element in order.
  bool operator==(const RuleSet&) const = default;
};

// The outcome of one table in a SyncRecord.
struct TableResult {
  std::string Table{};
  std::string WriteMode{};                     // omitted when empty
  std::vector<std::string> PreservedFields{};  // omitted when empty
  int32_t UnmatchedSourceRows = 0;             // omitted when 0
  std::optional<int64_t> RowsCleared{};        // omitted when absent; 0 is written
  std::string Status{};                        // "applied", "skipped" or "failed"
  std::string Message{};
  int64_t Inserts = 0;
  int64_t Updates = 0;
  bool Structure = false;
};

// A history record of an apply or a verification.
struct SyncRecord {
  std::string ID{};
  std::string Actor{};       // omitted when empty
  std::string VerifiedBy{};  // omitted when empty
  std::string Label{};
  std::string Kind{};  // "structure" or "data"; omitted when empty
  std::string Source{};
  std::string Target{};
  std::string CreatedAt{};  // UTC, RFC 3339 with fractional seconds
  std::string Status{};     // "success", "partial", "failed", "cancelled", "verification_required"
  int32_t Applied = 0;
  int32_t Skipped = 0;
  std::optional<int64_t> RowsCleared{};  // absent when no table was truncated; 0 is written
  int64_t RowsInserted = 0;
  int64_t RowsUpdated = 0;
  std::vector<TableResult> Results{};  // an empty list, never null
  std::string RuleName{};              // omitted when empty
  std::string SourceCapturedAt{};      // omitted when empty
};

}  // namespace vorn::domain

// ---- JSON forms ------------------------------------------------------------------------------

namespace vorn::platform::json {

namespace domain_detail {
// The field list of a base record, re-addressed to a derived one, so that a derived record
// (Go's embedding) lists its base's members flat without declaring them twice.
template <class Derived, class Base, class... Ms>
constexpr auto rebaseFields(const std::tuple<FieldSpec<Base, Ms>...>& fields) {
  return std::apply(
      [](const auto&... f) {
        return std::make_tuple(FieldSpec<Derived, typename std::remove_cvref_t<decltype(f)>::Type>{
            f.key, f.member, f.omitEmpty, f.embedded}...);
      },
      fields);
}
}  // namespace domain_detail

template <>
struct Record<domain::Connection> {
  using T = domain::Connection;
  static constexpr std::string_view name = "Connection";
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::ID), Field("name", &T::Name), Field("engine", &T::Engine),
      Field("host", &T::Host), Field("port", &T::Port), Field("username", &T::Username),
      Field("databases", &T::Databases), Field("defaultDatabase", &T::DefaultDatabase, OmitEmpty),
      Field("version", &T::Version), Field("mode", &T::Mode),
      Field("connectionString", &T::ConnectionString, OmitEmpty));
};

template <>
struct Record<domain::Scope> {
  using T = domain::Scope;
  static constexpr std::string_view name = "Scope";
  static constexpr auto fields =
      std::make_tuple(Field("connectionId", &T::ConnectionID), Field("database", &T::Database),
                      Field("schema", &T::Schema));
};

template <>
struct Record<domain::OceanChoiceType> {
  using T = domain::OceanChoiceType;
  static constexpr std::string_view name = "OceanChoiceType";
  static constexpr auto fields =
      std::make_tuple(Field("members", &T::Members), Field("charset", &T::Charset),
                      Field("collation", &T::Collation));
};

template <>
struct Record<domain::PGTypeDependency> {
  using T = domain::PGTypeDependency;
  static constexpr std::string_view name = "PGTypeDependency";
  static constexpr auto fields = std::make_tuple(
      Field("namespace", &T::Namespace), Field("name", &T::Name), Field("kind", &T::Kind),
      Field("array", &T::Array, OmitEmpty), Field("labels", &T::Labels, OmitEmpty),
      Field("plainBase", &T::PlainBase, OmitEmpty));
};

template <>
struct Record<domain::Column> {
  using T = domain::Column;
  static constexpr std::string_view name = "Column";
  static constexpr auto fields = std::make_tuple(
      Field("name", &T::Name), Field("type", &T::Type), Field("nullable", &T::Nullable),
      Field("defaultValue", &T::DefaultValue, OmitEmpty), Field("comment", &T::Comment, OmitEmpty),
      Field("primaryKey", &T::PrimaryKey, OmitEmpty), Field("generated", &T::Generated, OmitEmpty),
      Field("identity", &T::Identity, OmitEmpty),
      Field("ownedSequence", &T::OwnedSequence, OmitEmpty),
      Field("oceanChoices", &T::OceanChoices, OmitEmpty),
      Field("oceanCollectionText", &T::OceanCollectionText, OmitEmpty),
      Field("oceanCollectionFloat", &T::OceanCollectionFloat, OmitEmpty),
      Field("pgType", &T::PGType, OmitEmpty),
      Field("pgProtectedStorage", &T::PGProtectedStorage, OmitEmpty),
      Field("pgLocalType", &T::PGLocalType, OmitEmpty));
};

template <>
struct Record<domain::DbIndex> {
  using T = domain::DbIndex;
  static constexpr std::string_view name = "DbIndex";
  static constexpr auto fields = std::make_tuple(
      Field("name", &T::Name), Field("columns", &T::Columns), Field("unique", &T::Unique),
      Field("primary", &T::Primary, OmitEmpty), Field("partial", &T::Partial, OmitEmpty));
};

template <>
struct Record<domain::ForeignKey> {
  using T = domain::ForeignKey;
  static constexpr std::string_view name = "ForeignKey";
  static constexpr auto fields =
      std::make_tuple(Field("name", &T::Name), Field("columns", &T::Columns),
                      Field("referencedSchema", &T::ReferencedSchema),
                      Field("referencedTable", &T::ReferencedTable),
                      Field("referencedColumns", &T::ReferencedColumns));
};

template <>
struct Record<domain::DbTable> {
  using T = domain::DbTable;
  static constexpr std::string_view name = "DbTable";
  static constexpr auto fields = std::make_tuple(
      Field("name", &T::Name), Field("comment", &T::Comment), Field("kind", &T::Kind),
      Field("columns", &T::Columns), Field("indexes", &T::Indexes), Field("rows", &T::Rows),
      Field("definition", &T::Definition, OmitEmpty),
      Field("foreignKeys", &T::ForeignKeys, OmitEmpty));
};

template <>
struct Record<domain::DbSchema> {
  using T = domain::DbSchema;
  static constexpr std::string_view name = "DbSchema";
  static constexpr auto fields =
      std::make_tuple(Field("name", &T::Name), Field("tables", &T::Tables));
};

template <>
struct Record<domain::DbDatabase> {
  using T = domain::DbDatabase;
  static constexpr std::string_view name = "DbDatabase";
  static constexpr auto fields =
      std::make_tuple(Field("name", &T::Name), Field("schemas", &T::Schemas));
};

template <>
struct Record<domain::PGCatalogReference> {
  using T = domain::PGCatalogReference;
  static constexpr std::string_view name = "PGCatalogReference";
  static constexpr auto fields =
      std::make_tuple(Field("kind", &T::Kind), Field("schema", &T::Schema), Field("name", &T::Name),
                      Field("digest", &T::Digest), Field("signature", &T::Signature, OmitEmpty));
};

template <>
struct Record<domain::PGReferenceArrayDimension> {
  using T = domain::PGReferenceArrayDimension;
  static constexpr std::string_view name = "PGReferenceArrayDimension";
  static constexpr auto fields =
      std::make_tuple(Field("lower", &T::Lower), Field("size", &T::Size));
};

template <>
struct Record<domain::PGCatalogReferenceArray> {
  using T = domain::PGCatalogReferenceArray;
  static constexpr std::string_view name = "PGCatalogReferenceArray";
  static constexpr auto fields =
      std::make_tuple(Field("dimensions", &T::Dimensions), Field("elements", &T::Elements));
};

template <>
struct Record<domain::PGACLRoleProof> {
  using T = domain::PGACLRoleProof;
  static constexpr std::string_view name = "PGACLRoleProof";
  static constexpr auto fields = std::make_tuple(Field("grantor", &T::Grantor),
                                                 Field("grantee", &T::Grantee),  // null for PUBLIC
                                                 Field("privileges", &T::Privileges));
};

template <>
struct Record<domain::SnapshotTable> {
  using T = domain::SnapshotTable;
  static constexpr std::string_view name = "SnapshotTable";
  static constexpr auto fields =
      std::tuple_cat(domain_detail::rebaseFields<T>(Record<domain::DbTable>::fields),
                     std::make_tuple(Field("includeStructure", &T::IncludeStructure),
                                     Field("includeData", &T::IncludeData),
                                     Field("rowCount", &T::RowCount, OmitEmpty)));
};

template <>
struct Record<domain::Snapshot> {
  using T = domain::Snapshot;
  static constexpr std::string_view name = "Snapshot";
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::ID), Field("name", &T::Name),
      Field("packageKind", &T::PackageKind, OmitEmpty), Field("engine", &T::Engine),
      Field("sourceVersion", &T::SourceVersion, OmitEmpty),
      Field("sourceMode", &T::SourceMode, OmitEmpty), Field("connectionName", &T::ConnectionName),
      Field("database", &T::Database), Field("schema", &T::Schema),
      Field("createdAt", &T::CreatedAt), Field("description", &T::Description, OmitEmpty),
      Field("tables", &T::Tables));
};

template <>
struct Record<domain::RuleMapping> {
  using T = domain::RuleMapping;
  static constexpr std::string_view name = "RuleMapping";
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::ID), Field("sourceType", &T::SourceType), Field("condition", &T::Condition),
      Field("targetType", &T::TargetType), Field("parameters", &T::Parameters),
      Field("fixedParameters", &T::FixedParameters, OmitEmpty), Field("note", &T::Note, OmitEmpty),
      Field("table", &T::Table, OmitEmpty), Field("column", &T::Column, OmitEmpty));
};

template <>
struct Record<domain::BuiltInTypePolicy> {
  using T = domain::BuiltInTypePolicy;
  static constexpr std::string_view name = "BuiltInTypePolicy";
  static constexpr auto fields =
      std::make_tuple(Field("sourceType", &T::SourceType),
                      Field("targetTypes", &T::TargetTypes, OmitEmpty), Field("note", &T::Note));
};

template <>
struct Record<domain::RuleSet> {
  using T = domain::RuleSet;
  static constexpr std::string_view name = "RuleSet";
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::ID), Field("name", &T::Name), Field("sourceEngine", &T::SourceEngine),
      Field("targetEngine", &T::TargetEngine), Field("builtIn", &T::BuiltIn),
      Field("sourceVersion", &T::SourceVersion), Field("targetVersion", &T::TargetVersion),
      Field("mode", &T::Mode), Field("description", &T::Description, OmitEmpty),
      Field("mappings", &T::Mappings),
      Field("commonTypePolicies", &T::CommonTypePolicies, OmitEmpty));
};

template <>
struct Record<domain::TableResult> {
  using T = domain::TableResult;
  static constexpr std::string_view name = "TableResult";
  static constexpr auto fields =
      std::make_tuple(Field("table", &T::Table), Field("writeMode", &T::WriteMode, OmitEmpty),
                      Field("preservedFields", &T::PreservedFields, OmitEmpty),
                      Field("unmatchedSourceRows", &T::UnmatchedSourceRows, OmitEmpty),
                      Field("rowsCleared", &T::RowsCleared, OmitEmpty), Field("status", &T::Status),
                      Field("message", &T::Message), Field("inserts", &T::Inserts),
                      Field("updates", &T::Updates), Field("structure", &T::Structure));
};

template <>
struct Record<domain::SyncRecord> {
  using T = domain::SyncRecord;
  static constexpr std::string_view name = "SyncRecord";
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::ID), Field("actor", &T::Actor, OmitEmpty),
      Field("verifiedBy", &T::VerifiedBy, OmitEmpty), Field("label", &T::Label),
      Field("kind", &T::Kind, OmitEmpty), Field("source", &T::Source), Field("target", &T::Target),
      Field("createdAt", &T::CreatedAt), Field("status", &T::Status), Field("applied", &T::Applied),
      Field("skipped", &T::Skipped), Field("rowsCleared", &T::RowsCleared, OmitEmpty),
      Field("rowsInserted", &T::RowsInserted), Field("rowsUpdated", &T::RowsUpdated),
      Field("results", &T::Results), Field("ruleName", &T::RuleName, OmitEmpty),
      Field("sourceCapturedAt", &T::SourceCapturedAt, OmitEmpty));
};

}  // namespace vorn::platform::json
