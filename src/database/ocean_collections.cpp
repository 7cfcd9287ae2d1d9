/*
 * Brings collection and vector columns back with exact elements: text elements travel as hex and
 * FLOAT elements as doubles. oceanCollectionShape turns a column type into nesting depths,
 * projection wraps the column in SQL by those depths, and decode has to run on the same shape
 * because it reads the delivered text by them. Sparse vectors take a second path:
 * newOceanSparseRead keeps the coordinates and key of a row already fetched, then
 * readOceanSparseCoefficients queries the coefficients in batches and puts the rebuilt text into
 * the rows. Key values are bound by position, so the key positions and the key columns must be in
 * the same order.
 */
#include "database/ocean_collections.h"

#include <charconv>
#include <cmath>
#include <set>
#include <string>
#include <system_error>

#include "database/adapter.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/sql/db.h"
#include "platform/text/encoding.h"
#include "platform/text/float.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"

namespace vorn::database {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
namespace json = platform::json;
namespace sql = platform::sql;
namespace text = platform::text;

namespace {

// Counts ARRAY levels only; a seventh level makes the type unsupported (-1).
constexpr int32_t kMaxCollectionDepth = 6;

// Splits "K, V" at the first comma outside parentheses, so a key type such as DECIMAL(10,2)
// stays whole. False when there is no such comma.
bool splitTopLevelComma(std::string_view s, std::string_view& left, std::string_view& right) {
  // In "DECIMAL(10,2), FLOAT" the first comma is met at depth 1 and skipped, the second at depth 0
  // and taken. Both halves keep their surrounding spaces, which oceanCollectionElementDepth trims.
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      left = s.substr(0, i);
      right = s.substr(i + 1);
      return true;
    }
  }
  return false;
}

// Checks digits without converting them, so a long number can't overflow. "007" passes; "", "0"
// and "+5" don't.
bool positiveDecimal(std::string_view s) {
  if (s.empty()) return false;
  bool nonZero = false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    nonZero = nonZero || c != '0';
  }
  return nonZero;
}

// ARRAY_MAP((vd) -> ..., expression), nested d levels deep around `format` ("%s" stands for
// the innermost variable).
std::string oceanArrayMap(std::string_view expression, std::string_view format, int32_t depth) {
  // The variable is numbered by level so nested lambdas don't shadow each other. Depth 2 with
  // HEX(%s) over x gives ARRAY_MAP((v2) -> ARRAY_MAP((v1) -> HEX(v1), v2), x). The depth must be
  // at least 1, since the recursion stops only there, and the format must contain "%s".
  const std::string variable = "v" + std::to_string(depth);
  std::string body;
  if (depth == 1) {
    const std::size_t at = format.find("%s");
    body.append(format.substr(0, at)).append(variable).append(format.substr(at + 2));
  } else {
    body = oceanArrayMap(variable, format, depth - 1);
  }
  std::string out = "ARRAY_MAP((";
  out.append(variable).append(") -> ").append(body).append(", ").append(expression).append(")");
  return out;
}

// Depths here count the array levels of the expression itself; zero or less for both leaves it
// unconverted. Hex keeps quotes, commas or the word NULL inside a text element from disturbing the
// array text that oceanHexArray parses.
std::string oceanExactElements(std::string_view expression, int32_t textDepth, int32_t floatDepth) {
  if (floatDepth > 0) return oceanArrayMap(expression, "CAST(%s AS DOUBLE)", floatDepth);
  if (textDepth > 0) return oceanArrayMap(expression, "HEX(%s)", textDepth);
  return std::string(expression);
}

// The depth says how many array levels still lie above a hex text. Exactly 0 expects a hex string,
// a positive value expects an array, and a negative value means numbers at whatever nesting. NULL
// is accepted at each level and written in upper case, so the text built is not always valid JSON.
Status oceanHexArrayPart(const json::Value& element, int32_t depth, std::string& out) {
  switch (element.kind()) {
    case json::Value::Kind::Null:
      out += "NULL";
      return {};
    case json::Value::Kind::Array:
      if (depth == 0) break;
      out += '[';
      for (std::size_t i = 0; i < element.asArray().size(); ++i) {
        if (i) out += ',';
        Status st = oceanHexArrayPart(element.asArray()[i], depth - 1, out);
        if (!st) return st;
      }
      out += ']';
      return {};
    case json::Value::Kind::Number:
      // At depth 0 or above the shape promised hex text, so a bare number means the projection and
      // the decoder disagree.
      if (depth >= 0) break;
      out += element.numberText();
      return {};
    case json::Value::Kind::String: {
      if (depth != 0) break;
      // Bytes that don't form valid UTF-8 are refused instead of being put into the text.
      std::optional<std::string> raw = text::HexDecode(element.asString());
      if (!raw || !text::ValidUTF8(*raw)) break;
      json::AppendString(out, *raw, true);
      return {};
    }
    default:
      break;
  }
  return Fail("数据库返回了无效的集合元素");
}

// Doubles a backtick inside the name, so it can't end the quoted identifier early.
std::string quoteOcean(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// The shortest decimal that reads back as the same double: a FLOAT coefficient widened.
std::string floatText(float f) { return text::FormatFloat(static_cast<double>(f), 'g', -1, 64); }

}  // namespace

// Returns the number of ARRAY levels around a matching element type, or -1 when the element is of
// another type. VARCHAR(20) gives 0 and ARRAY(ARRAY(VARCHAR(20))) gives 2, so 0 is a real match
// and must not be confused with -1. The comparison is case-sensitive; oceanCollectionShape passes
// upper-case text.
int32_t oceanCollectionElementDepth(std::string_view type, bool isFloat) {
  std::string_view t = text::TrimSpace(type);
  int32_t levels = 0;
  while (t.starts_with("ARRAY(") && t.ends_with(")")) {
    if (++levels > kMaxCollectionDepth) return -1;
    t = text::TrimSpace(t.substr(6, t.size() - 7));
  }
  if (isFloat) return t == "FLOAT" || t == "FLOAT UNSIGNED" ? levels : -1;
  if (t.starts_with("VARCHAR(") && t.ends_with(")") && positiveDecimal(t.substr(8, t.size() - 9))) return levels;
  return -1;
}

// Tests text and FLOAT separately, so at most one depth of a pair matches. ARRAY(FLOAT) gives
// value -1 and floatValue 1; a MAP key of DECIMAL(10,2) gives -1 for both and travels unconverted
// as a number.
oceanWireShape oceanCollectionShape(std::string_view type) {
  oceanWireShape shape;
  const std::string t = text::ToUpper(text::TrimSpace(type));
  const std::string_view v = t;
  if (v.starts_with("MAP(") && v.ends_with(")")) {
    std::string_view keyType, valueType;
    if (splitTopLevelComma(v.substr(4, v.size() - 5), keyType, valueType)) {
      shape.mapping = true;
      shape.key = oceanCollectionElementDepth(keyType, false);
      shape.value = oceanCollectionElementDepth(valueType, false);
      shape.floatKey = oceanCollectionElementDepth(keyType, true);
      shape.floatValue = oceanCollectionElementDepth(valueType, true);
    }
  } else if (v.starts_with("ARRAY(")) {
    shape.value = oceanCollectionElementDepth(v, false);
    shape.floatValue = oceanCollectionElementDepth(v, true);
  } else if (v.starts_with("VECTOR(") && v.ends_with(")")) {
    // A vector is handled as a one-level array of FLOAT.
    shape.floatValue = 1;
  }
  return shape;
}

// Needs its own test because oceanCollectionShape has no branch that matches this type.
bool oceanSparseType(std::string_view type) { return text::EqualFold(text::TrimSpace(type), "SPARSEVECTOR"); }

std::string oceanWireShape::projection(std::string_view q) const {
  if (!mapping) return oceanExactElements(q, value, floatValue);
  // MAP_KEYS and MAP_VALUES each return an array, one level more than the key or value type has,
  // hence the + 1 below. A VARCHAR key of depth 0 is mapped at depth 1, while -1 becomes 0 and
  // stays unconverted.
  std::string keys = "MAP_KEYS(";
  keys.append(q).append(")");
  std::string values = "MAP_VALUES(";
  values.append(q).append(")");
  // JSON_ARRAY turns NULL arguments into JSON nulls instead of returning NULL, and decode would
  // reject such a pair. The CASE keeps a NULL map a NULL column.
  std::string out = "CASE WHEN ";
  out.append(q)
      .append(" IS NULL THEN NULL ELSE JSON_ARRAY(")
      .append(oceanExactElements(keys, key + 1, floatKey + 1))
      .append(", ")
      .append(oceanExactElements(values, value + 1, floatValue + 1))
      .append(") END");
  return out;
}

// Returns one text per top-level element, with the depth counted from inside the outer array. At
// depth 0, ["6162",NULL] gives "ab" in quotes and a bare NULL. An empty array gives an empty list.
Result<std::vector<std::string>> oceanHexArray(std::string_view input, int32_t depth) {
  // The server prints NULL elements in upper case, which is no JSON; hex and number texts
  // never contain those letters.
  std::string fixed;
  fixed.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    if (input.compare(i, 4, "NULL") == 0) {
      fixed += "null";
      i += 4;
    } else {
      fixed += input[i++];
    }
  }
  Result<json::Value> parsed = json::Parse(fixed);
  if (!parsed || !parsed->isArray()) return Fail("数据库返回了无效的集合文本");
  std::vector<std::string> out;
  out.reserve(parsed->asArray().size());
  for (const json::Value& element : parsed->asArray()) {
    std::string part;
    Status st = oceanHexArrayPart(element, depth, part);
    if (!st) return Fail(st.error());
    out.push_back(std::move(part));
  }
  return out;
}

// Must see the value produced by projection for the same shape. NULL stays null; the other results
// are text in which NULL elements are upper case.
Result<json::Value> oceanWireShape::decode(const json::Value& v) const {
  if (v.isNull()) return json::Value();
  if (!v.isString()) return Fail("集合返回了未支持的编码");
  if (!mapping) {
    // The outer array is consumed by oceanHexArray, so one level is taken off: ARRAY(VARCHAR(9))
    // has value 1 and its elements are read at depth 0. A value of -1 becomes -2, which still
    // means numbers.
    Result<std::vector<std::string>> elements = oceanHexArray(v.asString(), value - 1);
    if (!elements) return Fail(elements.error());
    std::string out = "[";
    for (std::size_t i = 0; i < elements->size(); ++i) {
      if (i) out += ',';
      out += (*elements)[i];
    }
    out += ']';
    return json::Value(out);
  }
  // The pair holds two strings, each the text of an array that has to be parsed again. Key and
  // value depths need no adjustment, because projection added the level that oceanHexArray
  // removes.
  Result<json::Value> pair = json::Parse(v.asString());
  if (!pair || !pair->isArray() || pair->asArray().size() != 2 || !pair->asArray()[0].isString() ||
      !pair->asArray()[1].isString())
    return Fail("MAP 未返回有效的键和值数组");
  Result<std::vector<std::string>> keys = oceanHexArray(pair->asArray()[0].asString(), key);
  if (!keys) return Fail(keys.error());
  Result<std::vector<std::string>> values = oceanHexArray(pair->asArray()[1].asString(), value);
  if (!values) return Fail(values.error());
  // Keys and values are joined by position, so unequal lengths would pair them wrongly or read
  // past the end.
  if (keys->size() != values->size()) return Fail("MAP 键和值的数量不一致");
  std::string out = "{";
  for (std::size_t i = 0; i < keys->size(); ++i) {
    if (i) out += ',';
    out.append((*keys)[i]).append(":").append((*values)[i]);
  }
  out += '}';
  return json::Value(out);
}

// Positions come back in the order of keyNames, which later binding relies on. Names match
// exactly, the first of equal result columns wins, and a missing one fails the whole call.
Result<std::vector<std::size_t>> rowColumnIndexes(const std::vector<std::string>& resultColumns,
                                                  const std::vector<std::string>& keyNames) {
  std::vector<std::size_t> out;
  out.reserve(keyNames.size());
  for (const std::string& name : keyNames) {
    std::size_t at = 0;
    while (at < resultColumns.size() && resultColumns[at] != name) ++at;
    if (at == resultColumns.size()) return Fail(text::Errorf("读取结果缺少主键列 %s", name));
    out.push_back(at);
  }
  return out;
}

// From text such as {3:0.5,12:2} keeps only the coordinates 3 and 12. The coefficients need only
// be non-empty, since they are read again from the server.
Result<oceanSparseRead> newOceanSparseRead(std::size_t row, std::string column, const json::Value& value,
                                           std::span<const sql::Value> scanned,
                                           std::span<const std::size_t> keyPositions) {
  const std::string_view trimmed = value.isString() ? text::TrimSpace(value.asString()) : std::string_view();
  if (!value.isString() || !trimmed.starts_with("{") || !trimmed.ends_with("}") || trimmed.size() < 2 ||
      keyPositions.empty())
    return Fail("稀疏向量坐标格式无效，或表缺少主键");
  oceanSparseRead read;
  read.row = row;
  read.column = std::move(column);
  read.key.reserve(keyPositions.size());
  for (std::size_t p : keyPositions) {
    if (p >= scanned.size()) return Fail("稀疏向量坐标格式无效，或表缺少主键");
    read.key.push_back(scanned[p]);
  }
  const Error invalid("稀疏向量坐标格式无效");
  std::set<uint32_t> seen;
  std::string_view inner = text::TrimSpace(trimmed.substr(1, trimmed.size() - 2));
  for (;;) {
    const std::size_t comma = inner.find(',');
    const std::string_view part = inner.substr(0, comma);
    const std::size_t colon = part.find(':');
    if (colon == std::string_view::npos) return Fail(invalid);
    const std::string_view index = text::TrimSpace(part.substr(0, colon));
    if (text::TrimSpace(part.substr(colon + 1)).empty()) return Fail(invalid);
    // The index is later written into SQL as a bare literal, so the whole text must parse as an
    // unsigned 32-bit number. 4294967296 overflows and fails, as do signs and trailing characters.
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), n, 10);
    if (index.empty() || index[0] == '-' || index[0] == '+' || ec != std::errc() ||
        end != index.data() + index.size())
      return Fail(invalid);
    // Duplicates are compared as numbers, so "7" and "07" collide; the stored text is the
    // normalized "7".
    if (!seen.insert(n).second) return Fail(invalid);
    read.indices.push_back(std::to_string(n));
    if (comma == std::string_view::npos) break;
    inner = inner.substr(comma + 1);
  }
  // One slot per coordinate, so that each part can fill its own range by position.
  read.entries.assign(read.indices.size(), std::string());
  return read;
}

// Writes only the slots from start up to, but not including, end, so parts of one vector can be
// decoded in any order.
Status oceanSparsePart::decode(std::vector<oceanSparseRead>& reads, std::string_view delivered) const {
  Result<json::Value> wrapper = json::Parse(delivered);
  if (!wrapper || !wrapper->isArray() || wrapper->asArray().size() != 1 || !wrapper->asArray()[0].isString())
    return Fail("稀疏向量未返回有效的系数数组");
  Result<std::vector<std::string>> numbers = oceanHexArray(wrapper->asArray()[0].asString(), -1);
  // Coefficients carry no coordinate of their own and are matched by position, so the count must
  // be exact.
  if (!numbers || numbers->size() != static_cast<std::size_t>(end - start))
    return Fail("稀疏向量未返回完整的系数");
  oceanSparseRead& r = reads[read];
  for (int32_t i = start; i < end; ++i) {
    const std::string& number = (*numbers)[i - start];
    // Parsing into a float undoes the server's cast to DOUBLE, and floatText then prints it
    // widened: 0.1 stored as FLOAT becomes 0.10000000149011612. A NULL element arrives as the text
    // NULL and fails here.
    float f = 0;
    const auto [stop, ec] = std::from_chars(number.data(), number.data() + number.size(), f);
    if (ec != std::errc() || stop != number.data() + number.size() || !std::isfinite(f))
      return Fail("稀疏向量返回了无效的系数");
    r.entries[i] = r.indices[i] + ":" + floatText(f);
  }
  return {};
}

// Emits one SELECT per part. For coordinate 7 the lambda builds the vector {7:1}, and the inner
// product with it is the column's coefficient at 7. The branch number comes first because UNION
// ALL promises no row order.
std::string oceanSparseBatchSQL(std::string_view tail, std::string_view alias, const std::vector<oceanSparseRead>& reads,
                                std::span<const oceanSparsePart> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const oceanSparsePart& p = parts[i];
    const oceanSparseRead& r = reads[p.read];
    if (i) out += " UNION ALL ";
    out.append("SELECT ").append(std::to_string(i)).append(", JSON_ARRAY(ARRAY_MAP((").append(alias);
    out.append(")->CAST(INNER_PRODUCT(").append(quoteOcean(r.column)).append(", CONCAT('{',");
    out.append(alias).append(",':1}')) AS DOUBLE),[");
    for (int32_t k = p.start; k < p.end; ++k) {
      if (k > p.start) out += ',';
      out += r.indices[k];
    }
    out.append("]))").append(tail);
  }
  return out;
}

namespace {

Status readOceanSparseBatch(const platform::Context& ctx, queryer q, std::string_view tail, std::string_view alias,
                            std::vector<oceanSparseRead>& reads, std::span<const oceanSparsePart> parts) {
  const std::string query = oceanSparseBatchSQL(tail, alias, reads, parts);
  // Each branch repeats the key placeholders in its tail, so a vector split into two parts
  // supplies its key values twice, in branch order.
  std::vector<sql::Value> args;
  for (const oceanSparsePart& p : parts)
    for (const sql::Value& v : reads[p.read].key) args.push_back(v);
  Result<sql::Rows> rows = q.QueryContext(ctx, query, args);
  if (!rows) return Fail(text::Errorf("无法精确读取稀疏向量系数: %w", rows.error()));
  std::vector<bool> seen(parts.size(), false);
  while (rows->Next()) {
    int64_t branch = -1;
    std::string delivered;
    Status st = rows->Scan(branch, delivered);
    if (!st) return st;
    // A repeated branch means the key matched more than one row, so the coefficients would be
    // ambiguous.
    if (branch < 0 || static_cast<std::size_t>(branch) >= parts.size() || seen[branch])
      return Fail("稀疏向量系数返回了无效的行标识");
    seen[branch] = true;
    st = parts[branch].decode(reads, delivered);
    if (!st) return st;
  }
  // Checked before completeness, so a broken read reports its own error and not missing rows.
  if (Status st = rows->Err(); !st) return st;
  // A branch without a row means its key no longer finds the record.
  for (bool s : seen)
    if (!s) return Fail("稀疏向量系数返回的行不完整");
  return {};
}

}  // namespace

// Each read's key must follow the order of keyColumns, and its row must be a valid index into
// rows.
Status readOceanSparseCoefficients(const platform::Context& ctx, queryer q, std::string_view qualified,
                                   const std::vector<std::string>& keyColumns,
                                   const std::vector<domain::Column>& tableColumns, std::vector<oceanSparseRead>& reads,
                                   std::span<domain::Row> rows) {
  if (reads.empty()) return {};
  std::string tail = " FROM ";
  tail.append(qualified).append(" WHERE ");
  for (std::size_t i = 0; i < keyColumns.size(); ++i) {
    if (i) tail += " AND ";
    tail.append(quoteOcean(keyColumns[i])).append(" = ?");
  }
  // The lambda variable must not share a name with a table column. Names are compared in lower
  // case, because MySQL column names ignore case; a clash tries vorn_coordinate_1, then _2 and so
  // on.
  std::set<std::string> names;
  for (const domain::Column& c : tableColumns) names.insert(text::ToLower(c.Name));
  std::string alias = "vorn_coordinate";
  for (int n = 1; names.contains(alias); ++n) alias = "vorn_coordinate_" + std::to_string(n);

  std::vector<oceanSparsePart> batch;
  batch.reserve(kOceanSparseBatchParts);
  for (std::size_t r = 0; r < reads.size(); ++r) {
    const int32_t count = static_cast<int32_t>(reads[r].indices.size());
    // A vector one coordinate longer than kOceanSparsePartSize gives two parts, the second with a
    // single coordinate. Parts of different vectors may share a batch.
    for (int32_t start = 0; start < count; start += kOceanSparsePartSize) {
      batch.push_back({r, start, std::min(count, start + kOceanSparsePartSize)});
      if (batch.size() == static_cast<std::size_t>(kOceanSparseBatchParts)) {
        if (Status st = readOceanSparseBatch(ctx, q, tail, alias, reads, batch); !st) return st;
        batch.clear();
      }
    }
  }
  // Sends the last batch, which didn't reach the full size.
  if (!batch.empty())
    if (Status st = readOceanSparseBatch(ctx, q, tail, alias, reads, batch); !st) return st;

  // Rows change only after all batches have succeeded, so a failed read leaves them as they were.
  for (const oceanSparseRead& r : reads) {
    std::string out = "{";
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
      if (i) out += ',';
      out += r.entries[i];
    }
    out += '}';
    rows[r.row][r.column] = json::Value(out);
  }
  return {};
}

}  // namespace vorn::database
