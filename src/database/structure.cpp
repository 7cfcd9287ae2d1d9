/*
 * Reads one table's structure from the server catalogs into a domain::DbTable. Adapter's public
 * methods pick a queryer and resolve the schema, then readScopedTable loads the table row, its
 * columns, and after that either the view text or the indexes and foreign keys. OceanBase is
 * queried with ? placeholders and the other engines through pg_catalog with $1 and $2, but both
 * families return their leading columns in the same order, so one row loop serves both. Columns
 * are appended in catalog order and later steps address them by position, so the vector must not
 * be reordered in between.
 */
#include "database/structure.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "database/adapter.h"
#include "database/ocean_collections.h"
#include "database/pg_column_facts.h"
#include "platform/sql/db.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"

namespace vorn::database {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
namespace sql = platform::sql;
namespace text = platform::text;

namespace {

// A column whose user-defined type must be read.
struct pgTypeCandidate {
  // Position in the columns vector being filled, not the catalog's attribute number, which can
  // have gaps after dropped columns.
  int32_t column = 0;
  // For an array column this is the element type's OID, so an enum and an array of that enum share
  // one lookup.
  int64_t oid = 0;
  bool array = false;
};

// Takes either a PostgreSQL relkind letter or an information_schema TABLE_TYPE. Whatever is not
// matched, such as "r", "p" or "BASE TABLE", counts as a table. Materialized views ("m") count as
// views, so readScopedTable loads no indexes for them.
std::string kindOf(std::string_view kind) {
  if (kind == "f") return "foreign-table";
  if (kind == "v" || kind == "m" || kind == "VIEW" || kind == "SYSTEM VIEW") return "view";
  return "table";
}

// The upper-cased type up to its first "(".
std::string baseTypeName(std::string_view type) {
  const std::string upper = text::ToUpper(type);
  // Without a "(" find returns npos and substr keeps the whole text: "varchar(20)" gives
  // "VARCHAR", while "int unsigned" stays "INT UNSIGNED".
  return upper.substr(0, upper.find('('));
}

// The constants 0, 0, NULL, NULL stand in for the dependency, array, tag and local slots of the
// PostgreSQL query, so readColumns can scan both alike; VERSION() is the one extra column. The
// generated test looks for the full VIRTUAL or STORED wording because EXTRA can also hold
// DEFAULT_GENERATED, which marks an expression default and not a generated column.
constexpr std::string_view kOceanColumns =
    "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE = 'YES', COLUMN_DEFAULT, COLUMN_COMMENT, "
    "(UPPER(EXTRA) LIKE '%VIRTUAL GENERATED%' OR UPPER(EXTRA) LIKE '%STORED GENERATED%'), "
    "CASE WHEN LOWER(EXTRA) LIKE '%auto_increment%' THEN 'auto_increment' END, 0, 0, NULL, NULL, VERSION() "
    "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";

// The PostgreSQL-family column query; %s are the generated and identity expressions.
constexpr std::string_view kPGColumns =
    "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
    "pg_catalog.pg_get_expr(d.adbin, d.adrelid), COALESCE(pg_catalog.col_description(c.oid, a.attnum), ''), "
    "%s, %s, "
    "CASE WHEN COALESCE(element.typtype, declared.typtype) IN ('e', 'd', 'c') AND type_ns.nspname NOT IN "
    "('pg_catalog', 'sys', 'sys_catalog', 'information_schema', 'pg_toast') "
    "THEN COALESCE(element.oid, declared.oid)::pg_catalog.int8 ELSE 0 END, "
    "element.oid IS NOT NULL, "
    "CASE "
    "WHEN type_ns.nspname = 'pg_catalog' AND COALESCE(element.typname, declared.typname) = 'oidvector' "
    "THEN 'oidvector' "
    "WHEN type_ns.nspname = 'pg_catalog' AND COALESCE(element.typname, declared.typname) IN ('vector', 'sparsevec') "
    "THEN 'pg-vector' "
    "WHEN type_ns.nspname = 'pg_catalog' AND element.typname = 'oid' THEN 'oid-array' "
    "WHEN type_ns.nspname = 'pg_catalog' AND element.typname IN ('associative_array', 'nestedtable', 'varray') "
    "THEN 'pg_catalog' "
    "WHEN type_ns.nspname = 'pg_catalog' AND COALESCE(element.typname, declared.typname) IN ('regclass', "
    "'regtype', 'regconfig', 'regdictionary', 'regproc', 'regprocedure', 'regoper', 'regoperator', 'regrole', "
    "'aclitem') THEN 'pg-ref' "
    "WHEN type_ns.nspname = 'pg_catalog' AND declared.typname IN ('byteawithoutordercol', "
    "'byteawithoutorderwithequalcol') THEN 'pg-protected-scalar' "
    "WHEN COALESCE(element.typname, declared.typname) IN ('json', 'bit') AND type_ns.nspname IN ('pg_catalog', "
    "'sys') THEN type_ns.nspname::pg_catalog.text "
    "END, "
    "CASE WHEN type_ns.nspname = 'pg_catalog' AND COALESCE(element.typname, declared.typname) IN ('bfile', 'cid', "
    "'oid', 'oidvector', 'oidvector_extend', 'refcursor', 'tid', 'txid_snapshot', 'xid', 'xid32') AND "
    "a.atttypmod = -1 THEN 'pg_catalog.' || declared.typname::pg_catalog.text END "
    "FROM pg_catalog.pg_attribute a "
    "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "JOIN pg_catalog.pg_type declared ON declared.oid = a.atttypid "
    "LEFT JOIN pg_catalog.pg_type element ON declared.typcategory = 'A' AND element.oid = declared.typelem "
    "AND element.typarray = declared.oid "
    "JOIN pg_catalog.pg_namespace type_ns ON type_ns.oid = COALESCE(element.typnamespace, declared.typnamespace) "
    "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
    "WHERE n.nspname = $1 AND c.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped "
    "ORDER BY a.attnum";

// Fills the two %s slots of kPGColumns in order: generated first, identity second. The template
// passes through Sprintf, so a literal percent sign added to its SQL would be read as a format
// verb.
std::string pgColumnsQuery(std::string_view engine) {
  // This engine's generated flag comes from pg_attrdef.adgencol, and its identity is always NULL.
  if (engine == domain::EngineOpenGauss)
    return text::Sprintf(kPGColumns, "COALESCE(d.adgencol = 's', false)", "CAST(NULL AS text)");
  // Going through to_jsonb(a) looks the attribute up by key, which yields NULL where pg_attribute
  // has no such column; naming it directly would make the whole query fail there. An 'always'
  // identity also counts as generated, a 'by_default' one does not.
  return text::Sprintf(kPGColumns,
                       "(COALESCE(pg_catalog.length(pg_catalog.to_jsonb(a)->>'attgenerated'), 0) > 0 OR "
                       "COALESCE((pg_catalog.to_jsonb(a)->>'attidentity') = 'a', false))",
                       "CASE pg_catalog.to_jsonb(a)->>'attidentity' WHEN 'a' THEN 'always' WHEN 'd' THEN "
                       "'by_default' END");
}

// The printed type with the schema that the transfer engine needs to tell catalog types apart.
std::string qualifiedType(std::string_view engine, const std::string& printed, const std::string& tag, bool array) {
  // format_type prints a schema itself when the type is not visible on the search path, so a
  // second prefix must not be added.
  if (printed.find('.') != std::string::npos) return printed;
  // These two tags are qualified for every PostgreSQL-family engine, hence the test before the
  // engine choice below.
  if (tag == "pg-ref" || tag == "pg-protected-scalar") return "pg_catalog." + printed;
  const bool bit = printed.starts_with("bit");
  // KingbaseES qualifies each remaining tag except pg-vector, openGauss only pg-vector and
  // pg_catalog's bit, and other engines keep the printed text.
  const bool applies = engine == domain::EngineKingbaseES ? tag != "pg-vector"
                       : engine == domain::EngineOpenGauss ? tag == "pg-vector" || (tag == "pg_catalog" && bit)
                                                           : false;
  if (!applies) return printed;
  if (tag == "pg-vector" || tag == "oid-array") return "pg_catalog." + printed;
  // An oidvector has oid as its element type but is not oid's array type, so the query reports it
  // as a scalar. Only a real array of oidvector arrives with array set.
  if (tag == "oidvector") return array ? "pg_catalog.oidvector[]" : "pg_catalog.oidvector";
  // Quoting keeps bit from being parsed as the SQL keyword. The length is carried over from behind
  // the first three characters: "bit(8)" becomes pg_catalog."bit"(8).
  if (tag == "pg_catalog" && bit) return "pg_catalog.\"bit\"" + printed.substr(3);
  // The tags left at this point are themselves schema names, so "json" tagged "sys" becomes
  // "sys.json".
  return tag + "." + printed;
}

// Server error codes on which enrichOceanChoices gives up quietly; a failure with another code, or
// without a server error, still fails the column read.
constexpr int kMySQLIgnoredMemberErrors[] = {1044, 1045, 1054, 1142, 1143, 1146, 1227};

// Attaches the member lists of ENUM and SET columns, matching catalog rows to columns by name. A
// column whose members cannot be established keeps OceanChoices unset, and the read as a whole
// still succeeds.
Status enrichOceanChoices(const Context& ctx, queryer q, std::string_view schema, std::string_view table,
                          std::vector<domain::Column>& columns) {
  std::map<std::string, std::size_t> choice;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string base = baseTypeName(columns[i].Type);
    if (base == "ENUM" || base == "SET") choice[columns[i].Name] = i;
  }
  // Tables without such columns never touch the internal catalog, so they do not depend on rights
  // to it.
  if (choice.empty()) return {};
  static constexpr std::string_view kMembers =
      "SELECT c.column_name, c.extended_type_info, i.CHARACTER_SET_NAME, i.COLLATION_NAME "
      "FROM oceanbase.__all_column c "
      "JOIN oceanbase.__all_table t ON t.tenant_id = c.tenant_id AND t.table_id = c.table_id "
      "JOIN oceanbase.__all_database d ON d.tenant_id = t.tenant_id AND d.database_id = t.database_id "
      "JOIN information_schema.COLUMNS i ON i.TABLE_SCHEMA = d.database_name AND i.TABLE_NAME = t.table_name "
      "AND i.COLUMN_NAME = c.column_name "
      "WHERE d.database_name = ? AND t.table_name = ? AND i.DATA_TYPE IN ('enum', 'set')";
  Result<sql::Rows> rows = q.QueryContext(ctx, kMembers, {schema, table});
  if (!rows) {
    // The member catalog is optional: without it the columns simply get no members.
    if (const platform::ServerError* se = rows.error().server())
      for (int code : kMySQLIgnoredMemberErrors)
        if (se->Code == code) return {};
    return Fail(rows.error());
  }
  std::set<std::string> seen;
  while (rows->Next()) {
    std::string name;
    std::optional<std::string> info, charset, collation;
    if (Status st = rows->Scan(name, info, charset, collation); !st) return st;
    auto at = choice.find(name);
    if (at == choice.end()) continue;
    domain::Column& c = columns[at->second];
    // The name is recorded before the charset and decoding checks, so a second row clears the
    // result even if the first was skipped. It also stays in the set, so a third row cannot bring
    // members back.
    if (!seen.insert(name).second) {
      // Two catalog rows for one column: which one is meant is unknown.
      c.OceanChoices.reset();
      continue;
    }
    const std::string cs = charset.value_or("");
    // The decoder accepts only valid UTF-8, so members are taken just for character sets whose
    // bytes are UTF-8 already. A column in another set, such as gbk, keeps no members.
    if (cs != "utf8" && cs != "ascii" && cs != "utf8mb3" && cs != "utf8mb4") continue;
    std::optional<std::vector<std::string>> members = decodeOceanChoiceMembers(info.value_or(""));
    if (!members) continue;
    c.OceanChoices = domain::OceanChoiceType{
        .Members = std::move(*members), .Charset = cs, .Collation = collation.value_or("")};
  }
  // Next returning false can mean the end or a broken read; Err tells them apart, so a partial
  // list is not taken for a full one.
  if (Status st = rows->Err(); !st) return st;
  return {};
}

// Describes one enum, domain or composite type. The caller adds the Array flag, because the result
// is shared by all columns of that type.
Result<domain::PGTypeDependency> readPGTypeDependency(const Context& ctx, queryer q, int64_t oid) {
  static constexpr std::string_view kType =
      "SELECT n.nspname, t.typname, t.typtype::pg_catalog.text, "
      "CASE WHEN t.typtype = 'd' AND b.typtype = 'b' AND bn.nspname = 'pg_catalog' AND NOT t.typnotnull "
      "AND t.typdefault IS NULL AND t.typdefaultbin IS NULL THEN pg_catalog.format_type(b.oid, t.typtypmod) END "
      "FROM pg_catalog.pg_type t JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace "
      "LEFT JOIN pg_catalog.pg_type b ON b.oid = t.typbasetype "
      "LEFT JOIN pg_catalog.pg_namespace bn ON bn.oid = b.typnamespace "
      "WHERE t.oid = $1::pg_catalog.oid";
  domain::PGTypeDependency dep;
  std::string typtype;
  // The query fills this only for a nullable domain without default that sits directly on a
  // pg_catalog base type. For other types, including a domain over a domain, it is NULL.
  std::optional<std::string> plainBase;
  if (Status st = q.QueryRowContext(ctx, kType, {oid}).Scan(dep.Namespace, dep.Name, typtype, plainBase); !st)
    return Fail(st.error());
  if (typtype == "c") {
    dep.Kind = "composite";
  } else if (typtype == "e") {
    dep.Kind = "enum";
    // Labels are sorted by enumsortorder, not by OID, since ALTER TYPE can insert a value between
    // existing ones and the order defines how values compare.
    Result<sql::Rows> rows = q.QueryContext(
        ctx, "SELECT enumlabel FROM pg_catalog.pg_enum WHERE enumtypid = $1 ORDER BY enumsortorder", {oid});
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      std::string label;
      if (Status st = rows->Scan(label); !st) return Fail(st.error());
      dep.Labels.push_back(std::move(label));
    }
    if (Status st = rows->Err(); !st) return Fail(st.error());
  } else if (typtype == "d") {
    dep.Kind = "domain";
    if (plainBase) {
      // Constraints are stored apart from the type row and need their own query. Only an explicit
      // false from it sets PlainBase: an unconstrained domain over varchar(20) gets "character
      // varying(20)", one with a CHECK gets none.
      bool constrained = true;
      Status st = q.QueryRowContext(ctx,
                                    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint WHERE contypid = $1)",
                                    {oid})
                      .Scan(constrained);
      if (!st) return Fail(st.error());
      if (!constrained) dep.PlainBase = *plainBase;
    }
  } else {
    // The column query passes on only typtype e, d and c, so another value here means the type
    // changed between the two queries. The error asks for a fresh read.
    return Fail("类型依赖已变化，请重新读取");
  }
  return dep;
}

// Resolves the candidates after the column rows have been consumed. Each candidate's column must
// be a valid index into columns.
Status readPGTypeDependencies(const Context& ctx, queryer q, std::string_view engine,
                              std::vector<domain::Column>& columns, const std::vector<pgTypeCandidate>& candidates) {
  // Caches by OID, so ten columns of one enum cost a single lookup of that type.
  std::map<int64_t, domain::PGTypeDependency> dependencies;
  // Holds the outcome of the shape check below per OID, negative results included, so it also runs
  // once per type.
  std::map<int64_t, bool> snapshotNames;
  for (const pgTypeCandidate& cand : candidates) {
    domain::Column& c = columns[cand.column];
    auto at = dependencies.find(cand.oid);
    if (at == dependencies.end()) {
      Result<domain::PGTypeDependency> dep = readPGTypeDependency(ctx, q, cand.oid);
      if (!dep) return Fail(text::Errorf("读取字段 %s 的类型依赖失败: %w", c.Name, dep.error()));
      at = dependencies.emplace(cand.oid, std::move(*dep)).first;
    }
    const domain::PGTypeDependency& dep = at->second;
    // The name alone does not decide. The check also wants exactly two live attributes, schema
    // then name, both nullable and of type pg_catalog.name, before the type is treated as the
    // built-in one.
    if (engine == domain::EngineOpenGauss && dep.Kind == "composite" && dep.Namespace == "db4ai" &&
        dep.Name == "snapshot_name") {
      auto known = snapshotNames.find(cand.oid);
      if (known == snapshotNames.end()) {
        static constexpr std::string_view kSnapshotName =
            "SELECT COUNT(*) = 2 AND COUNT(*) FILTER (WHERE ((a.attnum = 1 AND a.attname = 'schema') OR "
            "(a.attnum = 2 AND a.attname = 'name')) AND a.atttypid = 'pg_catalog.name'::pg_catalog.regtype AND "
            "a.atttypmod = -1 AND NOT a.attnotnull) = 2 "
            "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type t ON t.typrelid = a.attrelid "
            "WHERE t.oid = $1::pg_catalog.oid AND a.attnum > 0 AND NOT a.attisdropped";
        bool exact = false;
        if (Status st = q.QueryRowContext(ctx, kSnapshotName, {cand.oid}).Scan(exact); !st)
          return Fail(text::Errorf("核对字段 %s 的 DB4AI 快照名称类型失败: %w", c.Name, st.error()));
        known = snapshotNames.emplace(cand.oid, exact).first;
      }
      // A scalar of the confirmed type is written as a plain type name and gets no PGType. An
      // array, or a type of another shape, falls through and keeps its dependency.
      if (known->second && !cand.array) {
        c.Type = "db4ai.snapshot_name";
        continue;
      }
    }
    c.PGType = dep;
    // Set on the column's own copy; the cached entry may serve both a scalar and an array column
    // of the same type.
    c.PGType->Array = cand.array;
  }
  return {};
}

// Fills columns in catalog order, then runs the follow-up reads that need the whole list. Type
// candidates are only noted during the loop, so no other query is issued while this result is
// being read.
Status readColumns(const Context& ctx, std::string_view engine, queryer q, std::string_view schema,
                   std::string_view table, std::vector<domain::Column>& columns) {
  const bool ocean = engine == domain::EngineOceanBase;
  const std::string query = ocean ? std::string(kOceanColumns) : pgColumnsQuery(engine);
  Result<sql::Rows> rows = q.QueryContext(ctx, query, {schema, table});
  if (!rows) return Fail(rows.error());
  std::vector<pgTypeCandidate> candidates;
  // Positions of columns with a user-defined type, kept for readKingbaseOwnedSequences. It still
  // lists a column whose type readPGTypeDependencies later replaced by a plain name.
  std::set<std::size_t> typeDependent;
  while (rows->Next()) {
    domain::Column c;
    std::optional<std::string> def, comment, identity, tag, local;
    int64_t dependency = 0;
    bool array = false;
    // The OceanBase query carries the server's version text, which tells the default's form.
    std::string version;
    // The destinations must match the SELECT list in number and order, so a column added to one
    // query needs a counterpart in the other and in both scans.
    Status st = ocean ? rows->Scan(c.Name, c.Type, c.Nullable, def, comment, c.Generated, identity, dependency, array,
                                   tag, local, version)
                      : rows->Scan(c.Name, c.Type, c.Nullable, def, comment, c.Generated, identity, dependency, array,
                                   tag, local);
    if (!st) return st;
    c.Comment = comment.value_or("");
    c.Identity = identity.value_or("");
    c.PGLocalType = local.value_or("");
    // The OceanBase query returns a NULL tag, so its type text is never qualified.
    if (tag) c.Type = qualifiedType(engine, c.Type, *tag, array);
    if (ocean) {
      const oceanWireShape shape = oceanCollectionShape(c.Type);
      c.OceanCollectionText = shape.hasText();
      c.OceanCollectionFloat = shape.hasFloat();
    }
    // PostgreSQL's pg_get_expr text is already an SQL expression and is kept as it is. OceanBase
    // text may be a bare value and is converted first. A column without a default leaves
    // DefaultValue unset.
    if (def) c.DefaultValue = ocean ? mysqlColumnDefault(version, c.Type, *def) : *def;
    // Zero means no user-defined type. The column is not yet appended, so size() is the index it
    // is about to get.
    if (dependency > 0) {
      candidates.push_back({static_cast<int32_t>(columns.size()), dependency, array});
      typeDependent.insert(columns.size());
    }
    columns.push_back(std::move(c));
  }
  if (Status st = rows->Err(); !st) return st;
  // OceanBase ends here, because the remaining steps belong to the PostgreSQL family.
  if (ocean) return enrichOceanChoices(ctx, q, schema, table, columns);
  if (!candidates.empty())
    if (Status st = readPGTypeDependencies(ctx, q, engine, columns, candidates); !st) return st;
  if (Status st = readPGProtectedStorage(ctx, engine, q, schema, table, columns); !st) return st;
  if (engine == domain::EngineKingbaseES)
    return readKingbaseOwnedSequences(ctx, q, schema, table, columns, typeDependent);
  return {};
}

// Returns one DbIndex per index from rows holding one key column each. Partial means more than a
// WHERE predicate: it also marks prefix, expression, non-btree, invalid, INCLUDE and NULLS NOT
// DISTINCT indexes, which a plain column list does not fully describe.
Status readIndexes(const Context& ctx, std::string_view engine, queryer q, std::string_view schema,
                   std::string_view table, std::vector<domain::DbIndex>& indexes) {
  static constexpr std::string_view kOcean =
      "SELECT INDEX_NAME, NON_UNIQUE = 0, INDEX_NAME = 'PRIMARY', COLUMN_NAME, "
      "(SUB_PART IS NOT NULL OR INDEX_TYPE <> 'BTREE') FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX";
  static constexpr std::string_view kPG =
      "SELECT ix.relname, i.indisunique, i.indisprimary, a.attname, "
      "(i.indpred IS NOT NULL OR i.indexprs IS NOT NULL OR NOT i.indisvalid OR am.amname <> 'btree' OR "
      "pg_catalog.strpos(pg_catalog.upper(pg_catalog.pg_get_indexdef(i.indexrelid)), ' INCLUDE ') > 0 OR "
      "pg_catalog.strpos(pg_catalog.upper(pg_catalog.pg_get_indexdef(i.indexrelid)), 'NULLS NOT DISTINCT') > 0) "
      "FROM pg_catalog.pg_index i "
      "JOIN pg_catalog.pg_class c ON c.oid = i.indrelid "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "JOIN pg_catalog.pg_class ix ON ix.oid = i.indexrelid "
      "JOIN pg_catalog.pg_am am ON am.oid = ix.relam "
      "CROSS JOIN LATERAL pg_catalog.generate_subscripts(i.indkey, 1) AS k(pos) "
      "LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = i.indkey[k.pos] "
      "WHERE n.nspname = $1 AND c.relname = $2 "
      "ORDER BY ix.relname, k.pos";
  Result<sql::Rows> rows =
      q.QueryContext(ctx, engine == domain::EngineOceanBase ? kOcean : kPG, {schema, table});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    std::string name;
    bool unique = false, primary = false, partial = false;
    std::optional<std::string> column;
    if (Status st = rows->Scan(name, unique, primary, column, partial); !st) return st;
    // Rows of one index are adjacent because both queries sort by index name, then by key
    // position. Without that order an index would split into several entries or list its columns
    // wrongly.
    if (indexes.empty() || indexes.back().Name != name)
      indexes.push_back(domain::DbIndex{.Name = name, .Unique = unique, .Primary = primary});
    domain::DbIndex& ix = indexes.back();
    if (column) ix.Columns.push_back(std::move(*column));
    // An expression key has attribute number 0 and joins to no column. An index on (a, lower(b))
    // gives the rows a and NULL, so Columns is {a} and Partial is true. One such row marks the
    // whole index.
    if (partial || !column) ix.Partial = true;
  }
  return rows->Err();
}

// Returns one ForeignKey per constraint from rows holding one column pair each. In the PostgreSQL
// query the same subscript reads conkey and confkey, which keeps each local column beside the one
// it references.
Status readForeignKeys(const Context& ctx, std::string_view engine, queryer q, std::string_view schema,
                       std::string_view table, std::vector<domain::ForeignKey>& keys) {
  static constexpr std::string_view kOcean =
      "SELECT CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_TABLE_SCHEMA, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME "
      "FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? "
      "AND REFERENCED_TABLE_NAME IS NOT NULL ORDER BY CONSTRAINT_NAME, ORDINAL_POSITION";
  static constexpr std::string_view kPG =
      "SELECT con.conname, a.attname, rn.nspname, rc.relname, ra.attname "
      "FROM pg_catalog.pg_constraint con "
      "JOIN pg_catalog.pg_class c ON c.oid = con.conrelid "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "JOIN pg_catalog.pg_class rc ON rc.oid = con.confrelid "
      "JOIN pg_catalog.pg_namespace rn ON rn.oid = rc.relnamespace "
      "CROSS JOIN LATERAL pg_catalog.generate_subscripts(con.conkey, 1) AS k(pos) "
      "JOIN pg_catalog.pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = con.conkey[k.pos] "
      "JOIN pg_catalog.pg_attribute ra ON ra.attrelid = con.confrelid AND ra.attnum = con.confkey[k.pos] "
      "WHERE con.contype = 'f' AND n.nspname = $1 AND c.relname = $2 "
      "ORDER BY con.conname, k.pos";
  Result<sql::Rows> rows =
      q.QueryContext(ctx, engine == domain::EngineOceanBase ? kOcean : kPG, {schema, table});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    std::string name, column, refSchema, refTable, refColumn;
    if (Status st = rows->Scan(name, column, refSchema, refTable, refColumn); !st) return st;
    // Relies on the sort by constraint name, as the referenced schema and table are taken from the
    // first row only.
    if (keys.empty() || keys.back().Name != name)
      keys.push_back(domain::ForeignKey{.Name = name, .ReferencedSchema = refSchema, .ReferencedTable = refTable});
    // Both lists grow together, so equal positions form a pair: (a, b) referencing (x, y) yields
    // {a, b} and {x, y}.
    keys.back().Columns.push_back(std::move(column));
    keys.back().ReferencedColumns.push_back(std::move(refColumn));
  }
  return rows->Err();
}

}  // namespace

// Checks only the form of the name. Whether the table exists is decided by the query in
// readScopedTable.
Status checkTableName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return Fail("表名称不能为空或包含空字符。");
  return {};
}

// Turns a bare COLUMN_DEFAULT value into SQL text. The type decides the quoting, since the value
// alone is ambiguous: 5 stays 5 for INT but becomes '5' for VARCHAR.
std::string mysqlDefault(std::string_view type, std::string_view value) {
  const std::string base = baseTypeName(type);
  if (base == "CHAR" || base == "VARCHAR" || base == "TINYTEXT" || base == "TEXT" || base == "MEDIUMTEXT" ||
      base == "LONGTEXT" || base == "ENUM" || base == "SET") {
    std::string out = "'";
    for (char c : value) {
      // A backslash starts an escape in MySQL string literals by default, so a single one would be
      // swallowed or change the next character. The value it's becomes 'it''s'.
      if (c == '\\') out += "\\\\";
      else if (c == '\'') out += "''";
      else out += c;
    }
    return out + "'";
  }
  if (base == "DATE" || base == "TIME" || base == "DATETIME" || base == "TIMESTAMP") {
    const std::string upper = text::ToUpper(value);
    // The function form, with or without a precision such as (6), must stay bare; quoted, it would
    // be a string and not the current time. The test ignores case, but the original spelling is
    // returned.
    if (upper == "CURRENT_TIMESTAMP" || upper.starts_with("CURRENT_TIMESTAMP(")) return std::string(value);
    std::string out = "'";
    for (char c : value) {
      if (c == '\'') out += "''";
      else out += c;
    }
    return out + "'";
  }
  // Other types, numbers among them, pass through unquoted.
  return std::string(value);
}

namespace {
// Lower-cases the text first, so the name is found in whatever case VERSION() prints it.
bool mariaDBDefaultForm(std::string_view version) {
  return text::ToLower(version).find("mariadb") != std::string::npos;
}
}  // namespace

// The same text can mean different things in the two forms. For a VARCHAR, a bare NULL in the
// MySQL form is a four-letter string and becomes 'NULL'; in the MariaDB form it means no default,
// because a string literal there arrives with its quotes.
std::optional<std::string> mysqlColumnDefault(std::string_view version, std::string_view type,
                                              std::string_view value) {
  if (!mariaDBDefaultForm(version)) return mysqlDefault(type, value);
  // Already a default expression: literals quoted and escaped, functions and numbers bare; the
  // text NULL is a default of NULL, which is what no default means for a nullable column.
  if (value == "NULL") return std::nullopt;
  return std::string(value);
}

// The layout is a member count, then for each member a length, its bytes and a NUL. Bytes 02 01 61
// 00 01 62 00 decode to "a" and "b". The result is all or nothing: malformed input gives nullopt,
// never a partial list.
std::optional<std::vector<std::string>> decodeOceanChoiceMembers(std::string_view bytes) {
  std::size_t at = 0;
  // An unsigned LEB128 varint of at most 64 bits.
  auto varint = [&](uint64_t& out) {
    out = 0;
    // Each byte adds seven bits, lowest group first. 0x96 0x01 gives 22 + (1 << 7) = 150.
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= bytes.size()) return false;
      const auto b = static_cast<unsigned char>(bytes[at++]);
      // At shift 63 only one bit of the result is left, so the tenth byte may be 0 or 1. A larger
      // one would overflow or carry on past 64 bits.
      if (shift == 63 && b > 1) return false;
      out |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  uint64_t count = 0;
  // A member takes at least two bytes, its length and its NUL, so a count above half of what
  // remains cannot be true. Testing this before reserve keeps a corrupt count from causing a huge
  // allocation.
  if (!varint(count) || count == 0 || count > 65535 || count > (bytes.size() - at) / 2) return std::nullopt;
  std::vector<std::string> members;
  members.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t length = 0;
    // At least one byte must remain after the length; otherwise the unsigned subtraction in the
    // next check would wrap around and let an oversized length pass.
    if (!varint(length) || at >= bytes.size()) return std::nullopt;
    // The member and its NUL must both lie within the bytes.
    if (length > bytes.size() - at - 1) return std::nullopt;
    const std::string_view member = bytes.substr(at, length);
    // The range check above keeps this index inside the bytes. A length of 0 is valid and gives an
    // empty member.
    if (bytes[at + length] != '\0' || !text::ValidUTF8(member)) return std::nullopt;
    members.emplace_back(member);
    at += length + 1;
  }
  // Leftover bytes mean the count or a length did not fit the data, so the members read so far are
  // not used.
  if (at != bytes.size()) return std::nullopt;
  return members;
}

// Expects a schema that is already resolved. A failing step fails the whole read, so callers never
// receive a half-filled table.
Result<domain::DbTable> readScopedTable(const Context& ctx, std::string_view engine, queryer q,
                                        std::string_view schema, std::string_view name) {
  if (Status st = checkTableName(name); !st) return Fail(st.error());
  const bool ocean = engine == domain::EngineOceanBase;
  static constexpr std::string_view kOceanTable =
      "SELECT TABLE_NAME, TABLE_TYPE, COALESCE(TABLE_COMMENT, '') FROM information_schema.TABLES "
      "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";
  static constexpr std::string_view kPGTable =
      "SELECT c.relname, c.relkind::pg_catalog.text, COALESCE(pg_catalog.obj_description(c.oid, 'pg_class'), '') "
      "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind IN ('r', 'p', 'v', 'm', 'f')";
  domain::DbTable t;
  std::string kind;
  // The PostgreSQL query accepts only table-like relkinds, so an index or sequence of this name is
  // reported as a missing table.
  if (Status st = q.QueryRowContext(ctx, ocean ? kOceanTable : kPGTable, {schema, name}).Scan(t.Name, kind, t.Comment);
      !st) {
    // No row gets its own message with the table's name; other failures are passed on unchanged.
    if (st.error().Is(platform::ErrNoRows))
      return Fail(text::Errorf("表 %s.%s 不存在: %w", schema, name, st.error()));
    return Fail(st.error());
  }
  t.Kind = kindOf(kind);
  t.Rows = std::vector<domain::Row>{};

  if (Status st = readColumns(ctx, engine, q, schema, name, t.Columns); !st)
    return Fail(text::Errorf("读取字段失败: %w", st.error()));

  // Views stop here with their definition, so their indexes, foreign keys and primary-key flags
  // stay at their defaults. A NULL definition becomes empty text.
  if (t.Kind == "view") {
    static constexpr std::string_view kOceanView =
        "SELECT VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";
    static constexpr std::string_view kPGView =
        "SELECT pg_catalog.pg_get_viewdef(c.oid, true) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
        "ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2";
    std::optional<std::string> definition;
    if (Status st = q.QueryRowContext(ctx, ocean ? kOceanView : kPGView, {schema, name}).Scan(definition); !st)
      return Fail(st.error());
    t.Definition = definition.value_or("");
    return t;
  }

  if (Status st = readIndexes(ctx, engine, q, schema, name, t.Indexes); !st)
    return Fail(text::Errorf("读取索引失败: %w", st.error()));
  // Primary-key flags are set on the columns by name, which is why this runs only after both
  // columns and indexes are loaded.
  for (const domain::DbIndex& ix : t.Indexes) {
    if (!ix.Primary) continue;
    for (domain::Column& c : t.Columns)
      for (const std::string& k : ix.Columns)
        if (c.Name == k) c.PrimaryKey = true;
    // A sparse vector can be re-read exactly only by primary key.
    if (ocean && !ix.Columns.empty())
      for (domain::Column& c : t.Columns)
        if (oceanSparseType(c.Type)) c.OceanCollectionFloat = true;
    // A table has at most one primary key, so later indexes need no look.
    break;
  }
  if (Status st = readForeignKeys(ctx, engine, q, schema, name, t.ForeignKeys); !st)
    return Fail(text::Errorf("读取外键失败: %w", st.error()));
  return t;
}

// Tells whether some foreign key points at this table, a self-reference included. It does not
// check that the table exists: an unknown name simply matches nothing and gives false.
Result<bool> hasIncomingForeignKeyScoped(const Context& ctx, std::string_view engine, queryer q,
                                         std::string_view schema, std::string_view table) {
  static constexpr std::string_view kOcean =
      "SELECT 1 FROM information_schema.KEY_COLUMN_USAGE WHERE REFERENCED_TABLE_SCHEMA = ? AND "
      "REFERENCED_TABLE_NAME = ? LIMIT 1";
  static constexpr std::string_view kPG =
      "SELECT 1 FROM pg_catalog.pg_constraint con JOIN pg_catalog.pg_class c ON c.oid = con.confrelid "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE con.contype = 'f' AND n.nspname = $1 AND c.relname = $2 LIMIT 1";
  int64_t one = 0;
  Status st = q.QueryRowContext(ctx, engine == domain::EngineOceanBase ? kOcean : kPG, {schema, table}).Scan(one);
  if (!st) {
    // No row is the normal negative answer. Other errors are returned, since reading them as false
    // would hide existing references.
    if (st.error().Is(platform::ErrNoRows)) return false;
    return Fail(st.error());
  }
  return true;
}

Result<domain::DbTable> Adapter::readTable(const Context& ctx, queryer q, std::string_view schema,
                                           std::string_view name) const {
  // Rejects a malformed name before the schema is resolved. readScopedTable repeats the check
  // because it can also be called directly.
  if (Status st = checkTableName(name); !st) return Fail(st.error());
  Result<std::string> scoped = scopedSchema(ctx, q, schema);
  if (!scoped) return Fail(scoped.error());
  return readScopedTable(ctx, engine_, q, *scoped, name);
}

Result<domain::DbTable> Adapter::Table(const Context& ctx, std::string_view schema, std::string_view name) {
  // A null transaction selects the queryer used outside a transaction.
  return readTable(ctx, on(nullptr), schema, name);
}

Result<domain::DbTable> Adapter::TxTable(const Context& ctx, sql::Tx& tx, std::string_view schema,
                                         std::string_view name) {
  // Follows the same path as Table, but with the queryer bound to the caller's transaction.
  return readTable(ctx, on(&tx), schema, name);
}

Result<bool> Adapter::HasIncomingForeignKey(const Context& ctx, sql::Tx* tx, std::string_view schema,
                                            std::string_view table) {
  // tx may be null here, unlike in TxTable. One queryer serves both the schema lookup and the key
  // lookup, so the two run in the same context.
  queryer q = on(tx);
  Result<std::string> scoped = scopedSchema(ctx, q, schema);
  if (!scoped) return Fail(scoped.error());
  return hasIncomingForeignKeyScoped(ctx, engine_, q, *scoped, table);
}

}  // namespace vorn::database
