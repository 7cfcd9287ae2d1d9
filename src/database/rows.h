#pragma once
// The row reader: one page of a table's rows, each value in its lossless wire form (wire.h).
//
// Per engine and column type the reader chooses a SELECT expression that makes the server
// deliver a lossless form (native vectors as hex, "char" as its code, protected bytes never),
// orders by the primary key so that consecutive pages are disjoint and stable, and pages with
// LIMIT and OFFSET. A page that needs a second look at the database (catalog references,
// sparse-vector coefficients) and is read on the pool runs in its own read-only
// repeatable-read transaction, so the second look sees the page's snapshot.
//
// A page keeps the column names once and each row as a vector of values in column order: a
// compare holds up to 100,000 rows of a source and of a target in a 32-bit process, where a map
// per row would cost several times the values themselves. It is written as the records' row
// maps (keys in ascending byte order).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/adapter.h"
#include "database/catalog_refs.h"
#include "database/ocean_collections.h"
#include "database/wire.h"
#include "domain/records.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/record.h"
#include "platform/json/value.h"
#include "platform/sql/db.h"

namespace vorn::database {

// Most rows one page may ask for: one more than a caller accepts, so it can tell an oversized
// table.
inline constexpr std::int64_t kMaxPageRows = 100001;
// The transaction a page read on the pool runs in when it needs a second look at the database
// (sparse coefficients, catalog references): the same snapshot for both, nothing written.
inline constexpr platform::sql::TxOptions kPageTxOptions{.Isolation = platform::sql::IsolationLevel::RepeatableRead,
                                                         .ReadOnly = true};

class RowPage {
 public:
  RowPage() = default;
  explicit RowPage(std::vector<std::string> columns);

  const std::vector<std::string>& columns() const { return columns_; }
  // Position of a column, nullopt when the page has none of that name.
  std::optional<std::size_t> column(std::string_view name) const;

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // The values of row i, in column order.
  std::span<const platform::json::Value> operator[](std::size_t i) const {
    return {blocks_[rows_[i].block].data() + rows_[i].at, columns_.size()};
  }
  std::span<platform::json::Value> operator[](std::size_t i) {
    return {blocks_[rows_[i].block].data() + rows_[i].at, columns_.size()};
  }
  // The value of a row's column; nullptr when there is no such column.
  const platform::json::Value* value(std::size_t row, std::string_view column) const;

  // Appends a row; it must have one value per column.
  void add(std::vector<platform::json::Value> values);
  // Appends a row of nulls and answers it, to be filled in place (valid until the next append).
  std::span<platform::json::Value> addRow();
  // The rows expected: the first block of values is sized for them.
  void reserve(std::size_t rows) {
    rows_.reserve(rows);
    expected_ = rows;
  }

  // Row i as the records' map, and the whole page as maps (for DbTable::Rows).
  domain::Row row(std::size_t i) const;
  std::vector<domain::Row> toRows() const;
  // The same with the values moved out, each row's own storage freed as soon as it is moved, so
  // a page is never held twice; the page is left without rows.
  std::vector<domain::Row> takeRows();

  // Column positions in ascending byte order of their names (the order rows are written in).
  const std::vector<std::size_t>& sortedColumns() const { return sorted_; }

  bool operator==(const RowPage& other) const;

 private:
  // Values live in a few large blocks, each row's side by side in column order: one allocation
  // per block instead of one per row, and a block is freed as soon as takeRows has moved it.
  struct rowAt {
    std::uint32_t block;
    std::uint32_t at;  // index of the row's first value in its block
  };
  std::vector<std::string> columns_;
  std::vector<std::size_t> sorted_;
  std::vector<std::vector<platform::json::Value>> blocks_;  // never grown past their capacity
  std::vector<rowAt> rows_;
  std::size_t expected_ = 0;
};

// ---- projections --------------------------------------------------------------------------------

// The SELECT list of a PostgreSQL-family page and the columns whose values need more than the
// wire conversion.
struct pgNativeProjectionResult {
  std::string list;                    // "*" when no column is special
  std::set<std::string> charArrays;    // "char"[] columns: "pg-char-array:" + int4 array text
  std::set<std::string> denseVectors;  // openGauss vector columns, delivered as hex
  std::map<std::string, pgCatalogRefProjection> references;
};
pgNativeProjectionResult pgNativeProjection(std::string_view engine, const std::vector<domain::Column>& columns);

// The SELECT list of an OceanBase page and the read shape of each collection column.
struct oceanRowProjectionResult {
  std::string list;  // "*" when no column is special
  std::map<std::string, oceanWireShape> shapes;
};
oceanRowProjectionResult oceanRowProjection(const std::vector<domain::Column>& columns);

// ---- converting ---------------------------------------------------------------------------------

// How the result columns of one page become row values, decided once per page: the engine
// conversions by the driver's type name (OceanBase TIMESTAMP, BIT, spatial types), collection
// shapes, dense vectors and "char" arrays by column name, the wire conversion for the rest. It
// also records the sparse vectors to re-read.
class rowConverter {
 public:
  // `sparseColumns` needs `keyColumns` among the result columns ("读取结果缺少主键列 %s").
  static platform::Result<rowConverter> make(std::string_view engine, const std::vector<std::string>& names,
                                             const std::vector<platform::sql::ColumnType>& types,
                                             const oceanRowProjectionResult& ocean,
                                             const pgNativeProjectionResult& pg,
                                             const std::vector<std::string>& sparseColumns,
                                             const std::vector<std::string>& keyColumns);

  // Converts one scanned row into `out`; a failure names the column ("无法无损读取字段 ...").
  platform::Status row(std::span<const platform::sql::Value> scanned, std::size_t rowIndex,
                       std::vector<platform::json::Value>& out, std::vector<oceanSparseRead>& reads) const;
  // The same into a row of one value per result column.
  platform::Status row(std::span<const platform::sql::Value> scanned, std::size_t rowIndex,
                       std::span<platform::json::Value> out, std::vector<oceanSparseRead>& reads) const;

 private:
  struct column {
    enum class Rule : std::uint8_t { Plain, Collection, OceanTimestamp, OceanBit, OceanSpatial, DenseVector, CharArray };
    Rule rule = Rule::Plain;
    wireType wire{};
    oceanWireShape shape{};
    platform::Result<platform::json::Value> convert(const platform::sql::Value& v) const;
  };
  std::vector<std::string> names_;
  std::vector<column> columns_;
  std::vector<std::size_t> keyPositions_;
  std::vector<std::size_t> sparse_;
};

// Re-reads the recorded sparse vectors of a page exactly (by primary key) and writes each into
// its row of the page. `reads` index the page's rows on entry and are used up.
platform::Status fillOceanSparse(const platform::Context& ctx, queryer q, std::string_view qualified,
                                 const domain::DbTable& table, const std::vector<std::string>& keyColumns,
                                 std::vector<oceanSparseRead>& reads, RowPage& page);

// ---- reading ------------------------------------------------------------------------------------

// One page on the pool: at most `limit` (1 to kMaxPageRows) rows from `offset` (not negative).
platform::Result<RowPage> Rows(Adapter& adapter, const platform::Context& ctx, std::string_view schema,
                               std::string_view table, std::int64_t limit, std::int64_t offset);
// One page inside the caller's transaction.
platform::Result<RowPage> TxRows(Adapter& adapter, const platform::Context& ctx, platform::sql::Tx& tx,
                                 std::string_view schema, std::string_view table, std::int64_t limit,
                                 std::int64_t offset);
// Both: on the pool when `tx` is null.
platform::Result<RowPage> readRows(Adapter& adapter, const platform::Context& ctx, platform::sql::Tx* tx,
                                   std::string_view schema, std::string_view table, std::int64_t limit,
                                   std::int64_t offset);

// The SELECT of a page: projection, qualified table, ORDER BY the primary key when the table
// has one, then LIMIT and OFFSET placeholders of the engine.
std::string pageQuery(std::string_view engine, std::string_view projection, std::string_view qualified,
                      const domain::DbTable& table);

}  // namespace vorn::database

// A page is written as a list of row maps (keys in ascending byte order) and read back from one;
// every row read must have the same keys.
template <>
struct vorn::platform::json::Codec<vorn::database::RowPage> {
  static constexpr std::string_view name = "RowPage";
  static void Encode(Writer& w, const vorn::database::RowPage& page);
  static Status Decode(const Value& v, vorn::database::RowPage& page);
  static bool IsEmpty(const vorn::database::RowPage& page) { return page.empty(); }
};
