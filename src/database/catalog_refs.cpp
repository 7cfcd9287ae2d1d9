/*
 * Turns catalog identifiers found in result rows into references that name and digest the object,
 * and checks such references against the connected server. pgCatalogReference dispatches on the
 * kind: capture calls it with an identifier, except for aclitem text, which goes to capturePGACL,
 * and verification calls it with schema, name and signature. addPGCatalogReferences keeps results
 * in caches that live for one call and replaces a cell with wire text when its object qualifies.
 * VerifyPGCatalogReference derives the reference afresh and demands equality, so a change to what
 * is digested makes references captured earlier fail.
 */
#include "database/catalog_refs.h"

#include <limits>
#include <utility>

#include "database/catalog_callables.h"
#include "platform/text/encoding.h"
#include "platform/text/format.h"

namespace vorn::database {

using domain::PGCatalogReference;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

// Callers recognise this value through Is(), so functions here return it unwrapped. captureOne
// relies on that to tell "leave the value as read" from a real failure.
const Error ErrUnverifiablePGReference = Error::Sentinel("目录对象不在可核验的类型或定义范围内");

namespace {

// Ends in WHERE; pgTypeReference appends the filter. The single-character catalog columns are cast
// to text so that they can be compared and digested as strings.
constexpr std::string_view kTypeQuery =
    "SELECT CAST(t.oid AS text), n.nspname, t.typname, CAST(t.typtype AS text), "
    "CAST(t.typcategory AS text), CAST(t.typalign AS text), CAST(t.typstorage AS text), "
    "t.typlen, t.typbyval FROM pg_catalog.pg_type t "
    "JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace WHERE ";

Result<pgDerivedReference> pgTypeReference(const Context& ctx, queryer q,
                                           std::string_view oid, std::string_view schema,
                                           std::string_view name) {
  std::string sql(kTypeQuery);
  platform::sql::Row row = [&] {
    if (!oid.empty()) {
      sql += "t.oid = CAST($1 AS pg_catalog.oid)";
      return q.QueryRowContext(ctx, sql, {oid});
    }
    sql += "n.nspname = $1 AND t.typname = $2";
    return q.QueryRowContext(ctx, sql, {schema, name});
  }();
  pgDerivedReference out;
  pgTypeRecord rec;
  // r is an alias into out, so the scan and the assignments below fill the returned value
  // directly.
  auto& r = out.reference;
  if (auto st = row.Scan(out.oid, r.Schema, r.Name, rec.Kind, rec.Category, rec.Alignment,
                         rec.Storage, rec.Length, rec.ByValue);
      !st)
    return Fail(st.error());
  // Three conditions must hold: a base type (typtype 'b'), the pg_catalog schema and a name on the
  // portable list. A user's type that shares a built-in name fails on the schema.
  if (rec.Kind != "b" || r.Schema != "pg_catalog" || !domain::PortablePGTypeReference(r.Name))
    return Fail(ErrUnverifiablePGReference);
  r.Kind = "regtype";
  auto digest = digestPGReference(rec);
  if (!digest) return Fail(digest.error());
  r.Digest = std::move(*digest);
  return out;
}

Result<pgDerivedReference> pgRelationReference(const pgCatalogSource& source,
                                               const Context& ctx, queryer q,
                                               std::string_view oid, std::string_view schema,
                                               std::string_view name) {
  // The work goes from cheap to costly: one query with three yes/no flags, then the full table
  // structure, then the digest queries. An early refusal saves the later steps.
  const std::string sql = pgRelationQuery(source.engine, !oid.empty());
  platform::sql::Row row =
      oid.empty() ? q.QueryRowContext(ctx, sql, {schema, name}) : q.QueryRowContext(ctx, sql, {oid});
  pgDerivedReference out;
  auto& r = out.reference;
  bool inherits = false, constraints = false, triggers = false;
  if (auto st = row.Scan(out.oid, r.Schema, r.Name, inherits, constraints, triggers); !st)
    return Fail(st.error());
  // Inheritance, constraints other than primary key and unique, and user triggers are refused
  // instead of being described in the digest.
  if (inherits || constraints || triggers) return Fail(ErrUnverifiablePGReference);
  // readTable is a callable the source may leave unset. That is reported as an error of its own,
  // not as an unverifiable object, so captureOne does not hide it.
  if (!source.readTable) return Fail("表结构读取未配置");
  // Uses the schema and name from the row, not the arguments, because those are empty when the
  // lookup is by identifier.
  auto table = source.readTable(ctx, q, r.Schema, r.Name);
  if (!table) return Fail(table.error());
  // One column with a separate PGType, a generated value, an identity or a default is enough to
  // refuse the table.
  for (const auto& c : table->Columns) {
    if (c.PGType || c.Generated || !c.Identity.empty() || c.DefaultValue)
      return Fail(ErrUnverifiablePGReference);
  }
  for (const auto& ix : table->Indexes) {
    if (ix.Partial) return Fail(ErrUnverifiablePGReference);
  }
  auto digest = digestPGRelation(source, ctx, q, out.oid, *table);
  if (!digest) return Fail(digest.error());
  r.Kind = "regclass";
  r.Digest = std::move(*digest);
  // Refuses the system schemas.
  if (!r.Valid()) return Fail(ErrUnverifiablePGReference);
  return out;
}

// Reads four bytes with the highest first: 00 00 40 00 gives 16384. Going through uint8_t stops a
// byte of 80 or more from being sign-extended where char is signed. The caller must ensure that at
// + 3 lies within the text.
uint32_t be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// The per-page capture cache, keyed "kind:oid". Repeated values reuse the reference and its
// wire text, or the not-capturable mark.
struct captureEntry {
  std::optional<PGCatalogReference> ref;  // nullopt: not capturable
  // Filled together with ref; it stays empty when the object is not capturable.
  std::string wire;
};
using captureCache = std::map<std::string, captureEntry, std::less<>>;

// One reference by identifier, through the cache.
Result<const captureEntry*> captureOne(const pgCatalogSource& source, const Context& ctx, queryer q,
                                       captureCache& cache, std::string& key, std::string_view kind,
                                       std::string_view oid) {
  // The key is built in the caller's string so that its storage is reused between calls. Kind and
  // identifier are both needed, since the same number can be a type in one column and a table in
  // another: "regtype:1000" and "regclass:1000" are separate entries.
  key.assign(kind);
  key.push_back(':');
  key.append(oid);
  // The returned pointer stays valid while further entries are added, because std::map does not
  // move its nodes. It ends with the cache.
  if (auto it = cache.find(key); it != cache.end()) return &it->second;
  auto derived = pgCatalogReference(source, ctx, q, kind, oid, {}, {}, {});
  // The entry starts out as not capturable and is filled when the derived reference is valid. A
  // missing object and an unverifiable one are both stored in this empty form, so repeated values
  // do not query again; other errors return without being cached.
  captureEntry entry;
  if (derived) {
    if (derived->reference.Valid()) {
      entry.wire = derived->reference.Wire();
      entry.ref = std::move(derived->reference);
    }
  } else if (!derived.error().Is(platform::ErrNoRows) &&
             !derived.error().Is(ErrUnverifiablePGReference)) {
    return Fail(derived.error());
  }
  return &cache.emplace(key, std::move(entry)).first->second;
}

}  // namespace

// The fixed conditions admit ordinary, permanent tables; views, temporary tables and the like give
// no row at all. The three EXISTS columns instead report properties of an admitted table, which
// lets the caller answer "unverifiable" and not "missing".
std::string pgRelationQuery(std::string_view engine, bool byOID) {
  std::string sql =
      "SELECT CAST(c.oid AS text), n.nspname, c.relname, "
      "EXISTS (SELECT 1 FROM pg_catalog.pg_inherits i WHERE i.inhrelid = c.oid OR i.inhparent = "
      "c.oid), "
      "EXISTS (SELECT 1 FROM pg_catalog.pg_constraint con WHERE con.conrelid = c.oid AND "
      "con.contype NOT IN ('p','u')), "
      "EXISTS (SELECT 1 FROM pg_catalog.pg_trigger trg WHERE trg.tgrelid = c.oid AND NOT "
      "trg.tgisinternal) "
      "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE c.relkind = 'r' AND c.relpersistence = 'p' AND ";
  // The parttype column is named only for openGauss, as PostgreSQL's pg_class has no such column
  // and the query would fail.
  if (engine == domain::EngineOpenGauss) sql += "c.parttype = 'n' AND ";
  sql += byOID ? "c.oid = CAST($1 AS pg_catalog.oid)" : "n.nspname = $1 AND c.relname = $2";
  return sql;
}

// Both engine branches must deliver the same ten columns in the same order, because
// pgRoleReference reads them with one Scan.
std::string pgRoleQuery(std::string_view engine, bool byOID) {
  std::string sql =
      "SELECT CAST(r.oid AS text), r.rolname, r.rolsuper, r.rolinherit, r.rolcreaterole, "
      "r.rolcreatedb, r.rolcanlogin, r.rolreplication, ";
  // openGauss gets a constant false in the place of rolbypassrls, and its additional administrator
  // attributes are joined into one text. The other branch fills that last place with an empty
  // text, so the record has the same shape for both.
  if (engine == domain::EngineOpenGauss) {
    sql +=
        "false, pg_catalog.concat_ws(',', r.rolsystemadmin, r.rolauditadmin, r.rolmonitoradmin, "
        "r.roloperatoradmin, r.rolpolicyadmin, r.roluseft, r.rolkind)";
  } else {
    sql += "r.rolbypassrls, CAST('' AS text)";
  }
  sql += " FROM pg_catalog.pg_roles r WHERE ";
  // The "C" collation makes the name comparison bytewise, whatever the database's own collation
  // would treat as equal.
  sql += byOID ? "r.oid = CAST($1 AS pg_catalog.oid)"
               : "CAST(r.rolname AS text) COLLATE \"C\" = CAST($1 AS text) COLLATE \"C\"";
  return sql;
}

Result<pgDerivedReference> pgRoleReference(const Context& ctx, queryer q,
                                           std::string_view engine, std::string_view oid,
                                           std::string_view roleName) {
  // Identifier 0 means no role, and no catalog row exists for it. It gets a fixed reference
  // without a query.
  if (oid == "0") return pgDerivedReference{domain::EmptyPGRoleReference(), "0"};
  const std::string sql = pgRoleQuery(engine, !oid.empty());
  platform::sql::Row row =
      oid.empty() ? q.QueryRowContext(ctx, sql, {roleName}) : q.QueryRowContext(ctx, sql, {oid});
  pgDerivedReference out;
  pgRoleRecord rec;
  // Name comes from the row, so a lookup by identifier also yields it. A role that does not exist
  // surfaces as the scan's error and is passed on unchanged, which lets cachedRole test for
  // ErrNoRows.
  if (auto st = row.Scan(out.oid, out.reference.Name, rec.Superuser, rec.Inherit, rec.CreateRole,
                         rec.CreateDatabase, rec.Login, rec.Replication, rec.BypassRLS,
                         rec.Administration);
      !st)
    return Fail(st.error());
  auto digest = digestPGReference(rec);
  if (!digest) return Fail(digest.error());
  out.reference.Kind = "regrole";
  out.reference.Schema = "pg_catalog";
  out.reference.Digest = std::move(*digest);
  return out;
}

Result<std::string> digestPGRelation(const pgCatalogSource&, const Context& ctx,
                                     queryer q, std::string_view oid,
                                     const domain::DbTable& table) {
  // Adds to the table structure what it is combined with here: column collations, the database's
  // locale and the index definitions. Each list stays absent, not empty, when there is nothing to
  // record, and this is part of what gets digested.
  pgRelationRecord rec;
  rec.Table = table;
  {
    // The inner join on the collation drops columns without one, such as integers. Sorting by
    // attnum fixes the order, since the digest depends on it.
    auto rows = q.QueryContext(
        ctx,
        "SELECT CAST(a.attnum AS text), n.nspname, co.collname, co.collcollate, co.collctype "
        "FROM pg_catalog.pg_attribute a "
        "JOIN pg_catalog.pg_collation co ON co.oid = a.attcollation "
        "JOIN pg_catalog.pg_namespace n ON n.oid = co.collnamespace "
        "WHERE a.attrelid = CAST($1 AS pg_catalog.oid) AND a.attnum > 0 AND NOT a.attisdropped "
        "ORDER BY a.attnum",
        {oid});
    if (!rows) return Fail(rows.error());
    std::vector<std::string> parts(5);
    std::optional<std::string> collate, ctype;
    while (rows->Next()) {
      if (auto st = rows->Scan(parts[0], parts[1], parts[2], collate, ctype); !st)
        return Fail(st.error());
      // A NULL locale is recorded as an empty text, so that the list has five entries for each
      // column and positions keep their meaning.
      parts[3] = collate.value_or("");
      parts[4] = ctype.value_or("");
      // The five texts are put into one canonical JSON string per column, for example number,
      // schema, name, collate and ctype as ["2","pg_catalog","C","C","C"].
      auto text = domain::CanonicalJSON(parts);
      if (!text) return Fail(text.error());
      if (!rec.Collations) rec.Collations.emplace();
      rec.Collations->push_back(std::move(*text));
    }
    if (auto st = rows->Err(); !st) return Fail(st.error());
  }
  // The database's locale matters only if some column has a collation, because the "default"
  // collation takes its behaviour from it. A table of plain numbers thus gets the same digest in
  // databases with different locales.
  if (rec.Collations) {
    auto st = q.QueryRowContext(
                   ctx,
                   "SELECT datcollate, datctype FROM pg_catalog.pg_database "
                   "WHERE datname = current_database()")
                  .Scan(rec.DefaultCollation, rec.DefaultCharacterType);
    if (!st) return Fail(st.error());
  }
  {
    // Takes each index as the server's own definition text, which includes the index and table
    // names. Sorting by name keeps the digest independent of the order in which the indexes were
    // created.
    auto rows = q.QueryContext(
        ctx,
        "SELECT pg_catalog.pg_get_indexdef(i.indexrelid) FROM pg_catalog.pg_index i "
        "JOIN pg_catalog.pg_class c ON c.oid = i.indexrelid "
        "WHERE i.indrelid = CAST($1 AS pg_catalog.oid) ORDER BY c.relname",
        {oid});
    if (!rows) return Fail(rows.error());
    std::string def;
    while (rows->Next()) {
      if (auto st = rows->Scan(def); !st) return Fail(st.error());
      if (!rec.Indexes) rec.Indexes.emplace();
      rec.Indexes->push_back(def);
    }
    if (auto st = rows->Err(); !st) return Fail(st.error());
  }
  return digestPGReference(rec);
}

Result<pgDerivedReference> pgCatalogReference(const pgCatalogSource& source, const Context& ctx,
                                              queryer q, std::string_view kind,
                                              std::string_view oid, std::string_view schema,
                                              std::string_view name, std::string_view signature) {
  // The preset error is the answer for an unknown kind, as none of the branches then replaces it.
  Result<pgDerivedReference> out = Fail(ErrUnverifiablePGReference);
  if (kind == "aclitem") {
    // For aclitem everything needed is in the signature; identifier, schema and name are not used.
    out = verifyPGACLRoleReference(source, ctx, q, signature);
  } else if (kind == "regoper" || kind == "regoperator" || kind == "regproc" ||
             kind == "regprocedure") {
    out = pgCallableCatalogReference(ctx, q, kind, oid, schema, name, signature);
  } else if (kind == "regconfig" || kind == "regdictionary") {
    out = pgSearchCatalogReference(ctx, q, kind, oid, schema, name);
  } else if (kind == "regrole") {
    // This gate applies to role columns and not to the roles inside an aclitem, which are resolved
    // through pgRoleReference directly.
    if (source.engine != domain::EngineKingbaseES) return Fail(ErrUnverifiablePGReference);
    // The empty role travels under the name "-" with the signature "zero-oid". It has to be caught
    // here, because a lookup by name would search for a role called "-".
    if (oid.empty() && name == "-" && signature == "zero-oid")
      return pgDerivedReference{domain::EmptyPGRoleReference(), "0"};
    out = pgRoleReference(ctx, q, source.engine, oid, name);
  } else if (kind == "regtype") {
    out = pgTypeReference(ctx, q, oid, schema, name);
  } else if (kind == "regclass") {
    out = pgRelationReference(source, ctx, q, oid, schema, name);
  }
  // The requested kind is what callers compare, so it is set once for all branches.
  if (out) out->reference.Kind = std::string(kind);
  return out;
}

std::optional<pgReferenceArrayOIDs> pgCatalogReferenceArrayOIDs(std::string_view hex) {
  auto bytes = platform::text::HexDecode(hex);
  // Decodes PostgreSQL's binary array form: a 12-byte header of dimension count, NULL flag and
  // element type, then 8 bytes per dimension with size and lower bound, then the elements.
  // Anything shorter than the header is refused.
  if (!bytes || bytes->size() < 12) return std::nullopt;
  const std::string& b = *bytes;
  const uint32_t ndim = be32(b, 0), hasNull = be32(b, 4), elemType = be32(b, 8);
  // Also proves that all dimension entries lie within the data, so the loop below can read them
  // without further length checks.
  if (ndim > 6 || hasNull > 1 || elemType == 0 || b.size() < 12 + 8 * size_t(ndim))
    return std::nullopt;
  pgReferenceArrayOIDs out;
  size_t at = 12;
  // Each element takes at least one 4-byte length word, so this is an upper bound for the element
  // count. Two identifiers in one dimension make 12 + 8 + 2 * 8 = 36 bytes and 4 words, which
  // leaves room for the declared 2.
  const uint64_t words = (b.size() - 12 - 8 * size_t(ndim)) / 4;
  // Without dimensions the product is 0 and the array is empty; bytes after the header are then
  // caught by the final length check.
  uint64_t product = ndim > 0 ? 1 : 0;
  for (uint32_t d = 0; d < ndim; ++d, at += 8) {
    const int32_t size = int32_t(be32(b, at));
    const int32_t lower = int32_t(be32(b, at + 4));
    if (size < 1) return std::nullopt;
    // The highest index must fit into int32: lower bound 2147483647 with size 1 passes, with size
    // 2 it does not. The sum is formed in int64 to avoid overflow.
    if (int64_t(lower) + size - 1 > std::numeric_limits<int32_t>::max()) return std::nullopt;
    // Dividing instead of multiplying keeps the test free of overflow. It also limits the reserve
    // below to what the input can really hold, whatever sizes it declares.
    if (product > words / uint64_t(size)) return std::nullopt;
    product *= uint64_t(size);
    out.Dimensions.push_back({.Lower = lower, .Size = size});
  }
  out.Elements.reserve(product);
  for (uint64_t i = 0; i < product; ++i) {
    // at never exceeds the length, so the unsigned subtraction cannot wrap around.
    if (b.size() - at < 4) return std::nullopt;
    const int32_t len = int32_t(be32(b, at));
    at += 4;
    // Length -1 marks a NULL, which is accepted only if the header announced NULLs. It is stored
    // as an empty text, which cannot be confused with an identifier, because even 0 becomes "0".
    if (len == -1) {
      if (hasNull != 1) return std::nullopt;
      out.Elements.emplace_back();
      continue;
    }
    if (len != 4 || b.size() - at < 4) return std::nullopt;
    // The value stays unsigned, so identifiers above 2147483647 keep their positive spelling, as
    // in FF FF FF FF to "4294967295".
    out.Elements.push_back(std::to_string(be32(b, at)));
    at += 4;
  }
  // Leftover bytes mean that the data does not have the assumed form, so nothing of it is used.
  if (at != b.size()) return std::nullopt;
  return out;
}

Status addPGCatalogReferences(const pgCatalogSource& source, const Context& ctx,
                              queryer q, std::vector<domain::Row>& rows,
                              const std::map<std::string, pgCatalogRefProjection>& columns) {
  if (columns.empty()) return {};
  // Caches last for this call, so a later call sees changes in the catalog. Cells are rewritten in
  // place, and an error leaves the cells handled before it already converted.
  captureCache cache;
  pgACLRoleCache roles;
  // Within a page the result of an aclitem or array value depends only on its text (its roles
  // and elements are cached), so repeated texts reuse it; bounded to keep a page of distinct
  // values from holding a second copy of itself.
  constexpr size_t kValueCacheLimit = 4096;
  std::map<std::string, std::optional<std::string>, std::less<>> values;
  std::string key, valueKey;
  // The wire text of one aclitem or array value; nullopt leaves it as read.
  auto composite = [&](const std::string& column, const pgCatalogRefProjection& projection,
                       std::string_view value) -> Result<std::optional<std::string>> {
    // The two composite forms treat bad input differently: unreadable aclitem text leaves the
    // value as read, while an array of identifiers that cannot be decoded is an error below.
    if (projection.kind == "aclitem") {
      auto got = capturePGACL(source, ctx, q, value, projection.array, roles);
      if (!got) return Fail(platform::Errorf("无法读取字段 %s 的角色引用: %w", column, got.error()));
      if (!got->captured) return std::nullopt;
      return std::move(got->wire);
    }
    auto oids = pgCatalogReferenceArrayOIDs(value);
    if (!oids) return Fail(platform::Errorf("无法读取字段 %s 的原生目录引用数组", column));
    domain::PGCatalogReferenceArray arr;
    arr.Dimensions = std::move(oids->Dimensions);
    arr.Elements.emplace();
    arr.Elements->reserve(oids->Elements.size());
    for (const auto& oid : oids->Elements) {
      // Empty text is the NULL mark set by pgCatalogReferenceArrayOIDs; it must not reach
      // captureOne, where an empty identifier would turn the lookup into one by name.
      if (oid.empty()) {
        arr.Elements->emplace_back();
        continue;
      }
      auto one = captureOne(source, ctx, q, cache, key, projection.kind, oid);
      if (!one) return Fail(platform::Errorf("无法读取字段 %s 的数组目录引用: %w", column, one.error()));
      // One element that cannot travel keeps the whole value as read.
      if (!(*one)->ref) return std::nullopt;
      arr.Elements->push_back(*(*one)->ref);
    }
    if (!arr.Valid(projection.kind)) return std::nullopt;
    return arr.Wire();
  };
  for (auto& row : rows) {
    for (const auto& [column, projection] : columns) {
      auto it = row.find(column);
      // Columns absent from the row and values that are not strings, NULL among them, are left
      // alone.
      if (it == row.end() || !it->second.isString()) continue;
      // This is a view into the cell's own text, so it must not be used once the cell has been
      // assigned.
      const std::string_view value = it->second.asString();
      if (projection.kind == "aclitem" || projection.array) {
        // The key holds kind, array mark and text, so equal texts from columns of different kinds
        // stay apart: "aclitem:" and "aclitem[]:" are different prefixes. Columns of the same kind
        // share entries.
        valueKey.assign(projection.kind);
        valueKey.append(projection.array ? "[]:" : ":");
        valueKey.append(value);
        auto hit = values.find(valueKey);
        if (hit == values.end()) {
          auto got = composite(column, projection, value);
          if (!got) return Fail(got.error());
          // Once the cache is full, new results are applied directly and not stored; existing
          // entries continue to be used. A nullopt result is stored too, which saves repeating a
          // capture that led nowhere.
          if (values.size() < kValueCacheLimit) {
            hit = values.emplace(valueKey, std::move(*got)).first;
          } else {
            if (*got) it->second = platform::json::Value(**got);
            continue;
          }
        }
        if (hit->second) it->second = platform::json::Value(*hit->second);
        continue;
      }
      // Plain identifiers need no value cache, since captureOne already stores them by kind and
      // identifier.
      auto one = captureOne(source, ctx, q, cache, key, projection.kind, value);
      if (!one) return Fail(platform::Errorf("无法读取字段 %s 的目录引用: %w", column, one.error()));
      if ((*one)->ref) it->second = platform::json::Value((*one)->wire);
    }
  }
  return {};
}

Result<std::string> VerifyPGCatalogReference(const pgCatalogSource& source, const Context& ctx,
                                             queryer pool, platform::sql::Tx* tx,
                                             const PGCatalogReference& ref,
                                             std::string_view expectedOID) {
  // Refuses other engines and malformed references before a lock is taken or a query is sent.
  if ((source.engine != domain::EngineKingbaseES && source.engine != domain::EngineOpenGauss) ||
      !ref.Valid())
    return Fail(ErrUnverifiablePGReference);
  // The lock comes before the derivation; taken afterwards, the table could change between the
  // two. SHARE UPDATE EXCLUSIVE blocks schema changes but lets others read and write rows. Without
  // a transaction there is nothing to hold a lock, so the check then describes the present moment.
  if (tx && ref.Kind == "regclass") {
    // Held until the transaction ends, so the table cannot change between this check and the
    // write that relies on it.
    auto locked = tx->ExecContext(ctx, "LOCK TABLE ONLY " + Quote(source.engine, ref.Schema) + "." +
                                           Quote(source.engine, ref.Name) +
                                           " IN SHARE UPDATE EXCLUSIVE MODE");
    if (!locked) return Fail(Error::Wrap("无法锁定目标引用对象", locked.error()));
  }
  // The lookup goes by name, since identifiers differ between servers. It runs inside the
  // transaction when there is one, so it sees that transaction's own changes.
  auto derived = pgCatalogReference(source, ctx, tx ? queryer(*tx) : pool, ref.Kind, {}, ref.Schema,
                                    ref.Name, ref.Signature);
  if (!derived) return Fail(Error::Wrap("目标引用对象不存在，或定义与来源不一致", derived.error()));
  // Compares the complete reference, digest included, so an object with the right name but another
  // definition fails.
  if (derived->reference != ref) return Fail("目标引用对象不存在，或定义与来源不一致");
  // Catches an object dropped and recreated with an identical definition, which the comparison
  // above cannot notice: "16500" expected and "16612" found is refused. An empty expectedOID skips
  // the test, as on a first check that has no earlier identifier.
  if (!expectedOID.empty() && expectedOID != derived->oid) return Fail("目标引用对象在预览后已被重建");
  return std::move(derived->oid);
}

Result<std::string> VerifyPGCatalogReference(Adapter& adapter, const Context& ctx,
                                             platform::sql::Tx* tx, const PGCatalogReference& ref,
                                             std::string_view expectedOID) {
  // The queryer from on(nullptr) serves as the pool and is used when tx is null.
  return VerifyPGCatalogReference(pgCatalogSourceOf(adapter), ctx, adapter.on(nullptr), tx, ref,
                                  expectedOID);
}

Status addPGCatalogReferences(const Adapter& adapter, const Context& ctx, queryer q,
                              std::vector<domain::Row>& rows,
                              const std::map<std::string, pgCatalogRefProjection>& columns) {
  // Tested before forwarding as well, so that a page without such columns does not build a source.
  if (columns.empty()) return {};
  return addPGCatalogReferences(pgCatalogSourceOf(adapter), ctx, q, rows, columns);
}

Result<pgDerivedReference> pgCatalogReference(const Adapter& adapter, const Context& ctx,
                                              queryer q, std::string_view kind,
                                              std::string_view oid, std::string_view schema,
                                              std::string_view name, std::string_view signature) {
  return pgCatalogReference(pgCatalogSourceOf(adapter), ctx, q, kind, oid, schema, name, signature);
}

// The lambda holds the adapter by reference, so the returned source must not outlive it. The
// forwarding functions above use it as a temporary within one call.
pgCatalogSource pgCatalogSourceOf(const Adapter& adapter) {
  return {.engine = adapter.engine(),
          .readTable = [&adapter](const Context& ctx, queryer q, std::string_view schema,
                                  std::string_view name) {
            return adapter.readTable(ctx, q, schema, name);
          }};
}

}  // namespace vorn::database
