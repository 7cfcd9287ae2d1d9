#include "transfer/ocean_choice.h"

#include <algorithm>
#include <unordered_set>

#include "platform/text/encoding.h"
#include "platform/text/unicode.h"

namespace vorn::transfer {

namespace text = platform::text;

namespace {

constexpr size_t maxMembers = 65535;
constexpr size_t maxDefinitionBytes = 65536;

bool validCollation(std::string_view c) {
  if (c.empty() || c.size() > 64 || c[0] < 'a' || c[0] > 'z') return false;
  for (char ch : c)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  return true;
}

bool validCharset(std::string_view c) {
  return c == "utf8" || c == "utf8mb3" || c == "utf8mb4" || c == "ascii";
}

}  // namespace

std::string oceanChoiceKind(std::string_view declaration) {
  std::string upper = text::ToUpper(declaration);
  upper.resize(std::min(upper.size(), upper.find('(')));
  return upper == "ENUM" || upper == "SET" ? upper : "";
}

bool validOceanChoice(std::string_view kind, const domain::OceanChoiceType* choice) {
  if (kind.empty() || choice == nullptr) return false;
  const auto& members = choice->Members;
  if (members.empty() || members.size() > maxMembers) return false;
  if (!validCollation(choice->Collation) || !validCharset(choice->Charset)) return false;
  const bool set = kind == "SET";
  size_t total = 0;
  std::unordered_set<std::string_view> seen;
  seen.reserve(members.size());
  for (const std::string& m : members) {
    total += m.size() + 2;
    if (total > maxDefinitionBytes) return false;
    if (!text::ValidUTF8(m) || m.find('\0') != std::string::npos) return false;
    if (set && m.find(',') != std::string::npos) return false;
    if (!seen.insert(m).second) return false;
  }
  return true;
}

typeSQLAnswer oceanChoiceSQL(std::string_view kind, const domain::OceanChoiceType* choice) {
  if (!validOceanChoice(kind, choice)) return {};
  std::string sql(kind);
  sql += '(';
  for (size_t i = 0; i < choice->Members.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += "X'";
    sql += text::HexEncode(choice->Members[i]);
    sql += '\'';
  }
  sql += ") CHARACTER SET ";
  sql += choice->Charset;
  sql += " COLLATE ";
  sql += choice->Collation;
  return {std::move(sql), true};
}

valueResult oceanChoiceValue(std::string_view text, const fieldType& field) {
  valueResult r;
  if (!field.oceanChoices) return r;
  const auto& members = field.oceanChoices->Members;
  if (field.parts.name == "ENUM") {
    if (text.empty() || std::find(members.begin(), members.end(), text) == members.end())
      return r;
    r.key = "enum:";
  } else {
    for (const std::string& m : members)
      if (m.empty()) return r;
    // The parts must follow the members' order: one walk over the members advances through
    // the parts at each match.
    std::string_view rest = text;
    bool done = text.empty();
    for (const std::string& m : members) {
      if (done) break;
      const size_t comma = rest.find(',');
      const std::string_view part = rest.substr(0, comma);
      if (part != m) continue;
      if (comma == std::string_view::npos) {
        done = true;
      } else {
        rest.remove_prefix(comma + 1);
      }
    }
    if (!done) return r;
    r.key = "set:";
  }
  r.key += text;
  r.write = std::string(text);
  r.ok = true;
  return r;
}

}  // namespace vorn::transfer
