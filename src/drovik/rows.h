#pragma once
// The rows of a query result: a cursor over the DataRows that follow on the connection, with
// the column metadata of the result.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "drovik/conn.h"
#include "platform/sql/driver.h"
#include "platform/sql/value.h"

namespace drovik {

// The kind of value a column's values are reported as.
enum class ScanType { Bool, Bytes, Int64, Int16, Int32, Text, Time, Any };

class rows {
 public:
  explicit rows(conn* c) : cn(c) {}

  const std::vector<std::string>& Columns() const { return header.colNames; }
  // Fills `dest` with the next row: true for a row, false at the end of the data. Only the
  // first min(columns, dest.size()) columns are decoded.
  vorn::platform::Result<bool> Next(std::vector<vorn::platform::sql::Value>& dest);
  // Reads the rest of the response; runs `finish` on every way out.
  vorn::platform::Status Close();
  bool HasNextResultSet() const { return next.has_value() && !done; }

  ScanType ColumnTypeScanType(std::size_t i) const;
  std::string ColumnTypeDatabaseTypeName(std::size_t i) const;
  std::pair<std::int64_t, bool> ColumnTypeLength(std::size_t i) const;
  std::tuple<std::int64_t, std::int64_t, bool> ColumnTypePrecisionScale(std::size_t i) const;

  conn* cn;
  std::function<void()> finish;
  rowsHeader header;
  bool done = false;
  readBuf rb;
  driverResult result;
  std::string tag;
  std::optional<rowsHeader> next;

 private:
  bool nextRow(std::vector<vorn::platform::sql::Value>& dest);
};

}  // namespace drovik
