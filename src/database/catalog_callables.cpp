/*
 * Derives references for whitelisted operators and functions, the simple text-search configuration
 * and dictionary, and aclitem values, by reading the server's catalogs and digesting what defines
 * the object. Callable and search lookups share one path: a fixed query gets an identifier or name
 * filter, the row is checked against constants, and a record of its defining properties is
 * digested. A configuration lookup first derives the simple dictionary and builds on that
 * dictionary's digest and identifier. Aclitem capture parses the text, resolves role names through
 * a cache the caller owns and combines the role references; verification resolves the roles again
 * without that cache.
 */
#include "database/catalog_callables.h"

#include <charconv>
#include <limits>
#include <utility>

#include "platform/json/reader.h"

namespace vorn::database {

using domain::PGCatalogReference;
using platform::Context;
using platform::Fail;
using platform::Result;
using platform::Status;
namespace json = platform::json;

namespace {

// Chooses between the operator and function variants of the query and of the symbol table. A kind
// that is neither of these two names falls to the function query in pgCallableQuery but gets no
// symbol from callableImplementation, so its rows are rejected.
bool operatorKind(std::string_view kind) { return kind == "regoper" || kind == "regoperator"; }

// The implementation symbol each whitelisted callable must have.
std::optional<std::string_view> callableImplementation(std::string_view kind,
                                                       std::string_view name) {
  // An operator and the function behind it share one symbol: "^@" as an operator and "starts_with"
  // as a function both lead to text_starts_with. The kind has to be tested first, because a
  // function name passed with an operator kind must not match.
  if (operatorKind(kind)) {
    if (name == "#<") return "tintervallenlt";
    if (name == "^@") return "text_starts_with";
  } else if (kind == "regproc" || kind == "regprocedure") {
    if (name == "starts_with") return "text_starts_with";
    if (name == "tintervallenlt") return "tintervallenlt";
  }
  // An unknown kind or name has no expected symbol, and pgCallableCatalogReference treats that as
  // a rejected row, not as an error.
  return std::nullopt;
}

// The text ends in "AND " because pgCallableQuery appends the final condition. The column order
// must match the Scan in pgCallableCatalogReference. Joining each type on the same namespace as
// the operator drops operators with argument or result types from elsewhere, and object
// identifiers from 16384 up, which PostgreSQL hands to objects created after initialisation, are
// excluded. The count covers all operators of that name in the schema, including those the other
// conditions filter out, so overloads remain visible to the uniqueness test.
constexpr std::string_view kOperatorQuery =
    "SELECT CAST(o.oid AS text), o.oprname, a.typname, b.typname, r.typname, p.prosrc, "
    "p.proisstrict, (SELECT count(*) FROM pg_catalog.pg_operator o2 "
    "WHERE o2.oprnamespace = o.oprnamespace AND o2.oprname = o.oprname) "
    "FROM pg_catalog.pg_operator o "
    "JOIN pg_catalog.pg_namespace n ON n.oid = o.oprnamespace "
    "JOIN pg_catalog.pg_proc p ON p.oid = o.oprcode AND p.pronamespace = n.oid "
    "JOIN pg_catalog.pg_language l ON l.oid = p.prolang "
    "JOIN pg_catalog.pg_type a ON a.oid = o.oprleft AND a.typnamespace = n.oid "
    "JOIN pg_catalog.pg_type b ON b.oid = o.oprright AND b.typnamespace = n.oid "
    "JOIN pg_catalog.pg_type r ON r.oid = o.oprresult AND r.typnamespace = n.oid "
    "WHERE n.nspname='pg_catalog' AND l.lanname='internal' AND o.oid < 16384 AND p.oid < 16384 "
    "AND o.oprkind='b' AND p.provolatile='i' AND NOT p.prosecdef AND NOT p.proretset AND "
    "p.pronargs=2 "
    "AND p.proargtypes[0]=o.oprleft AND p.proargtypes[1]=o.oprright AND p.prorettype=o.oprresult "
    "AND ";

// Delivers the same eight columns in the same order as the operator query, so one Scan serves
// both. Indexes 0 and 1 of proargtypes are the first and second argument, and pronargs=2 keeps
// longer argument lists from matching on their first two types alone.
constexpr std::string_view kFunctionQuery =
    "SELECT CAST(p.oid AS text), p.proname, a.typname, b.typname, r.typname, p.prosrc, "
    "p.proisstrict, (SELECT count(*) FROM pg_catalog.pg_proc p2 "
    "WHERE p2.pronamespace = p.pronamespace AND p2.proname = p.proname) "
    "FROM pg_catalog.pg_proc p "
    "JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
    "JOIN pg_catalog.pg_language l ON l.oid = p.prolang "
    "JOIN pg_catalog.pg_type a ON a.oid = p.proargtypes[0] AND a.typnamespace = n.oid "
    "JOIN pg_catalog.pg_type b ON b.oid = p.proargtypes[1] AND b.typnamespace = n.oid "
    "JOIN pg_catalog.pg_type r ON r.oid = p.prorettype AND r.typnamespace = n.oid "
    "WHERE n.nspname='pg_catalog' AND l.lanname='internal' AND p.oid < 16384 "
    "AND p.provolatile='i' AND NOT p.prosecdef AND NOT p.proretset AND p.pronargs=2 AND ";

// The fourth column tells whether the configuration's parser is the built-in default one, judged
// by its five C symbols and their language. The LEFT JOINs keep the row when a parser function is
// absent, and COALESCE turns the resulting NULL into false, so such a configuration reads as
// present but unverifiable and not as missing. The text ends in WHERE and needs a filter appended.
constexpr std::string_view kConfigQuery =
    "SELECT c.oid::text, n.nspname, c.cfgname, COALESCE(pn.nspname = 'pg_catalog' AND "
    "p.prsname = 'default' AND p1.prosrc = 'prsd_start' AND p2.prosrc = 'prsd_nexttoken' AND "
    "p3.prosrc = 'prsd_end' AND p4.prosrc = 'prsd_headline' AND p5.prosrc = 'prsd_lextype' AND "
    "l1.lanname = 'internal' AND l2.lanname = 'internal' AND l3.lanname = 'internal' AND "
    "l4.lanname = 'internal' AND l5.lanname = 'internal', false) "
    "FROM pg_catalog.pg_ts_config c "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.cfgnamespace "
    "JOIN pg_catalog.pg_ts_parser p ON p.oid = c.cfgparser "
    "JOIN pg_catalog.pg_namespace pn ON pn.oid = p.prsnamespace "
    "LEFT JOIN pg_catalog.pg_proc p1 ON p1.oid = p.prsstart "
    "LEFT JOIN pg_catalog.pg_proc p2 ON p2.oid = p.prstoken "
    "LEFT JOIN pg_catalog.pg_proc p3 ON p3.oid = p.prsend "
    "LEFT JOIN pg_catalog.pg_proc p4 ON p4.oid = p.prsheadline "
    "LEFT JOIN pg_catalog.pg_proc p5 ON p5.oid = p.prslextype "
    "LEFT JOIN pg_catalog.pg_language l1 ON l1.oid = p1.prolang "
    "LEFT JOIN pg_catalog.pg_language l2 ON l2.oid = p2.prolang "
    "LEFT JOIN pg_catalog.pg_language l3 ON l3.oid = p3.prolang "
    "LEFT JOIN pg_catalog.pg_language l4 ON l4.oid = p4.prolang "
    "LEFT JOIN pg_catalog.pg_language l5 ON l5.oid = p5.prolang WHERE ";

// Uses the same LEFT JOIN and COALESCE scheme for the template's two functions. The row also
// carries the server version and the current database's encoding and locale, which go into the
// digest, so one query supplies both the admission test and the digest input.
constexpr std::string_view kDictionaryQuery =
    "SELECT d.oid::text, n.nspname, d.dictname, COALESCE(tn.nspname = 'pg_catalog' AND "
    "t.tmplname = 'simple' AND p1.prosrc = 'dsimple_init' AND p2.prosrc = 'dsimple_lexize' AND "
    "l1.lanname = 'internal' AND l2.lanname = 'internal', false), d.dictinitoption, "
    "pg_catalog.version(), pg_catalog.pg_encoding_to_char(b.encoding), CAST(b.datcollate AS text), "
    "CAST(b.datctype AS text) "
    "FROM pg_catalog.pg_ts_dict d "
    "JOIN pg_catalog.pg_namespace n ON n.oid = d.dictnamespace "
    "JOIN pg_catalog.pg_ts_template t ON t.oid = d.dicttemplate "
    "JOIN pg_catalog.pg_namespace tn ON tn.oid = t.tmplnamespace "
    "LEFT JOIN pg_catalog.pg_proc p1 ON p1.oid = t.tmplinit "
    "LEFT JOIN pg_catalog.pg_proc p2 ON p2.oid = t.tmpllexize "
    "LEFT JOIN pg_catalog.pg_language l1 ON l1.oid = p1.prolang "
    "LEFT JOIN pg_catalog.pg_language l2 ON l2.oid = p2.prolang "
    "JOIN pg_catalog.pg_database b ON b.datname = pg_catalog.current_database() WHERE ";

// The role reference of one aclitem role through the page's cache; an empty reference for a
// role that does not exist.
Result<PGCatalogReference> cachedRole(const pgCatalogSource& source, const Context& ctx,
                                      queryer q, const std::string& name,
                                      pgACLRoleCache& cache) {
  // A hit may be an empty reference, which records that the role was looked up before and does not
  // exist. Callers therefore have to test Valid() even on success.
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  auto derived = pgRoleReference(ctx, q, source.engine, {}, name);
  if (!derived) {
    // Only "no rows" becomes a cached answer. Other failures are passed on and leave the cache
    // untouched, so a failed query is not remembered as a missing role.
    if (!derived.error().Is(platform::ErrNoRows)) return Fail(derived.error());
    cache.emplace(name, PGCatalogReference{});
    return PGCatalogReference{};
  }
  // The cache takes its copy before the reference is moved out in the return; in the opposite
  // order the cache would hold a moved-from value.
  cache.emplace(name, derived->reference);
  return std::move(derived->reference);
}

// One aclitem text; nullopt when it is not capturable.
Result<std::optional<PGCatalogReference>> captureACLItem(const pgCatalogSource& source,
                                                         const Context& ctx, queryer q,
                                                         std::string_view text,
                                                         pgACLRoleCache& cache) {
  // There are two ways out without a result: an error means a role query failed and stops the
  // capture, while nullopt means the text, a role or the combined reference is unusable and the
  // value stays as read.
  auto item = domain::ReadPGACLText(text);
  if (!item) return std::nullopt;
  auto grantor = cachedRole(source, ctx, q, item->Grantor, cache);
  if (!grantor) return Fail(grantor.error());
  if (!grantor->Valid()) return std::nullopt;
  std::optional<PGCatalogReference> grantee;
  // An empty grantee name stands for PUBLIC. No role is looked up for it and grantee stays
  // nullopt, which differs from a named grantee that does not exist: that one makes the item not
  // capturable.
  if (!item->Grantee.empty()) {
    auto g = cachedRole(source, ctx, q, item->Grantee, cache);
    if (!g) return Fail(g.error());
    if (!g->Valid()) return std::nullopt;
    grantee = std::move(*g);
  }
  auto ref = domain::NewPGACLReference(*grantor, grantee, item->Privileges);
  if (!ref.Valid()) return std::nullopt;
  return ref;
}

std::optional<int32_t> parseInt32(std::string_view s) {
  // std::from_chars accepts a minus sign but no plus sign, so "+3" would fail without this step.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12" gives 12, while "12x", an empty text and a number
  // outside the int32 range give nullopt.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool collectACLItems(const json::Value& level, const std::vector<domain::PGReferenceArrayDimension>& dims,
                     size_t depth, std::vector<std::optional<std::string>>& items) {
  // Walks the nested lists depth first and appends the leaves, giving storage order with the last
  // dimension varying fastest. With sizes 2 and 3, [["a","b","c"],["d",null,"f"]] yields six
  // items, the fifth of them nullopt. dims must not be empty, since dims[depth] is read at once.
  // On false, items may hold a partial result and has to be discarded.
  if (!level.isArray()) return false;
  const auto& list = level.asArray();
  // Checks each level against its declared size, so that on success the number of items equals the
  // product of the dimensions.
  if (list.size() != size_t(dims[depth].Size)) return false;
  for (const auto& member : list) {
    // Above the last dimension a member must itself be a list; a NULL or a string there fails the
    // isArray test of the recursive call.
    if (depth + 1 < dims.size()) {
      if (!collectACLItems(member, dims, depth + 1, items)) return false;
    } else if (member.isNull()) {
      // A NULL item keeps its place as nullopt; skipping it would shift the later items against
      // the dimensions.
      items.emplace_back();
    } else if (member.isString()) {
      items.emplace_back(std::string(member.asString()));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string pgCallableQuery(std::string_view kind, bool byOID) {
  // The caller's value is bound as $1 and does not enter the SQL text; what varies is which of the
  // constant fragments are joined. Both forms take exactly one parameter, so the caller can bind
  // either the identifier or the name.
  std::string sql(operatorKind(kind) ? kOperatorQuery : kFunctionQuery);
  sql += operatorKind(kind) ? (byOID ? "o.oid=CAST($1 AS pg_catalog.oid)" : "o.oprname=$1")
                            : (byOID ? "p.oid=CAST($1 AS pg_catalog.oid)" : "p.proname=$1");
  return sql;
}

Result<pgDerivedReference> pgCallableCatalogReference(const Context& ctx, queryer q,
                                                      std::string_view kind, std::string_view oid,
                                                      std::string_view schema,
                                                      std::string_view name,
                                                      std::string_view signature) {
  // A lookup by name starts from a reference that may come from elsewhere, so its schema, name and
  // signature are matched with the whitelist before a query is sent. A lookup by identifier has no
  // name yet and relies on the row checks below.
  if (oid.empty()) {
    auto expected = domain::PortablePGCallable(kind, name);
    if (schema != "pg_catalog" || !expected || *expected != signature)
      return Fail(ErrUnverifiablePGReference);
  }
  const std::string sql = pgCallableQuery(kind, !oid.empty());
  auto rows = q.QueryContext(ctx, sql, {oid.empty() ? name : oid});
  if (!rows) return Fail(rows.error());
  // These two kinds are written as a bare name without argument types, so an overloaded name would
  // not identify one object. regoperator and regprocedure carry the argument types and need no
  // such test.
  const bool needsUnique = kind == "regoper" || kind == "regproc";
  std::optional<pgDerivedReference> found;
  std::string rowOID, rowName;
  pgCallableRecord rec;
  int64_t sameName = 0;
  while (rows->Next()) {
    // The variables are reused from row to row. This is sound because the scan fills all of rec
    // before the digest is taken further down.
    if (auto st = rows->Scan(rowOID, rowName, rec.Left, rec.Right, rec.Returns, rec.Implementation,
                             rec.Strict, sameName);
        !st)
      return Fail(st.error());
    // Joins the two argument types with a comma and no space, for example "text" and "text" to
    // "text,text". The whitelist comparison is exact, so the spelling matters.
    const std::string rowSignature = rec.Left + "," + rec.Right;
    auto expected = domain::PortablePGCallable(kind, rowName);
    auto implementation = callableImplementation(kind, rowName);
    // A row that does not match is skipped and not refused at once, because a lookup by name also
    // returns overloads with other argument types.
    if (!expected || !implementation || *expected != rowSignature || rec.Returns != "bool" ||
        *implementation != rec.Implementation)
      continue;
    if (needsUnique && sameName != 1) continue;
    // A second row passing all checks would make the choice depend on row order, so the lookup
    // fails.
    if (found) return Fail(ErrUnverifiablePGReference);
    auto digest = digestPGReference(rec);
    if (!digest) return Fail(digest.error());
    found = pgDerivedReference{PGCatalogReference{.Kind = std::string(kind),
                                                  .Schema = "pg_catalog",
                                                  .Name = rowName,
                                                  .Digest = std::move(*digest),
                                                  .Signature = rowSignature},
                               rowOID};
  }
  // Next() also returns false when reading breaks off, so the error state is checked before the
  // absence of a match is taken as an answer.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  if (!found) return Fail(ErrUnverifiablePGReference);
  return std::move(*found);
}

Result<pgDerivedReference> pgSearchDictionary(const Context& ctx, queryer q,
                                              std::string_view oid, std::string_view schema,
                                              std::string_view name) {
  std::string sql(kDictionaryQuery);
  // One of the two filters is appended just before the query runs. An identifier takes precedence;
  // schema and name are then ignored, and the values that go into the result come from the row.
  platform::sql::Row row = [&] {
    if (!oid.empty()) {
      sql += "d.oid = CAST($1 AS pg_catalog.oid)";
      return q.QueryRowContext(ctx, sql, {oid});
    }
    sql += "n.nspname = $1 AND d.dictname = $2";
    return q.QueryRowContext(ctx, sql, {schema, name});
  }();
  pgDerivedReference out;
  bool builtin = false;
  std::optional<std::string> initOption;
  pgDictionaryRecord rec;
  if (auto st = row.Scan(out.oid, out.reference.Schema, out.reference.Name, builtin, initOption,
                         rec.Version, rec.Encoding, rec.Collation, rec.CharacterType);
      !st)
    return Fail(st.error());
  // The init option must be NULL. Any option text, even an empty one, is refused, because options
  // can change what the dictionary returns.
  if (out.reference.Schema != "pg_catalog" || out.reference.Name != "simple" || !builtin ||
      initOption)
    return Fail(ErrUnverifiablePGReference);
  // The simple dictionary lower-cases words, which depends on encoding and locale, so these are
  // digested together with the version text. The same dictionary on a server with another version
  // text therefore does not compare equal.
  auto digest = digestPGReference(rec);
  if (!digest) return Fail(digest.error());
  out.reference.Kind = "regdictionary";
  out.reference.Digest = std::move(*digest);
  return out;
}

Result<pgDerivedReference> pgSearchCatalogReference(const Context& ctx, queryer q,
                                                    std::string_view kind, std::string_view oid,
                                                    std::string_view schema,
                                                    std::string_view name) {
  if (kind == "regdictionary") return pgSearchDictionary(ctx, q, oid, schema, name);
  std::string sql(kConfigQuery);
  platform::sql::Row row = [&] {
    if (!oid.empty()) {
      sql += "c.oid = CAST($1 AS pg_catalog.oid)";
      return q.QueryRowContext(ctx, sql, {oid});
    }
    sql += "n.nspname = $1 AND c.cfgname = $2";
    return q.QueryRowContext(ctx, sql, {schema, name});
  }();
  pgDerivedReference out;
  bool builtinParser = false;
  if (auto st = row.Scan(out.oid, out.reference.Schema, out.reference.Name, builtinParser); !st)
    return Fail(st.error());
  if (out.reference.Schema != "pg_catalog" || out.reference.Name != "simple" || !builtinParser)
    return Fail(ErrUnverifiablePGReference);
  // Derived by name on the same connection for two uses: its digest becomes part of the
  // configuration's record, which brings version and locale along, and its identifier is what the
  // mappings below must point to.
  auto dictionary = pgSearchDictionary(ctx, q, {}, "pg_catalog", "simple");
  if (!dictionary) return Fail(dictionary.error());
  pgConfigurationRecord rec{.Dictionary = dictionary->reference.Digest, .Tokens = {}};
  // The order is part of the digest input: rows (1,1) and (2,1) become [[1,1],[2,1]]. Without
  // ORDER BY the same configuration could give different digests.
  auto rows = q.QueryContext(ctx,
                             "SELECT maptokentype, mapseqno, mapdict::text "
                             "FROM pg_catalog.pg_ts_config_map "
                             "WHERE mapcfg = CAST($1 AS pg_catalog.oid) "
                             "ORDER BY maptokentype, mapseqno",
                             {out.oid});
  if (!rows) return Fail(rows.error());
  int64_t token = 0, seq = 0;
  std::string dict;
  while (rows->Next()) {
    if (auto st = rows->Scan(token, seq, dict); !st) return Fail(st.error());
    // Identifiers are compared as text, which is why the query casts mapdict. A single token
    // mapped to another dictionary refuses the whole configuration.
    if (dict != dictionary->oid) return Fail(ErrUnverifiablePGReference);
    rec.Tokens.push_back({token, seq});
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  // A configuration without mappings would pass the loop unchecked, so it is refused here.
  if (rec.Tokens.empty()) return Fail(ErrUnverifiablePGReference);
  auto digest = digestPGReference(rec);
  if (!digest) return Fail(digest.error());
  out.reference.Kind = "regconfig";
  out.reference.Digest = std::move(*digest);
  return out;
}

std::optional<pgACLArray> pgACLArrayText(std::string_view text) {
  auto parsed = json::Parse(text);
  // The top level must be exactly two members: the dimension text or null, then the nested item
  // list.
  if (!parsed || !parsed->isArray() || parsed->asArray().size() != 2) return std::nullopt;
  const auto& top = parsed->asArray();
  if (!top[0].isNull() && !top[0].isString()) return std::nullopt;
  std::string_view dims = top[0].isString() ? top[0].asString() : std::string_view{};
  pgACLArray out;
  while (!dims.empty()) {
    // At most six dimensions are read. What follows a closing bracket must be another opening one
    // or the end of the text.
    if (out.Dimensions.size() == 6 || dims[0] != '[') return std::nullopt;
    dims.remove_prefix(1);
    const size_t close = dims.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = dims.substr(0, close);
    dims.remove_prefix(close + 1);
    const size_t colon = inside.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto lower = parseInt32(inside.substr(0, colon));
    auto upper = parseInt32(inside.substr(colon + 1));
    if (!lower || !upper) return std::nullopt;
    // Both bounds are inclusive, so "[0:2]" gives lower bound 0 and size 3, while "[2:1]" gives 0
    // and is refused. The int64 arithmetic keeps extreme bounds from overflowing before the range
    // test.
    const int64_t size = int64_t(*upper) - *lower + 1;
    if (size < 1 || size > std::numeric_limits<int32_t>::max()) return std::nullopt;
    out.Dimensions.push_back({.Lower = *lower, .Size = int32_t(size)});
  }
  // Without dimensions the array is empty, so the item list must be an empty list as well. The
  // result then has no dimensions and no items, which differs from nullopt for unreadable text.
  if (out.Dimensions.empty()) {
    if (!top[1].isArray() || !top[1].asArray().empty()) return std::nullopt;
    return out;
  }
  if (!collectACLItems(top[1], out.Dimensions, 0, out.Items)) return std::nullopt;
  return out;
}

Result<pgACLCapture> capturePGACL(const pgCatalogSource& source, const Context& ctx,
                                  queryer q, std::string_view value, bool array,
                                  pgACLRoleCache& cache) {
  if (!array) {
    auto ref = captureACLItem(source, ctx, q, value, cache);
    if (!ref) return Fail(ref.error());
    if (!*ref) return pgACLCapture{};
    return pgACLCapture{.wire = (*ref)->Wire(), .captured = true};
  }
  auto parsed = pgACLArrayText(value);
  if (!parsed) return pgACLCapture{};
  domain::PGCatalogReferenceArray arr;
  arr.Dimensions = std::move(parsed->Dimensions);
  // Elements is itself optional. It is created before the loop so that an empty array is held as a
  // present, empty list.
  arr.Elements.emplace();
  arr.Elements->reserve(parsed->Items.size());
  for (const auto& item : parsed->Items) {
    if (!item) {
      arr.Elements->emplace_back();
      continue;
    }
    auto ref = captureACLItem(source, ctx, q, *item, cache);
    if (!ref) return Fail(ref.error());
    // One item that cannot be captured leaves the whole array as read, so a value is never half
    // converted.
    if (!*ref) return pgACLCapture{};
    arr.Elements->push_back(std::move(**ref));
  }
  if (!arr.Valid("aclitem")) return pgACLCapture{};
  return pgACLCapture{.wire = arr.Wire(), .captured = true};
}

Result<pgDerivedReference> verifyPGACLRoleReference(const pgCatalogSource& source,
                                                    const Context& ctx, queryer q,
                                                    std::string_view signature) {
  // The roles are queried directly and not through the cache, so the answer reflects the server
  // now. A role that does not exist is returned here as an error, unlike in capture.
  auto proof = domain::ReadPGACLRoleProof(signature);
  if (!proof) return Fail(ErrUnverifiablePGReference);
  auto grantor = pgRoleReference(ctx, q, source.engine, {}, proof->Grantor.Name);
  if (!grantor) return Fail(grantor.error());
  std::optional<PGCatalogReference> grantee;
  std::string granteeOID = "0";
  if (proof->Grantee) {
    auto g = pgRoleReference(ctx, q, source.engine, {}, proof->Grantee->Name);
    if (!g) return Fail(g.error());
    grantee = std::move(g->reference);
    granteeOID = std::move(g->oid);
  }
  // The reference is rebuilt from the roles just read; whether it equals the stored one is decided
  // by VerifyPGCatalogReference. With grantor 16385 and grantee 16390 the identifier text is
  // "16385/16390", and without a grantee "16385/0".
  return pgDerivedReference{
      domain::NewPGACLReference(grantor->reference, grantee, proof->Privileges),
      grantor->oid + "/" + granteeOID};
}

}  // namespace vorn::database
