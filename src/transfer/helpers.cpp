/*
 * Builds the small pieces of SQL text that statements are put together from: quoted identifiers,
 * string literals and type names, with checks on engine, mode and identifier beside them. Quoting
 * follows the engine passed in, and qualify takes both engine and schema from the plan's target
 * settings. No state is kept between calls; the append functions extend the caller's string, which
 * spares a temporary string per value.
 */
#include "transfer/helpers.h"

#include <charconv>

#include "platform/text/unicode.h"

namespace vorn::transfer {

namespace text = platform::text;

namespace {

void appendDoubled(std::string& out, std::string_view s, char quote) {
  for (char c : s) {
    out.push_back(c);
    if (c == quote) out.push_back(c);
  }
}

}  // namespace

// Doubling the quote character keeps it from ending the name early: a"b becomes "a""b", while
// OceanBase uses backticks.
std::string quoteIdentifier(std::string_view name, std::string_view engine) {
  const char quote = engine == domain::EngineOceanBase ? '`' : '"';
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(quote);
  appendDoubled(out, name, quote);
  out.push_back(quote);
  return out;
}

std::string qualify(std::string_view table, const PlanConfig& config) {
  return quoteIdentifier(config.TargetSchema, config.TargetEngine) + "." +
         quoteIdentifier(table, config.TargetEngine);
}

std::string quoteLiteral(std::string_view value, std::string_view engine) {
  std::string out;
  appendQuotedLiteral(out, value, engine);
  return out;
}

void appendQuotedLiteral(std::string& out, std::string_view value, std::string_view engine) {
  const bool backslash = value.find('\\') != std::string_view::npos;
  if (backslash && engine == domain::EngineOceanBase) {
    // A MySQL-family server may read backslashes as escapes depending on its SQL mode; the
    // bytes in hexadecimal mean the same under every mode.
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + value.size() * 2 + 32);
    out += "CONVERT(X'";
    // Bytes are read as unsigned, because a negative char from UTF-8 text would index outside hex.
    // The value a\b gives X'615c62'.
    for (unsigned char c : value) {
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
    out += "' USING utf8mb4)";
    return;
  }
  out.reserve(out.size() + value.size() + 3);
  // The E prefix makes backslashes escapes whatever the server's string setting, so they are
  // doubled like quotes: a\b becomes E'a\\b'.
  if (backslash) out.push_back('E');
  out.push_back('\'');
  for (char c : value) {
    out.push_back(c);
    if (c == '\'' || (backslash && c == '\\')) out.push_back(c);
  }
  out.push_back('\'');
}

bool openGaussACompatibility(const PlanConfig& config) {
  if (config.TargetEngine != domain::EngineOpenGauss) return false;
  // Case and outer spaces do not matter; an empty mode does not count as A.
  const std::string mode = text::ToUpper(text::TrimSpace(config.TargetMode));
  return mode == "A" || mode == "ORA" || mode == "ORACLE";
}

// In A compatibility openGauss treats '' as NULL, as Oracle does.
bool emptyTextBecomesNull(const PlanConfig& config) { return openGaussACompatibility(config); }

bool validIdentifier(std::string_view name) {
  return !text::TrimSpace(name).empty() && name.find('\0') == std::string_view::npos;
}

bool supportedEngine(std::string_view engine) {
  return engine == domain::EngineOceanBase || engine == domain::EngineKingbaseES ||
         engine == domain::EngineOpenGauss;
}

std::string typeParametersSQL(const typeParts& parts) {
  if (parts.parameters.empty()) return {};
  std::string out = "(" + parts.parameters;
  if (!parts.lengthUnit.empty()) {
    out += ' ';
    out += parts.lengthUnit;
  }
  out += ')';
  return out;
}

// The suffix follows the parameters and the brackets come last: timestamp, 3, "with time zone" and
// one dimension give timestamp(3) with time zone[]. A length unit without parameters is dropped.
std::string formatTypeParts(std::string_view name, std::string_view parameters,
                            std::string_view suffix, std::string_view lengthUnit,
                            int32_t dimensions) {
  std::string out(name);
  if (!parameters.empty()) {
    out += '(';
    out += parameters;
    if (!lengthUnit.empty()) {
      out += ' ';
      out += lengthUnit;
    }
    out += ')';
  }
  if (!suffix.empty()) {
    out += ' ';
    out += suffix;
  }
  for (int32_t i = 0; i < dimensions; ++i) out += "[]";
  return out;
}

std::string formatTypeParts(const typeParts& parts) {
  return formatTypeParts(parts.name, parts.parameters, parts.suffix, parts.lengthUnit,
                         parts.dimensions);
}

std::optional<int64_t> parseSignedDecimal(std::string_view s, int64_t min, int64_t max) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Stopping once past -min keeps long digit runs from overflowing.
  const int64_t bound = -min;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > bound) return std::nullopt;
  }
  // The loop bounds the magnitude for both signs, so the range is checked again here: with -128 to
  // 127, the digits 128 pass the loop, but only -128 is accepted.
  if (neg) v = -v;
  if (v < min || v > max) return std::nullopt;
  return v;
}

// Pads with leading zeros, so 7 at width 3 becomes 007; a longer number is written in full, never
// cut.
void appendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (int i = static_cast<int>(r.ptr - buf); i < width; ++i) out += '0';
  out.append(buf, r.ptr);
}

// The primary index comes first because it holds the key order; the column flags, used when there
// is no such index, can give only table order.
std::vector<std::string> primaryColumnNames(const domain::DbTable& table) {
  for (const auto& index : table.Indexes) {
    if (index.Primary && !index.Columns.empty()) return index.Columns;
  }
  std::vector<std::string> names;
  for (const auto& column : table.Columns) {
    if (column.PrimaryKey) names.push_back(column.Name);
  }
  return names;
}

}  // namespace vorn::transfer
