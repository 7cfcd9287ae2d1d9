/*
 * Reads facts about columns, tables and the server itself from the catalogs of KingbaseES and
 * openGauss, for callers that must know how a value is stored before they rely on it. The query
 * helpers are templates so that the same SQL runs on the pool or inside a transaction, and the
 * exported functions and Adapter methods pass through to them. Missing proof is not an error: it
 * shows as "unverified" or false, while a failed query is returned as an error. Checks that
 * receive a transaction compare the live version and mode with the caller's texts inside it.
 */
#include "database/pg_column_facts.h"

#include <cstdint>
#include <optional>
#include <string>

#include "database/adapter.h"
#include "domain/pg_baselines.h"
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

// Catalog relations whose names suggest an encryption facility.
constexpr std::string_view kEncryptionNameTest =
    "(pg_catalog.lower(%s) LIKE '%%encrypt%%' OR pg_catalog.lower(%s) LIKE '%%column%%key%%' OR "
    "pg_catalog.lower(%s) LIKE '%%global%%key%%')";

// Pastes the argument three times into the SQL as it stands, so it must be a fixed column
// expression such as c.relname and not outside input. Sprintf turns each doubled percent sign into
// a single LIKE wildcard.
std::string encryptionNameTest(std::string_view column) {
  return text::Sprintf(kEncryptionNameTest, column, column, column);
}

// Q is the pool's queryer or a sql::Tx. The two texts are kept exactly as the server prints them,
// because baselines and later comparisons work on the raw text.
template <class Q>
Result<pgInstance> instanceOn(const Context& ctx, std::string_view engine, Q& q) {
  pgInstance out;
  if (Status st = q.QueryRowContext(ctx, "SELECT pg_catalog.version()").Scan(out.version); !st) return Fail(st.error());
  // An engine other than KingbaseES is asked for sql_compatibility, and SHOW fails on a server
  // that does not know the setting.
  const char* show = engine == domain::EngineKingbaseES ? "SHOW database_mode" : "SHOW sql_compatibility";
  if (Status st = q.QueryRowContext(ctx, show).Scan(out.mode); !st) return Fail(st.error());
  return out;
}

// Both texts equal the live ones, read inside the transaction.
Result<bool> sameInstance(const Context& ctx, std::string_view engine, sql::Tx& tx, std::string_view version,
                          std::string_view mode) {
  Result<pgInstance> live = instanceOn(ctx, engine, tx);
  if (!live) return Fail(live.error());
  // The comparison is exact, so a changed build text or mode gives false, while a query that fails
  // gives an error.
  return live->version == version && live->mode == mode;
}

// Accepts "{column_id=12}" but not "{column_id=0}", "{column_id=07}" or "{column_id=1,x=2}"; in
// the last one the comma fails the digit test. A list with a second option is therefore never
// taken for a plain one.
bool kingbaseColumnIDOption(std::string_view options) {
  // ^\{column_id=[1-9][0-9]*\}$
  constexpr std::string_view prefix = "{column_id=";
  if (!options.starts_with(prefix) || !options.ends_with("}")) return false;
  // The prefix ends in '=' and the text in '}', so the two cannot overlap and the length cannot go
  // below zero.
  const std::string_view digits = options.substr(prefix.size(), options.size() - prefix.size() - 1);
  if (digits.empty() || digits[0] < '1' || digits[0] > '9') return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

// Sorts the protected columns into "encrypted", "bare" or "unverified". One sign of encryption is
// enough for the first, "bare" needs every condition to hold, and whatever is left stays
// "unverified". Other columns are not touched.
template <class Q>
Status protectedStorageOn(const Context& ctx, std::string_view engine, Q& q, std::string_view schema,
                          std::string_view table, std::vector<domain::Column>& columns) {
  std::vector<std::size_t> protectedColumns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!domain::PGProtectedScalarType(columns[i].Type)) continue;
    // Set before the first query, so each early return below, including one on an error, leaves
    // the column at the cautious answer.
    columns[i].PGProtectedStorage = "unverified";
    protectedColumns.push_back(i);
  }
  if (protectedColumns.empty()) return {};

  Result<pgInstance> live = instanceOn(ctx, engine, q);
  if (!live) return Fail(live.error());
  // On an instance outside the accepted baselines the catalog is not consulted further; the call
  // succeeds and the columns stay unverified.
  if (!domain::PGProtectedBaseline(engine, live->mode, live->version)) return {};

  const bool kingbase = engine == domain::EngineKingbaseES;
  // KingbaseES keeps the constant FALSE. openGauss replaces it with a subquery that refers to
  // c.oid and a.attname, so the main query must keep the aliases c and a.
  std::string encryptedTest = "FALSE";
  if (kingbase) {
    // An installed encryption facility keeps metadata this system does not interpret.
    const std::string query =
        "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname IN ('pg_catalog', 'sys_catalog', 'sys', 'sysencrypt', 'information_schema') AND " +
        encryptionNameTest("c.relname") + ")";
    bool installed = false;
    if (Status st = q.QueryRowContext(ctx, query).Scan(installed); !st) return Fail(st.error());
    if (installed) return {};
  } else {
    // The main query names gs_encrypted_columns directly and would fail outright if that table
    // were absent or unreadable. Probing first turns that situation into "unverified".
    bool readable = false;
    Status st = q.QueryRowContext(ctx,
                                  "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                                  "ON n.oid = c.relnamespace WHERE n.nspname = 'pg_catalog' AND c.relname = "
                                  "'gs_encrypted_columns' AND c.relkind = 'r' AND "
                                  "pg_catalog.has_table_privilege(c.oid, 'SELECT'))")
                      .Scan(readable);
    if (!st) return Fail(st.error());
    if (!readable) return {};
    encryptedTest =
        "EXISTS (SELECT 1 FROM pg_catalog.gs_encrypted_columns e WHERE e.rel_id = c.oid AND e.column_name = "
        "a.attname)";
  }

  // NULL options become a single blank so that they scan into a string and trim to empty later. A
  // type modifier of -1 means that no length or precision was declared. Dependencies count for the
  // whole table (objsubid 0) and for the column itself, and they are judged by the name of the
  // catalog that holds the referenced object.
  const std::string query =
      "SELECT a.attname, a.atttypmod = -1, COALESCE(a.attoptions::text, ' '), c.relkind = 'r', "
      "COALESCE(c.reloptions::text, ' '), " +
      encryptedTest +
      ", EXISTS (SELECT 1 FROM pg_catalog.pg_depend dep JOIN pg_catalog.pg_class cat ON cat.oid = dep.refclassid "
      "WHERE dep.classid = 'pg_catalog.pg_class'::pg_catalog.regclass AND dep.objid = c.oid AND dep.objsubid IN (0, "
      "a.attnum) AND " +
      encryptionNameTest("cat.relname") +
      ") FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid JOIN pg_catalog.pg_namespace "
      "n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped "
      "ORDER BY a.attnum";
  Result<sql::Rows> rows = q.QueryContext(ctx, query, {schema, table});
  if (!rows) return Fail(rows.error());
  struct facts {
    bool plainModifier = false, ordinary = false, encrypted = false, dependency = false;
    std::string attributeOptions, tableOptions;
  };
  std::vector<std::pair<std::string, facts>> attributes;
  while (rows->Next()) {
    std::string name;
    facts f;
    // The targets must stay in the order of the SELECT list; the four flags are all bool, so
    // swapping two would go unnoticed.
    Status st = rows->Scan(name, f.plainModifier, f.attributeOptions, f.ordinary, f.tableOptions, f.encrypted,
                           f.dependency);
    if (!st) return st;
    attributes.emplace_back(std::move(name), std::move(f));
  }
  if (Status st = rows->Err(); !st) return st;

  for (std::size_t i : protectedColumns) {
    domain::Column& c = columns[i];
    const facts* f = nullptr;
    for (const auto& [name, a] : attributes)
      if (name == c.Name) f = &a;
    // A column that the catalog query did not return stays unverified.
    if (!f) continue;
    const std::string tableOptions = text::ToLower(f->tableOptions);
    // Signs of encryption are tested before anything else, so they win over an otherwise plain
    // column. The option names are matched as substrings of the lowercased text, which can only
    // err towards "encrypted".
    if (f->encrypted || f->dependency || tableOptions.find("encrypt") != std::string::npos ||
        tableOptions.find("tde") != std::string::npos) {
      c.PGProtectedStorage = "encrypted";
      continue;
    }
    const std::string_view options = text::TrimSpace(f->attributeOptions);
    // For KingbaseES a lone column_id option still counts as plain; for openGauss the options must
    // be empty.
    const bool plainOptions = options.empty() || (kingbase && kingbaseColumnIDOption(f->attributeOptions));
    // A column with a declared modifier, with further options, or in a relation that is not an
    // ordinary table, such as a view, fails here and keeps "unverified".
    if (f->plainModifier && plainOptions && f->ordinary) c.PGProtectedStorage = "bare";
  }
  return {};
}

// Turns "pg_catalog.nextval('s'::regclass)" into "nextval('s'::regclass)". The match is
// case-sensitive and removes one prefix at most.
std::string_view withoutCatalogPrefix(std::string_view s) {
  constexpr std::string_view prefix = "pg_catalog.";
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

// Works in two steps. The first query finds the sequence that the column owns, requires it to lie
// in the table's schema with a start-to-maximum range of 1 to the int8 limit, step 1, cache 1 and
// no cycling, and matches the default text against the live one. The second looks through
// pg_depend for any other use of that sequence.
template <class Q>
Result<bool> ownsDefaultSequenceOn(const Context& ctx, Q& q, std::string_view schema, std::string_view table,
                                   std::string_view column, std::string_view defaultText) {
  // The literal is the sequence's regclass text, which names the schema only when the
  // sequence is not visible on the search path: exactly as the server prints the default.
  static constexpr std::string_view kOwned =
      "SELECT c.oid::pg_catalog.int8, a.attnum::pg_catalog.int8, d.oid::pg_catalog.int8, s.oid::pg_catalog.int8, "
      "s.reltype::pg_catalog.int8, pg_catalog.quote_literal(s.oid::pg_catalog.regclass::pg_catalog.text) "
      "FROM pg_catalog.pg_class c "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
      "JOIN pg_catalog.pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum "
      "JOIN pg_catalog.pg_class s ON s.oid = pg_catalog.to_regclass(pg_catalog.pg_get_serial_sequence("
      "pg_catalog.quote_ident(n.nspname) || '.' || pg_catalog.quote_ident(c.relname), a.attname)) "
      "JOIN pg_catalog.pg_sequence q ON q.seqrelid = s.oid "
      "WHERE n.nspname = $1 AND c.relname = $2 AND a.attname = $3 AND c.relkind = 'r' "
      "AND s.relkind = 'S' AND s.relnamespace = c.relnamespace AND q.seqincrement = 1 AND q.seqmin = 1 "
      "AND q.seqmax = 9223372036854775807 AND q.seqcache = 1 AND NOT q.seqcycle "
      "AND pg_catalog.pg_get_expr(d.adbin, d.adrelid) = $4";
  // OIDs are unsigned 32-bit numbers, so they are cast to int8 in the query and fit into int64_t
  // without loss.
  int64_t tableOID = 0, attnum = 0, defaultOID = 0, sequenceOID = 0, rowType = 0;
  std::string literal;
  Status st = q.QueryRowContext(ctx, kOwned, {schema, table, column, defaultText})
                  .Scan(tableOID, attnum, defaultOID, sequenceOID, rowType, literal);
  if (!st) {
    // No row means that one of the conditions does not hold, which is an ordinary no and not a
    // failure.
    if (st.error().Is(platform::ErrNoRows)) return false;
    return Fail(st.error());
  }
  // The query alone does not show that the default calls the owned sequence. With the literal
  // 'public.t_id_seq' the default must read nextval('public.t_id_seq'::regclass), so an added "+
  // 1" or another sequence's name gives false.
  if (withoutCatalogPrefix(defaultText) != "nextval(" + literal + "::regclass)") return false;

  // Nothing but the column's own default may use the sequence.
  static constexpr std::string_view kDepends =
      "SELECT dep.deptype::pg_catalog.text, "
      "dep.classid = 'pg_catalog.pg_attrdef'::pg_catalog.regclass AND dep.objid = $1::pg_catalog.oid, "
      "dep.classid = 'pg_catalog.pg_type'::pg_catalog.regclass AND dep.objid = $4::pg_catalog.oid, "
      "dep.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass AND dep.refobjid = $2::pg_catalog.oid "
      "AND dep.refobjsubid = 0, "
      "dep.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass AND dep.refobjid = $3::pg_catalog.oid "
      "AND dep.refobjsubid = $5::pg_catalog.int4 "
      "FROM pg_catalog.pg_depend dep "
      "WHERE (dep.classid = 'pg_catalog.pg_attrdef'::pg_catalog.regclass AND dep.objid = $1::pg_catalog.oid) "
      "OR (dep.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass AND dep.refobjid = $2::pg_catalog.oid)";
  // The order of the arguments fixes the placeholders: $1 default, $2 sequence, $3 table, $4 row
  // type, $5 column number.
  Result<sql::Rows> rows = q.QueryContext(ctx, kDepends, {defaultOID, sequenceOID, tableOID, rowType, attnum});
  if (!rows) return Fail(rows.error());
  bool usesSequence = false, other = false;
  while (rows->Next()) {
    std::string type;
    bool fromDefault = false, fromRowType = false, toSequence = false, toColumn = false;
    if (Status s = rows->Scan(type, fromDefault, fromRowType, toSequence, toColumn); !s) return Fail(s.error());
    // Three kinds of row are expected: the default's normal dependency on the sequence, its
    // automatic one on its own column, and the internal one of the sequence's row type, if it has
    // one. The two empty branches let the latter two pass; without them the rows would count as
    // foreign use. Another table's default on the same sequence lands in the last branch and makes
    // the answer false.
    if (fromDefault && toSequence && type == "n") {
      usesSequence = true;
    } else if (fromDefault && toColumn && type == "a") {
    } else if (fromRowType && rowType != 0 && toSequence && type == "i") {
    } else {
      other = true;
    }
  }
  if (Status s = rows->Err(); !s) return Fail(s.error());
  return usesSequence && !other;
}

// The numbers in typeDependent are positions in columns, so the vector must not be reordered
// between building the set and this call. Generated and identity columns are skipped, and a
// skipped column keeps its OwnedSequence value.
template <class Q>
Status ownedSequencesOn(const Context& ctx, Q& q, std::string_view schema, std::string_view table,
                        std::vector<domain::Column>& columns, const std::set<std::size_t>& typeDependent) {
  // The probe for pg_sequence runs at most once, and not at all when no column has a nextval
  // default.
  bool checked = false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    domain::Column& c = columns[i];
    if (!c.DefaultValue || c.Generated || !c.Identity.empty() || typeDependent.contains(i)) continue;
    // The lowered copy serves only the prefix test. The original text goes on to the query, which
    // compares it exactly with what the server prints.
    const std::string lowered = text::ToLower(text::TrimSpace(*c.DefaultValue));
    if (!withoutCatalogPrefix(lowered).starts_with("nextval(")) continue;
    if (!checked) {
      bool present = false;
      Status st =
          q.QueryRowContext(ctx, "SELECT pg_catalog.to_regclass('pg_catalog.pg_sequence') IS NOT NULL").Scan(present);
      if (!st) return st;
      // The ownership query joins pg_sequence and would fail without it, so the call ends in
      // success with the flags as they were.
      if (!present) return {};
      checked = true;
    }
    Result<bool> owned = ownsDefaultSequenceOn(ctx, q, schema, table, c.Name, *c.DefaultValue);
    if (!owned) return Fail(text::Errorf("读取字段 %s 的自增序列失败: %w", c.Name, owned.error()));
    c.OwnedSequence = *owned;
  }
  return {};
}

// True only for a permanent ordinary table without row security, inheritance, triggers or rewrite
// rules. The name is resolved to an OID once, and the second query works on that OID.
template <class Q>
Result<bool> localFieldTableOn(const Context& ctx, std::string_view engine, Q& q, std::string_view schema,
                               std::string_view table) {
  const bool opengauss = engine == domain::EngineOpenGauss;
  std::string query =
      "SELECT c.oid::pg_catalog.text FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
      "c.relnamespace WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind = 'r' AND c.relpersistence = 'p' AND ";
  // openGauss is asked for an unpartitioned table whose options text does not contain
  // enable_rowsecurity=true; strpos returns 0 when the text is absent. The other engine has a flag
  // column for row security.
  query += opengauss ? "c.parttype = 'n' AND pg_catalog.strpos(COALESCE(c.reloptions::pg_catalog.text, ''), "
                       "'enable_rowsecurity=true') = 0"
                     : "NOT c.relrowsecurity";
  std::string oid;
  if (Status st = q.QueryRowContext(ctx, query, {schema, table}).Scan(oid); !st) {
    // A missing table, a view and a temporary table all end up here as a plain false.
    if (st.error().Is(platform::ErrNoRows)) return false;
    return Fail(st.error());
  }
  // pg_inherits is searched in both roles, so a parent is turned down as well as a child.
  std::string plain =
      "SELECT NOT EXISTS (SELECT 1 FROM pg_catalog.pg_inherits WHERE inhrelid = $1::pg_catalog.oid OR inhparent = "
      "$1::pg_catalog.oid) AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_trigger WHERE tgrelid = $1::pg_catalog.oid) "
      "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_rewrite WHERE ev_class = $1::pg_catalog.oid)";
  // A policy entry rules the table out even when the option tested above is absent.
  if (opengauss)
    plain += " AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_rlspolicy WHERE polrelid = $1::pg_catalog.oid)";
  bool fit = false;
  if (Status st = q.QueryRowContext(ctx, plain, {oid}).Scan(fit); !st) return Fail(st.error());
  return fit;
}

// Doubles embedded quotes, so a"b becomes "a""b". An empty name would give "", which the server
// rejects as an identifier, so the caller leaves out an empty schema.
std::string quotePG(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

Result<pgInstance> pgProtectedInstance(const Context& ctx, std::string_view engine, queryer q) {
  return instanceOn(ctx, engine, q);
}

Status readPGProtectedStorage(const Context& ctx, std::string_view engine, queryer q, std::string_view schema,
                              std::string_view table, std::vector<domain::Column>& columns) {
  return protectedStorageOn(ctx, engine, q, schema, table, columns);
}

Status readKingbaseOwnedSequences(const Context& ctx, queryer q, std::string_view schema, std::string_view table,
                                  std::vector<domain::Column>& columns, const std::set<std::size_t>& typeDependent) {
  return ownedSequencesOn(ctx, q, schema, table, columns, typeDependent);
}

Result<bool> kingbaseOwnsDefaultSequence(const Context& ctx, queryer q, std::string_view schema,
                                         std::string_view table, std::string_view column,
                                         std::string_view defaultText) {
  return ownsDefaultSequenceOn(ctx, q, schema, table, column, defaultText);
}

// The caller's version and mode are first held against the baseline without any query; only then
// is the live instance asked. Without a transaction the answer is false.
Result<bool> checkPGProtectedTarget(const Context& ctx, std::string_view engine, sql::Tx* tx, std::string_view version,
                                    std::string_view mode) {
  if (!tx || !domain::PGProtectedBaseline(engine, mode, version)) return false;
  return sameInstance(ctx, engine, *tx, version, mode);
}

Result<bool> checkOpenGaussSparseTarget(const Context& ctx, std::string_view engine, sql::Tx* tx,
                                        std::string_view version, std::string_view mode) {
  if (!tx || !domain::OpenGaussSparseBaseline(engine, mode, version)) return false;
  return sameInstance(ctx, engine, *tx, version, mode);
}

// Without a transaction this is only a look at the table through the pool: nothing is locked, and
// version and mode are not compared. With one, the table is locked first and the instance and
// table are checked under that lock.
Result<bool> checkLocalFieldUpdateTarget(const Context& ctx, std::string_view engine, queryer pool, sql::Tx* tx,
                                         std::string_view schema, std::string_view table, std::string_view version,
                                         std::string_view mode) {
  if (engine != domain::EngineKingbaseES && engine != domain::EngineOpenGauss) return false;
  if (!tx) return localFieldTableOn(ctx, engine, pool, schema, table);
  // The lock keeps writers out until the caller's transaction ends.
  std::string lock = "LOCK TABLE ONLY ";
  if (!schema.empty()) lock.append(quotePG(schema)).append(".");
  lock.append(quotePG(table)).append(" IN SHARE ROW EXCLUSIVE MODE");
  // The lock has to come before the checks, or a trigger could be added between the check and the
  // caller's update. The mode blocks writers and other holders of the same mode but lets plain
  // reads continue, and ONLY leaves child tables unlocked. A missing table is an error here, not a
  // false.
  if (Result<sql::ExecResult> r = tx->ExecContext(ctx, lock); !r) return Fail(r.error());
  Result<bool> same = sameInstance(ctx, engine, *tx, version, mode);
  // Returns either the error or the false unchanged, before the table is examined.
  if (!same || !*same) return same;
  return localFieldTableOn(ctx, engine, *tx, schema, table);
}

Result<bool> Adapter::CheckPGProtectedTarget(const Context& ctx, sql::Tx* tx, std::string_view version,
                                             std::string_view mode) {
  return checkPGProtectedTarget(ctx, engine_, tx, version, mode);
}

Result<bool> Adapter::CheckOpenGaussSparseTarget(const Context& ctx, sql::Tx* tx, std::string_view version,
                                                 std::string_view mode) {
  return checkOpenGaussSparseTarget(ctx, engine_, tx, version, mode);
}

Result<bool> Adapter::CheckLocalFieldUpdateTarget(const Context& ctx, sql::Tx* tx, std::string_view schema,
                                                  std::string_view table, std::string_view version,
                                                  std::string_view mode) {
  // The queryer from on(nullptr) is used only when tx is null; otherwise all statements run on tx.
  return checkLocalFieldUpdateTarget(ctx, engine_, on(nullptr), tx, schema, table, version, mode);
}

}  // namespace vorn::database
