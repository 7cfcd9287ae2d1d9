/*
 * Answers the HTTP requests on rule sets: it saves and deletes an owner's sets and runs tools that
 * read sets or compare types without changing anything. Server::rules takes the two POST tools out
 * first and hands the rest to serveRules, which picks a handler by the number of path parts and
 * the method. Changes hold the store's lock from look-up to save and are undone in memory when the
 * save fails. The tools reach the transfer code through the ruleEngine they are given, so its
 * functions can be replaced without touching the handlers.
 */
#include "workbench/rules.h"

#include <utility>

#include "platform/text/unicode.h"
#include "transfer/type_trial.h"
#include "workbench/reply.h"
#include "workbench/rule_lookup.h"
#include "workbench/server.h"

namespace vorn::workbench {
namespace {

struct groupsReply {
  std::vector<transfer::RuleExampleGroup> Groups;
};

struct assessmentsReply {
  std::vector<transfer::LearningTypeAssessment> Assessments;
};

}  // namespace
}  // namespace vorn::workbench

template <>
struct vorn::platform::json::Record<vorn::workbench::groupsReply> {
  using T = vorn::workbench::groupsReply;
  static constexpr std::string_view name = "groupsReply";
  static constexpr auto fields = std::make_tuple(Field("groups", &T::Groups));
};

template <>
struct vorn::platform::json::Record<vorn::workbench::assessmentsReply> {
  using T = vorn::workbench::assessmentsReply;
  static constexpr std::string_view name = "assessmentsReply";
  static constexpr auto fields = std::make_tuple(Field("assessments", &T::Assessments));
};

namespace vorn::workbench {

namespace http = platform::http;
namespace text = platform::text;

namespace {

constexpr std::string_view builtInRulePrefix = "built-in-";
// Counted in bytes of the trimmed declaration, not in characters, so multi-byte text reaches the
// limit sooner.
constexpr std::size_t maxTrialDeclaration = 256;
constexpr std::size_t maxLearningPairs = 2048;

void noRoute(http::ResponseWriter& w) { problem(w, 404, "NOT_FOUND", "找不到此规则接口。"); }
void missingRule(http::ResponseWriter& w) { problem(w, 404, "RULE_MISSING", "规则集已删除或不可用。"); }
void storeFailed(http::ResponseWriter& w) { problem(w, 500, "STORE_FAILED", "保存工作区失败。"); }

// The first of the checks a user rule set must pass before anything is looked up.
bool completeRuleSet(const domain::RuleSet& set) {
  // The prefix check keeps a user's set out of the identifiers by which serveRuleExamples chooses
  // the built-in catalog. A name of blanks alone counts as empty.
  return !set.ID.empty() && !set.ID.starts_with(builtInRulePrefix) && !set.BuiltIn &&
         !text::TrimSpace(set.Name).empty() && domain::validEngine(set.SourceEngine) &&
         domain::validEngine(set.TargetEngine) && set.TargetEngine != set.SourceEngine && !set.Mappings.empty();
}

// Undoes the on-demand creation of an account owner's workspace when nothing was kept, so that
// a refused or failed change leaves the memory exactly as it found it.
class ownerWorkspace {
 public:
  // The store's mutex must be held already. created_ has to be worked out before workspaceLocked
  // runs, because that call may add the owner's entry; members are initialized in the order they
  // are declared, so created_ must stay above ws_.
  ownerWorkspace(repository& store, std::string_view owner)
      : store_(store),
        owner_(owner),
        created_(!sharedOwner(owner) && !store.state.Users.contains(std::string(owner))),
        ws_(store.workspaceLocked(owner)) {}
  workspace& get() { return ws_; }
  // After an erase the reference from get() is dangling, so callers do this after their last use
  // of the workspace.
  void forgetIfNew() {
    if (created_) store_.state.Users.erase(owner_);
  }

 private:
  repository& store_;
  std::string owner_;
  bool created_;
  workspace& ws_;
};

void saveRule(http::ResponseWriter& w, http::Request& r, repository& store, std::string_view owner) {
  ruleSaveRequest body;
  if (!decode(w, r, body)) return;
  domain::RuleSet& set = body.Rule;
  if (!completeRuleSet(set)) return problem(w, 400, "INVALID_RULE", "规则集配置不完整。");
  // User rule sets never carry common type policies.
  set.CommonTypePolicies.clear();
  for (std::size_t i = 0; i < set.Mappings.size(); ++i) {
    // A mapping may not name a table or a column. The message counts from 1, so a refusal at index
    // 0 is reported as number 1.
    if (set.Mappings[i].Table.empty() && set.Mappings[i].Column.empty()) continue;
    return problem(w, 400, "INVALID_RULE",
                   "第 " + std::to_string(i + 1) + " 条映射限定了表或字段。请删除该映射，或按源类型和适用条件重新配置。");
  }

  // Look-up, checks, change and save in one hold, so two saves of one version cannot both pass.
  const std::string key = canonicalID(set.ID);
  std::lock_guard lock(store.mu);
  ownerWorkspace owned(store, owner);
  workspace& ws = owned.get();
  auto stored = ws.Rules.find(key);
  // Creating needs no previous version, and changing needs one equal to the stored set. A client
  // that edits a set deleted meanwhile sends a previous version for a missing key and is refused,
  // as is one that creates under a key already taken.
  const bool stale = stored == ws.Rules.end() ? body.PreviousRule.has_value()
                                              : !body.PreviousRule || *body.PreviousRule != stored->second;
  if (stale) {
    owned.forgetIfNew();
    return problem(w, 409, "RULE_STALE", "规则集已更新或删除，请重新打开。");
  }
  for (const auto& [id, other] : ws.Rules) {
    // A name must be unique within one direction, source to target. The set's own key is skipped,
    // or saving without a rename would collide with itself.
    if (id == key || other.Name != set.Name || other.SourceEngine != set.SourceEngine ||
        other.TargetEngine != set.TargetEngine)
      continue;
    owned.forgetIfNew();
    return problem(w, 409, "RULE_EXISTS", "该方向已有同名规则集。");
  }

  std::optional<domain::RuleSet> previous;
  if (stored != ws.Rules.end()) {
    // The old set is kept until the save has succeeded, to put it back otherwise.
    previous = std::exchange(stored->second, std::move(set));
  } else {
    ws.Rules.emplace(key, std::move(set));
  }
  if (!store.saveLocked()) {
    if (previous) {
      ws.Rules[key] = std::move(*previous);
    } else {
      // A rule just added may be the first thing in a workspace made for this request, so both are
      // taken back.
      ws.Rules.erase(key);
      owned.forgetIfNew();
    }
    return storeFailed(w);
  }
  respond(w, 200, savedReply{});
}

void deleteRule(http::ResponseWriter& w, repository& store, std::string_view owner, std::string_view id) {
  const std::string key = canonicalID(id);
  std::lock_guard lock(store.mu);
  ownerWorkspace owned(store, owner);
  workspace& ws = owned.get();
  auto it = ws.Rules.find(key);
  if (it == ws.Rules.end()) {
    owned.forgetIfNew();
    return missingRule(w);
  }
  domain::RuleSet removed = std::move(it->second);
  ws.Rules.erase(it);
  if (!store.saveLocked()) {
    // The workspace held this rule before the call, so it was not created here and needs no
    // forgetting.
    ws.Rules.emplace(key, std::move(removed));
    return storeFailed(w);
  }
  respond(w, 200, savedReply{});
}

void serveCoverage(http::ResponseWriter& w, std::string_view id, const ruleEngine& engine) {
  auto coverage = engine.coverage(id);
  // Two levels of absence: a failed read answers 500, while a read that succeeded without an
  // inventory for this identifier answers 404.
  if (!coverage) return problem(w, 500, "RULE_COVERAGE_UNAVAILABLE", "无法读取内置类型清册。");
  if (!*coverage) return problem(w, 404, "RULE_COVERAGE_MISSING", "找不到该内置规则的类型清册。");
  respond(w, 200, **coverage);
}

}  // namespace

ruleEngine builtInRuleEngine() {
  return ruleEngine{
      .coverage = transfer::BuiltInRuleCoverage,
      .examples = transfer::RuleExamples,
      .trial = transfer::TrialRuleType,
      .learningBaseline =
          [](const transfer::LearningBaselineInput& in) {
            return transfer::AssessLearningBaseline(in.SourceEngine, in.TargetEngine, in.SourceMode, in.TargetMode,
                                                    in.SourceVersion, in.TargetVersion, in.Pairs);
          },
  };
}

void serveRules(http::ResponseWriter& w, http::Request& r, repository& store, std::string_view owner,
                const std::vector<std::string>& parts, const ruleEngine& engine) {
  if (parts.empty()) {
    if (r.Method == "POST") return saveRule(w, r, store, owner);
    return noRoute(w);
  }
  if (parts.size() == 1 && r.Method == "DELETE") return deleteRule(w, store, owner, parts[0]);
  if (parts.size() == 2 && r.Method == "GET") {
    if (parts[1] == "examples") return serveRuleExamples(w, store, owner, parts[0], engine);
    if (parts[1] == "coverage") return serveCoverage(w, parts[0], engine);
  }
  noRoute(w);
}

void serveRuleExamples(http::ResponseWriter& w, repository& store, std::string_view owner, std::string_view id,
                       const ruleEngine& engine) {
  auto [set, found] = lookupRule(store, owner, id, id.starts_with(builtInRulePrefix));
  if (!found) return missingRule(w);
  auto groups = engine.examples(set);
  if (!groups) return problem(w, 500, "RULE_EXAMPLES_UNAVAILABLE", "无法读取转换示例。");
  respond(w, 200, groupsReply{std::move(*groups)});
}

void serveRuleTrial(http::ResponseWriter& w, http::Request& r, repository& store, std::string_view owner,
                    const ruleEngine& engine) {
  ruleTrialRequest body;
  if (!decode(w, r, body)) return;
  const std::string_view declaration = text::TrimSpace(body.SourceType);
  if (declaration.empty() || declaration.size() > maxTrialDeclaration || text::TrimSpace(body.RuleID).empty())
    return problem(w, 400, "INVALID_RULE_TRIAL", "请选择规则集并填写源类型声明。");
  auto [set, found] = lookupRule(store, owner, body.RuleID, body.BuiltIn);
  // A set that vanished and one that differs from the client's copy get the same 409. Without a
  // copy the comparison is skipped.
  if (!found || (body.Rule && *body.Rule != set))
    return problem(w, 409, "RULE_CHANGED", "规则集已变化或不可用，请重新打开后试算。");
  // The client's copy only proves it sees the current version; the stored set decides.
  respond(w, 200, engine.trial(declaration, set));
}

void serveRuleLearningBaseline(http::ResponseWriter& w, http::Request& r, const ruleEngine& engine) {
  transfer::LearningBaselineInput body;
  if (!decode(w, r, body)) return;
  // The limit on pairs bounds the work of one request: 2048 pass, 2049 are refused.
  if (!domain::validEngine(body.SourceEngine) || !domain::validEngine(body.TargetEngine) ||
      body.SourceEngine == body.TargetEngine || body.Pairs.size() > maxLearningPairs)
    return problem(w, 400, "INVALID_LEARNING_BASELINE", "请选择两个不同数据库类型，或减少本批需比较的类型数量。");
  for (const transfer::LearningTypePair& pair : body.Pairs)
    if (text::TrimSpace(pair.SourceType).empty() || text::TrimSpace(pair.TargetType).empty())
      return problem(w, 400, "INVALID_LEARNING_BASELINE", "来源和目标类型声明不能为空。");
  respond(w, 200, assessmentsReply{engine.learningBaseline(body)});
}

void Server::rules(http::ResponseWriter& w, http::Request& r, const workbench::identity& who,
                   const std::vector<std::string>& parts) {
  // These two must be matched before serveRules, which answers a POST with one path part with 404.
  if (r.Method == "POST" && parts.size() == 1) {
    if (parts[0] == "trial") return serveRuleTrial(w, r, *store_, who.owner, ruleEngine_);
    if (parts[0] == "learning-baseline") return serveRuleLearningBaseline(w, r, ruleEngine_);
  }
  serveRules(w, r, *store_, who.owner, parts, ruleEngine_);
}

}  // namespace vorn::workbench
