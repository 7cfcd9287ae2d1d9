// The one-time migration that took the version suffix "（v<digits>）" off stored rule names.
#include <algorithm>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "workbench/store.h"

namespace vorn::workbench {

namespace {

constexpr std::string_view fullWidthOpen = "\xEF\xBC\x88";   // U+FF08 （
constexpr std::string_view fullWidthClose = "\xEF\xBC\x89";  // U+FF09 ）

}  // namespace

// Peels the suffix off from the end, one piece at a time: closing bracket, digits, "v", opening
// bracket. A piece that is not there returns the name unchanged, so "订单（v）" and "订单(v2)" stay as
// they are while "订单（v12）" becomes "订单". One call takes one suffix: "a（v1）（v2）" gives "a（v1）".
std::string stripRuleNameVersion(std::string_view name) {
  if (!name.ends_with(fullWidthClose)) return std::string(name);
  std::string_view rest = name.substr(0, name.size() - fullWidthClose.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[rest.size() - 1 - digits] >= '0' && rest[rest.size() - 1 - digits] <= '9') {
    digits++;
  }
  if (digits == 0) return std::string(name);
  rest.remove_suffix(digits);
  if (!rest.ends_with('v')) return std::string(name);
  rest.remove_suffix(1);
  if (!rest.ends_with(fullWidthOpen)) return std::string(name);
  rest.remove_suffix(fullWidthOpen.size());
  return std::string(rest);
}

// Returns true only when the result text was replaced; on each early return the text keeps its old
// bytes.
bool normalizeTaskRuleName(Task& task) {
  if ((task.Kind != "apply_plan" && task.Kind != "verify_plan") || task.Result.text.empty()) return false;
  auto parsed = platform::json::Parse(task.Result.text);
  if (!parsed || !parsed->isObject()) return false;

  // The result is read as a map of raw members: of repeated keys the last one counts, and the
  // members are written back sorted by key.
  std::map<std::string, platform::json::Value> members;
  for (auto& [key, value] : parsed->asObject()) members.insert_or_assign(key, std::move(value));
  auto ruleName = members.find("ruleName");
  if (ruleName == members.end() || !ruleName->second.isString()) return false;
  std::string stripped = stripRuleNameVersion(ruleName->second.asString());
  // Writing back could reorder the members, so a result with nothing to strip is left alone.
  if (stripped == ruleName->second.asString()) return false;
  ruleName->second = platform::json::Value(stripped);

  platform::json::Value::Object object;
  object.reserve(members.size());
  for (auto& [key, value] : members) object.emplace_back(key, std::move(value));
  platform::json::WriteOptions options;
  options.escapeHTML = true;
  auto text = platform::json::Write(platform::json::Value(std::move(object)), options);
  if (!text) return false;
  task.Result.text = std::move(*text);
  return true;
}

void normalizeWorkspaceRuleNames(workspace& ws) {
  for (auto& record : ws.History) record.RuleName = stripRuleNameVersion(record.RuleName);
  if (ws.Events) {
    for (auto& ev : *ws.Events) normalizeTaskRuleName(ev.Task);
  }
}

void diskState::normalizeRuleNames() {
  // The flag keeps this to one pass over a state. A second pass would change a name that had two
  // suffixes again, since it loses one per pass.
  if (PlainRuleNames) return;
  // The state is itself a workspace, so its own records are treated like those of the owners in
  // Users.
  normalizeWorkspaceRuleNames(*this);
  for (auto& [owner, ws] : Users) normalizeWorkspaceRuleNames(ws);
  for (auto& [id, task] : Tasks) normalizeTaskRuleName(task);
  PlainRuleNames = true;
}

}  // namespace vorn::workbench
