#include "database/rows.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "database/structure.h"
#include "database/wire.h"
#include "domain/catalog_reference.h"
#include "domain/pg_baselines.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"

namespace vorn::database {

namespace json = platform::json;
namespace sql = platform::sql;
namespace text = platform::text;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

// ---- RowPage --------------------------------------------------------------------------------------

RowPage::RowPage(std::vector<std::string> columns) : columns_(std::move(columns)) {
  sorted_.resize(columns_.size());
  std::iota(sorted_.begin(), sorted_.end(), std::size_t{0});
  std::stable_sort(sorted_.begin(), sorted_.end(),
                   [this](std::size_t a, std::size_t b) { return columns_[a] < columns_[b]; });
}

std::optional<std::size_t> RowPage::column(std::string_view name) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == name) return i;
  }
  return std::nullopt;
}

const json::Value* RowPage::value(std::size_t row, std::string_view name) const {
  auto at = column(name);
  if (!at || row >= rows_.size()) return nullptr;
  return &(*this)[row][*at];
}

void RowPage::add(std::vector<json::Value> values) {
  values.resize(columns_.size());
  std::span<json::Value> row = addRow();
  std::move(values.begin(), values.end(), row.begin());
}

std::span<json::Value> RowPage::addRow() {
  // Blocks hold up to this many rows; the first is sized for the rows expected, so a page of a
  // few rows stays small.
  constexpr std::size_t kBlockRows = 4096;
  const std::size_t width = columns_.size();
  if (blocks_.empty() || blocks_.back().size() + width > blocks_.back().capacity()) {
    std::size_t rows = blocks_.empty() ? std::clamp<std::size_t>(expected_, 16, kBlockRows) : kBlockRows;
    blocks_.emplace_back().reserve(std::max<std::size_t>(rows * width, 1));
  }
  std::vector<json::Value>& block = blocks_.back();
  const std::size_t at = block.size();
  block.resize(at + width);
  rows_.push_back({static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(at)});
  return {block.data() + at, width};
}

domain::Row RowPage::row(std::size_t i) const {
  domain::Row out;
  const auto values = (*this)[i];
  out.reserve(columns_.size());
  // In name order, so each entry goes at the end; a repeated name keeps its first value.
  for (std::size_t c : sorted_) out.emplace(columns_[c], values[c]);
  return out;
}

std::vector<domain::Row> RowPage::toRows() const {
  std::vector<domain::Row> out;
  out.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) out.push_back(row(i));
  return out;
}

std::vector<domain::Row> RowPage::takeRows() {
  std::vector<domain::Row> out;
  out.reserve(rows_.size());
  // The names interned once for the page, in name order; a repeated name keeps its first value.
  std::vector<std::pair<std::string_view, std::size_t>> names;
  names.reserve(sorted_.size());
  for (std::size_t c : sorted_) {
    if (!names.empty() && names.back().first == columns_[c]) continue;
    names.emplace_back(domain::InternName(columns_[c]), c);
  }
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    std::span<json::Value> values = (*this)[r];
    domain::Row row;
    row.reserve(names.size());
    for (const auto& [name, c] : names) row.appendInOrder(name, std::move(values[c]));
    out.push_back(std::move(row));
    // A block goes as soon as its last row is taken (rows fill the blocks in order).
    if (r + 1 == rows_.size() || rows_[r + 1].block != rows_[r].block)
      std::vector<json::Value>().swap(blocks_[rows_[r].block]);
  }
  rows_.clear();
  blocks_.clear();
  return out;
}

bool RowPage::operator==(const RowPage& other) const {
  if (columns_ != other.columns_ || rows_.size() != other.rows_.size()) return false;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    auto a = (*this)[r], b = other[r];
    if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) return false;
  }
  return true;
}

// ---- projections ----------------------------------------------------------------------------------

namespace {

bool isInternalChar(std::string_view t) { return t == "\"char\"" || t == "pg_catalog.\"char\""; }
bool isInternalCharArray(std::string_view t) { return t == "\"char\"[]" || t == "pg_catalog.\"char\"[]"; }

// A select list that stays "*" until some column needs an expression of its own.
class selectList {
 public:
  // `item` empty: the column is read as it is.
  void add(const std::string& quoted, std::string item) {
    if (item.empty()) {
      item = quoted;
    } else {
      special_ = true;
    }
    if (!list_.empty()) list_ += ", ";
    list_ += item;
  }
  std::string text() && { return special_ ? std::move(list_) : std::string("*"); }

 private:
  std::string list_;
  bool special_ = false;
};

}  // namespace

pgNativeProjectionResult pgNativeProjection(std::string_view engine, const std::vector<domain::Column>& columns) {
  pgNativeProjectionResult out;
  selectList list;
  const bool openGauss = engine == domain::EngineOpenGauss;
  const bool kingbase = engine == domain::EngineKingbaseES;
  for (const domain::Column& c : columns) {
    const std::string q = Quote(engine, c.Name);
    const std::string t = text::ToLower(text::TrimSpace(c.Type));
    std::string item;
    if (t.starts_with("pg_catalog.")) {
      if (auto ref = domain::PGCatalogReferenceColumn(t); !ref.Kind.empty()) {
        if (ref.Kind == "aclitem" && ref.Array) {
          item = "CASE WHEN " + q + " IS NOT NULL THEN CAST(pg_catalog.json_build_array(pg_catalog.array_dims(" + q +
                 "), pg_catalog.array_to_json(" + q + ")) AS text) END";
        } else if (ref.Kind == "aclitem") {
          item = "CAST(" + q + " AS text)";
        } else if (ref.Array) {
          item = "pg_catalog.encode(pg_catalog.array_send(" + q + "), 'hex')";
        } else {
          item = "CAST(CAST(" + q + " AS pg_catalog.oid) AS text)";
        }
        item += " AS " + q;
        out.references[c.Name] = pgCatalogRefProjection{.kind = ref.Kind, .array = ref.Array};
      }
    }
    if (!item.empty()) {
    } else if (openGauss && (t == "pg_catalog.sparsevec" || t.starts_with("pg_catalog.sparsevec(") ||
                             t.starts_with("pg_catalog.sparsevec[]"))) {
      const char* send = t.ends_with("[]") ? "pg_catalog.array_send" : "pg_catalog.sparsevec_send";
      item = "CASE WHEN " + q + " IS NOT NULL THEN pg_catalog.textcat('og-sparse:', pg_catalog.encode(" + send + "(" +
             q + "), 'hex')) END AS " + q;
    } else if (openGauss && (t == "pg_catalog.vector" || (t.starts_with("pg_catalog.vector(") && t.ends_with(")")))) {
      item = "pg_catalog.encode(pg_catalog.vector_send(" + q + "), 'hex') AS " + q;
      out.denseVectors.insert(c.Name);
    } else if (kingbase && t.ends_with("[]") && (t.starts_with("sys.bit[") || t.starts_with("sys.bit("))) {
      item = "pg_catalog.textcat('kb-bit-array:', pg_catalog.encode(pg_catalog.array_send(" + q + "), 'hex')) AS " + q;
    } else if (domain::PGProtectedScalarType(t)) {
      // The protected bytes themselves are never read: only whether a value is there.
      item = "CASE WHEN " + q + " IS NULL THEN NULL";
      if (c.PGProtectedStorage == "bare") item += " WHEN pg_catalog.pg_column_size(" + q + ") = 1 THEN '空密态值'";
      item += " ELSE '非空密态值' END AS " + q;
    } else if (isInternalChar(t)) {
      item = "CAST(" + q + " AS pg_catalog.int4) AS " + q;
    } else if (isInternalCharArray(t)) {
      item = "CAST(" + q + " AS pg_catalog.int4[]) AS " + q;
      out.charArrays.insert(c.Name);
    }
    list.add(q, std::move(item));
  }
  out.list = std::move(list).text();
  return out;
}

oceanRowProjectionResult oceanRowProjection(const std::vector<domain::Column>& columns) {
  oceanRowProjectionResult out;
  selectList list;
  for (const domain::Column& c : columns) {
    const std::string q = Quote(domain::EngineOceanBase, c.Name);
    std::string item;
    if (text::EqualFold(c.Type, "roaringbitmap")) {
      item = "rb_to_string(" + q + ") AS " + q;
    } else if (c.OceanCollectionText || c.OceanCollectionFloat) {
      const oceanWireShape shape = oceanCollectionShape(c.Type);
      if (shape.hasText() || shape.hasFloat()) {
        item = shape.projection(q) + " AS " + q;
        out.shapes[c.Name] = shape;
      }
    }
    list.add(q, std::move(item));
  }
  out.list = std::move(list).text();
  return out;
}

std::string pageQuery(std::string_view engine, std::string_view projection, std::string_view qualified,
                      const domain::DbTable& table) {
  std::string q = "SELECT ";
  q.append(projection).append(" FROM ").append(qualified);
  auto primary = std::find_if(table.Indexes.begin(), table.Indexes.end(), [](const auto& i) { return i.Primary; });
  if (primary != table.Indexes.end() && !primary->Columns.empty()) {
    q += " ORDER BY ";
    for (std::size_t i = 0; i < primary->Columns.size(); ++i) {
      if (i) q += ", ";
      q += Quote(engine, primary->Columns[i]);
    }
  }
  q += engine == domain::EngineOceanBase ? " LIMIT ? OFFSET ?" : " LIMIT $1 OFFSET $2";
  return q;
}

// ---- reading ---------------------------------------------------------------------------------------

namespace {

Error fieldError(std::string_view column, const Error& cause) {
  return text::Errorf("无法无损读取字段 %s: %w", column, cause);
}

}  // namespace

Result<json::Value> rowConverter::column::convert(const sql::Value& v) const {
  switch (rule) {
    case Rule::Plain: return wireValue(wire, v);
    case Rule::Collection: {
      auto w = wireValue(wire, v);
      if (!w) return w;
      return shape.decode(*w);
    }
    case Rule::OceanTimestamp: return oceanTimestamp(v);
    case Rule::OceanBit: return oceanBit(v);
    case Rule::OceanSpatial: return oceanSpatial(v);
    case Rule::DenseVector: return openGaussVectorWire(v);
    case Rule::CharArray: {
      auto w = wireValue(wire, v);
      if (!w || w->isNull()) return w;
      if (!w->isString()) return Fail("数据库返回了未支持的原生字节数组编码");
      std::string tagged = "pg-char-array:";
      tagged.append(w->asString());
      return json::Value(tagged);
    }
  }
  return Fail("数据库返回了未支持的值编码");
}

Result<rowConverter> rowConverter::make(std::string_view engine, const std::vector<std::string>& names,
                                        const std::vector<sql::ColumnType>& types,
                                        const oceanRowProjectionResult& ocean, const pgNativeProjectionResult& pg,
                                        const std::vector<std::string>& sparseColumns,
                                        const std::vector<std::string>& keyColumns) {
  static constexpr std::string_view spatial[] = {"POINT",      "LINESTRING",      "POLYGON",
                                                 "GEOMETRY",   "MULTIPOINT",      "MULTILINESTRING",
                                                 "MULTIPOLYGON", "GEOMETRYCOLLECTION", "GEOMCOLLECTION"};
  const bool isOcean = engine == domain::EngineOceanBase;
  rowConverter out;
  out.names_ = names;
  out.columns_.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    column& c = out.columns_[i];
    const std::string typeName = i < types.size() ? text::ToUpper(types[i].DatabaseTypeName) : std::string();
    c.wire = wireTypeOf(typeName);
    if (isOcean) {
      if (auto s = ocean.shapes.find(names[i]); s != ocean.shapes.end()) {
        c.rule = column::Rule::Collection;
        c.shape = s->second;
      } else if (typeName == "TIMESTAMP") {
        c.rule = column::Rule::OceanTimestamp;
      } else if (typeName == "BIT") {
        c.rule = column::Rule::OceanBit;
      } else if (std::find(std::begin(spatial), std::end(spatial), typeName) != std::end(spatial)) {
        c.rule = column::Rule::OceanSpatial;
      }
    } else if (pg.denseVectors.contains(names[i])) {
      c.rule = column::Rule::DenseVector;
    } else if (pg.charArrays.contains(names[i])) {
      c.rule = column::Rule::CharArray;
    }
  }
  if (!sparseColumns.empty()) {
    Result<std::vector<std::size_t>> k = rowColumnIndexes(names, keyColumns);
    if (!k) return Fail(k.error());
    out.keyPositions_ = std::move(*k);
    for (const std::string& s : sparseColumns) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == s) out.sparse_.push_back(i);
      }
    }
  }
  return out;
}

Status rowConverter::row(std::span<const sql::Value> scanned, std::size_t rowIndex, std::vector<json::Value>& out,
                         std::vector<oceanSparseRead>& reads) const {
  out.assign(columns_.size(), json::Value());
  return row(scanned, rowIndex, std::span<json::Value>(out), reads);
}

Status rowConverter::row(std::span<const sql::Value> scanned, std::size_t rowIndex, std::span<json::Value> out,
                         std::vector<oceanSparseRead>& reads) const {
  static const sql::Value missing;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    Result<json::Value> v = columns_[i].convert(i < scanned.size() ? scanned[i] : missing);
    if (!v) return Fail(fieldError(names_[i], v.error()));
    out[i] = std::move(*v);
  }
  for (std::size_t c : sparse_) {
    const json::Value& v = out[c];
    if (v.isNull() || (v.isString() && v.asString() == "{}")) continue;
    Result<oceanSparseRead> read = newOceanSparseRead(rowIndex, names_[c], v, scanned, keyPositions_);
    if (!read) return Fail(fieldError(names_[c], read.error()));
    reads.push_back(std::move(*read));
  }
  return {};
}

namespace {

// The page's catalog-reference values go through the capture as row maps holding only those
// columns, and come back into the page.
Status captureReferences(Adapter& adapter, const Context& ctx, queryer q, RowPage& page,
                         const std::map<std::string, pgCatalogRefProjection>& references) {
  std::vector<std::pair<std::string, std::size_t>> at;
  for (const auto& [name, _] : references) {
    if (auto c = page.column(name)) at.emplace_back(name, *c);
  }
  if (at.empty() || page.empty()) return {};
  std::vector<domain::Row> maps(page.size());
  for (std::size_t r = 0; r < page.size(); ++r) {
    for (const auto& [name, c] : at) maps[r].emplace(name, std::move(page[r][c]));
  }
  Status st = addPGCatalogReferences(adapter, ctx, q, maps, references);
  // Values go back on every path, replaced or not, so no row is left without them.
  for (std::size_t r = 0; r < page.size(); ++r) {
    for (const auto& [name, c] : at) page[r][c] = std::move(maps[r][name]);
  }
  return st;
}

}  // namespace

Status fillOceanSparse(const Context& ctx, queryer q, std::string_view qualified, const domain::DbTable& table,
                       const std::vector<std::string>& keyColumns, std::vector<oceanSparseRead>& reads,
                       RowPage& page) {
  if (reads.empty()) return {};
  // The re-read patches row maps; give it one small map per row that has a sparse value.
  std::vector<std::size_t> pageRow;
  std::map<std::size_t, std::size_t> compact;
  for (oceanSparseRead& r : reads) {
    auto [it, fresh] = compact.emplace(r.row, pageRow.size());
    if (fresh) pageRow.push_back(r.row);
    r.row = it->second;
  }
  std::vector<domain::Row> maps(pageRow.size());
  Status st = readOceanSparseCoefficients(ctx, q, qualified, keyColumns, table.Columns, reads, maps);
  if (!st) return st;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    for (auto& [name, value] : maps[i]) {
      if (auto c = page.column(name)) page[pageRow[i]][*c] = std::move(value);
    }
  }
  return {};
}

Result<RowPage> Rows(Adapter& adapter, const Context& ctx, std::string_view schema, std::string_view table,
                     std::int64_t limit, std::int64_t offset) {
  return readRows(adapter, ctx, nullptr, schema, table, limit, offset);
}

Result<RowPage> TxRows(Adapter& adapter, const Context& ctx, sql::Tx& tx, std::string_view schema,
                       std::string_view table, std::int64_t limit, std::int64_t offset) {
  return readRows(adapter, ctx, &tx, schema, table, limit, offset);
}

Result<RowPage> readRows(Adapter& adapter, const Context& ctx, sql::Tx* tx, std::string_view schema,
                         std::string_view tableName, std::int64_t limit, std::int64_t offset) {
  if (limit < 1 || limit > kMaxPageRows || offset < 0) return Fail("分页行数或偏移量超出允许范围。");
  const queryer q = adapter.on(tx);
  Result<std::string> scoped = adapter.scopedSchema(ctx, q, schema);
  if (!scoped) return Fail(scoped.error());
  Result<domain::DbTable> table = adapter.readTable(ctx, q, *scoped, tableName);
  if (!table) return Fail(table.error());
  const std::string qualified = adapter.Qualified(*scoped, tableName);
  const std::string& engine = adapter.engine();
  const bool ocean = engine == domain::EngineOceanBase;
  const bool pgFamily = domain::PGFamilyEngine(engine);

  std::string projection = "*";
  oceanRowProjectionResult oceanProj;
  pgNativeProjectionResult pgProj;
  std::vector<std::string> sparseColumns;
  if (ocean) {
    oceanProj = oceanRowProjection(table->Columns);
    projection = oceanProj.list;
    for (const domain::Column& c : table->Columns) {
      if (c.OceanCollectionFloat && oceanSparseType(c.Type)) sparseColumns.push_back(c.Name);
    }
  } else if (pgFamily) {
    pgProj = pgNativeProjection(engine, table->Columns);
    projection = pgProj.list;
  }

  // A second look at the database must see the page's snapshot.
  if (!tx && (!sparseColumns.empty() || !pgProj.references.empty())) {
    Result<sql::Tx> own = adapter.BeginTx(ctx, kPageTxOptions);
    if (!own) return Fail(own.error());
    Result<RowPage> page = readRows(adapter, ctx, &*own, *scoped, tableName, limit, offset);
    if (!page) return page;  // the transaction rolls back as it goes
    if (Status st = own->Commit(); !st) return Fail(st.error());
    return page;
  }

  std::vector<std::string> keyColumns;
  for (const domain::DbIndex& i : table->Indexes) {
    if (i.Primary) {
      keyColumns = i.Columns;
      break;
    }
  }

  const std::string query = pageQuery(engine, projection, qualified, *table);
  Result<sql::Rows> rows = q.QuerySelectContext(ctx, query, {limit, offset});
  if (!rows) return Fail(rows.error());
  RowPage page(rows->Columns());
  const std::vector<std::string>& names = page.columns();

  Result<rowConverter> convert =
      rowConverter::make(engine, names, rows->ColumnTypes(), oceanProj, pgProj, sparseColumns, keyColumns);
  if (!convert) return Fail(convert.error());
  std::vector<oceanSparseRead> reads;

  page.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, 1024)));
  while (rows->Next()) {
    const std::size_t index = page.size();
    if (Status st = convert->row(rows->Values(), index, page.addRow(), reads); !st) return Fail(st.error());
  }
  if (Status st = rows->Err(); !st) return Fail(st.error());
  if (Status st = rows->Close(); !st) return Fail(st.error());

  if (Status st = captureReferences(adapter, ctx, q, page, pgProj.references); !st) return Fail(st.error());
  if (Status st = fillOceanSparse(ctx, q, qualified, *table, keyColumns, reads, page); !st) return Fail(st.error());
  return page;
}

}  // namespace vorn::database

// ---- JSON ------------------------------------------------------------------------------------------

namespace vorn::platform::json {

void Codec<database::RowPage>::Encode(Writer& w, const database::RowPage& page) {
  const auto& names = page.columns();
  const auto& order = page.sortedColumns();
  w.beginArray();
  for (std::size_t r = 0; r < page.size(); ++r) {
    auto values = page[r];
    w.beginObject();
    for (std::size_t c : order) {
      w.key(names[c]);
      w.value(values[c]);
    }
    w.endObject();
  }
  w.endArray();
}

Status Codec<database::RowPage>::Decode(const Value& v, database::RowPage& page) {
  if (v.isNull()) {
    page = database::RowPage();
    return {};
  }
  if (!v.isArray()) return Fail(Error("json: cannot unmarshal " + std::string(Value::KindName(v.kind())) +
                                      " into RowPage"));
  const Value::Array& rows = v.asArray();
  std::vector<std::string> names;
  if (!rows.empty() && rows.front().isObject()) {
    for (const auto& [k, _] : rows.front().asObject()) names.push_back(k);
  }
  database::RowPage out(names);
  for (const Value& row : rows) {
    if (!row.isObject() || row.asObject().size() != names.size())
      return Fail(Error("json: the rows of a page must have the same columns"));
    std::vector<Value> values(names.size());
    std::vector<bool> seen(names.size());
    for (const auto& [k, value] : row.asObject()) {
      auto at = out.column(k);
      if (!at || seen[*at]) return Fail(Error("json: the rows of a page must have the same columns"));
      seen[*at] = true;
      values[*at] = value;
    }
    out.add(std::move(values));
  }
  page = std::move(out);
  return {};
}

}  // namespace vorn::platform::json
