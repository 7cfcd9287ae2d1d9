#pragma once
// OceanBase collections (ARRAY, MAP, VECTOR) and sparse vectors, read exactly.
//
// The server's own text of a collection rounds FLOAT elements and prints VARCHAR elements
// without escaping, so a collection column is read through a projection that delivers text
// elements as hex and float elements as DOUBLE, and the delivered text is decoded back into a
// bracketed array ("[...]") or a braced map ("{key:value,...}") with text elements as JSON
// strings. A SPARSEVECTOR prints rounded coefficients too: each coefficient is re-read by
// primary key as the inner product with a one-hot vector.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/adapter.h"
#include "domain/records.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "platform/sql/value.h"

namespace vorn::database {

// How one collection column is read. A depth counts the ARRAY levels around the element (a
// plain VARCHAR key is depth 0, ARRAY(VARCHAR(n)) depth 1); -1 means no such elements.
struct oceanWireShape {
  bool mapping = false;   // a MAP
  int32_t key = -1;       // MAP only: depth of text elements in the key type
  int32_t value = -1;     // depth of text elements in the value type (an ARRAY's element type)
  int32_t floatKey = -1;  // MAP only: depth of float elements in the key type
  int32_t floatValue = -1;

  bool hasText() const { return key >= 0 || value >= 0; }
  bool hasFloat() const { return floatKey >= 0 || floatValue >= 0; }

  // The SELECT expression for the quoted column `q`.
  std::string projection(std::string_view q) const;
  // The delivered value (after the row reader's wire conversion) as the bracketed or braced
  // text; null stays null.
  platform::Result<platform::json::Value> decode(const platform::json::Value& v) const;

  bool operator==(const oceanWireShape&) const = default;
};

// The read shape of a declared type; no shape (all -1) for anything that is no collection.
oceanWireShape oceanCollectionShape(std::string_view type);
// ARRAY levels around a FLOAT (float) or VARCHAR(n) element, at most 6; -1 otherwise.
int32_t oceanCollectionElementDepth(std::string_view type, bool isFloat);

// The type, trimmed, is SPARSEVECTOR in any letter case.
bool oceanSparseType(std::string_view type);

// The top-level elements of a delivered collection text, each in its decoded form (exposed for
// the sparse coefficient decoder and tests).
platform::Result<std::vector<std::string>> oceanHexArray(std::string_view text, int32_t depth);

// One SPARSEVECTOR value of a page to re-read exactly.
struct oceanSparseRead {
  std::size_t row = 0;            // index of the row to patch in the page's rows
  std::string column{};
  std::vector<platform::sql::Value> key{};  // primary-key values as scanned, in key order
  std::vector<std::string> indices{};     // canonical decimal, in the order printed
  std::vector<std::string> entries{};     // "index:coefficient", filled by the re-read
};

// A slice [start, end) of one read's indices, fetched by one query branch.
struct oceanSparsePart {
  std::size_t read = 0;
  int32_t start = 0;
  int32_t end = 0;

  // Fills the part's entries from the branch's delivered text.
  platform::Status decode(std::vector<oceanSparseRead>& reads, std::string_view text) const;
};

// Most indices one branch fetches, and most branches one query carries.
inline constexpr int32_t kOceanSparsePartSize = 128;
inline constexpr int32_t kOceanSparseBatchParts = 16;

// Positions of the key columns among the result columns, in key order.
platform::Result<std::vector<std::size_t>> rowColumnIndexes(const std::vector<std::string>& resultColumns,
                                                            const std::vector<std::string>& keyNames);

// Records a sparse value for its re-read; the coefficients the server printed are ignored.
platform::Result<oceanSparseRead> newOceanSparseRead(std::size_t row, std::string column,
                                                     const platform::json::Value& value,
                                                     std::span<const platform::sql::Value> scanned,
                                                     std::span<const std::size_t> keyPositions);

// Re-reads every recorded coefficient by primary key and writes each read's value into
// rows[read.row][read.column] as "{index:coefficient,...}". `qualified` is the quoted table
// name; `keyColumns` the primary-key column names; `tableColumns` the table's columns (the
// coordinate alias must not clash with them).
platform::Status readOceanSparseCoefficients(const platform::Context& ctx, queryer q, std::string_view qualified,
                                             const std::vector<std::string>& keyColumns,
                                             const std::vector<domain::Column>& tableColumns,
                                             std::vector<oceanSparseRead>& reads, std::span<domain::Row> rows);

// The SQL of one batch (exposed for tests): one branch per part, joined by UNION ALL.
std::string oceanSparseBatchSQL(std::string_view tail, std::string_view alias,
                                const std::vector<oceanSparseRead>& reads, std::span<const oceanSparsePart> parts);

}  // namespace vorn::database
