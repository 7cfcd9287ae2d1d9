// The rule-set API seen from a client: a workbench behind a real HTTP listener on 127.0.0.1, in
// open local mode and with the accounts "alice" and "bob", spoken to over raw sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/hash.h"
#include "platform/fs/temp_dir_testing.h"
#include "platform/http/test_client_test.h"
#include "platform/json/reader.h"
#include "transfer/builtin_rule_sets.h"
#include "transfer/type_trial.h"
#include "workbench/reply.h"
#include "workbench/server.h"

namespace vorn::workbench {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
using Response = http::testing::RawClient::Response;

// The reply text `respond` makes of a value.
template <class T>
std::string replyOf(const T& value) {
  // Tests compare whole reply bodies as text, so these options and the closing newline have to
  // match the server's output byte for byte.
  platform::json::WriteOptions o;
  o.escapeHTML = true;
  o.sortKeys = true;
  return platform::json::Marshal(value, o).value() + "\n";
}

template <class T>
std::string json(const T& value) {
  // Uses the default options and adds no newline. It serves for request bodies and for comparing
  // states, not for expected replies.
  return platform::json::Marshal(value).value();
}

std::string codeOf(const Response& r) {
  // A parse error is not reported here; it shows up when the caller compares the code it expects.
  problemBody p;
  (void)platform::json::Unmarshal(r.body, p);
  return p.Code;
}
std::string messageOf(const Response& r) {
  problemBody p;
  (void)platform::json::Unmarshal(r.body, p);
  return p.Message;
}

// The two mappings differ in every field set here, so swapping, removing or editing one of them by
// index gives a set that is unequal to the first.
domain::RuleSet userSet(std::string id, std::string name, std::string source = "OceanBase",
                        std::string target = "KingbaseES") {
  return domain::RuleSet{
      .ID = std::move(id),
      .Name = std::move(name),
      .SourceEngine = std::move(source),
      .TargetEngine = std::move(target),
      .Mode = "MySQL → Oracle",
      .Mappings = {{.ID = "m1", .SourceType = "TINYINT", .TargetType = "SMALLINT", .Parameters = "inherit",
                    .Note = "one"},
                   {.ID = "m2", .SourceType = "JSON", .TargetType = "TEXT", .Parameters = "fixed", .Note = "two"}},
  };
}

// The save body: the set's keys, plus "previousRule" when given.
std::string saveBody(const domain::RuleSet& set, const std::optional<domain::RuleSet>& previous = std::nullopt) {
  // Without previous the request is a create and fails if the ID exists; with it the request is an
  // update that passes only if the stored set equals previous.
  return json(ruleSaveRequest{set, previous});
}

// A coverage inventory built by the engine from a small evidence document, for all six sets.
std::map<std::string, transfer::RuleCoverage> fixtureInventory() {
  using transfer::ruleCoverageSourceEvidence;
  using transfer::ruleCoverageTargetEvidence;
  // Pending evidence gives a reason and no target type; verified evidence below is the reverse.
  auto pending = [](std::string engine) {
    return ruleCoverageTargetEvidence{.Engine = std::move(engine), .Status = "pending", .Reason = "未验证"};
  };
  auto verified = [](std::string engine, std::string type) {
    return ruleCoverageTargetEvidence{.Engine = std::move(engine), .Status = "verified", .TargetType = std::move(type)};
  };
  auto record = [](std::string engine, std::string type, std::vector<ruleCoverageTargetEvidence> targets) {
    return ruleCoverageSourceEvidence{.SourceEngine = std::move(engine), .SourceType = std::move(type),
                                      .SourceStatus = "declared", .Targets = std::move(targets)};
  };
  // Each entry names both other engines as targets. Three source engines with two targets each
  // cover the six directions.
  transfer::ruleCoverageData data{
      .EvidenceVersion = "T1",
      .Entries = {record("OceanBase", "YEAR", {pending("KingbaseES"), pending("openGauss")}),
                  record("OceanBase", "INT", {verified("KingbaseES", "INTEGER"), pending("openGauss")}),
                  record("KingbaseES", "MONEY", {pending("OceanBase"), pending("openGauss")}),
                  record("openGauss", "MONEY", {pending("OceanBase"), pending("KingbaseES")})},
  };
  // The evidence passes through the real loader as JSON text, so the tests get inventories in the
  // shape the engine itself builds.
  auto inventories = transfer::loadRuleCoverage(json(data), transfer::BuiltInRuleSets());
  EXPECT_TRUE(inventories) << inventories.error().message();
  // A load failure is recorded above and yields an empty map, so the error is not dereferenced
  // here; a caller that needs the sets fails on its own checks.
  return inventories ? *inventories : std::map<std::string, transfer::RuleCoverage>{};
}

// The engine with the fixture inventory in place of the absent compiled-in evidence.
ruleEngine fixtureEngine(std::map<std::string, transfer::RuleCoverage> inventory) {
  // Starts from the built-in engine and replaces only coverage and examples, so the rest, such as
  // trials, runs the product's own functions.
  ruleEngine engine = builtInRuleEngine();
  // The lambda owns the inventory, and both members below hold copies of it, so nothing refers to
  // this function's locals after it returns.
  auto lookup = [inventory = std::move(inventory)](
                    std::string_view id) -> platform::Result<std::optional<transfer::RuleCoverage>> {
    auto it = inventory.find(std::string(id));
    // An unknown ID is a success without a value, not an error. The server answers the first with
    // 404 and a failed lookup with 500.
    if (it == inventory.end()) return std::optional<transfer::RuleCoverage>{};
    return std::optional<transfer::RuleCoverage>(it->second);
  };
  engine.coverage = lookup;
  engine.examples = [lookup](const domain::RuleSet& rules) { return transfer::ruleExamplesFrom(rules, lookup); };
  return engine;
}

// Each test runs once per parameter value, false for local mode and true for accounts, with a new
// server and data directory each time.
class Rules : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }
  bool accounts() const { return GetParam(); }

  // An ASSERT here returns from start only, but a fatal failure during SetUp also makes the test
  // framework skip the test body.
  void start() {
    ASSERT_TRUE(tmp_.created());
    Options options;
    options.DataDir = tmp_.path() + "/data";
    options.Version = "1.0.5";
    options.Assets.add("index.html", "<html><head></head><body></body></html>");
    // Stands in for a full disk: while failWrites_ is set, each store write fails before a byte
    // reaches the sink. The flag is atomic because the test thread sets it and server threads read
    // it.
    options.StoreWriter = [this](platform::fs::Sink& sink, std::string_view data) -> platform::Status {
      if (failWrites_.load()) return platform::Fail("write: no space left on device");
      return sink.Write(data);
    };
    if (accounts()) {
      options.Kind = "server";
      AccountsConfig config;
      for (auto [name, role] : {std::pair{"alice", "admin"}, {"bob", "operator"}})
        config.Accounts.push_back({name, role, platform::crypto::SHA256Hex(std::string(name) + "-token")});
      options.Accounts = config;
    }
    auto server = New(std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    workbench_ = std::move(*server);
    // Port 0 lets the system choose a free port, so parallel runs do not collide.
    auto listener = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener);
    // The address has to be read now, because the listener is moved into the serving thread below.
    addr_ = (*listener)->Addr();
    http::ServerOptions opts;
    // The handler reaches workbench_ through this, so workbench_ must stay alive as long as the
    // HTTP server can still run a request.
    opts.handler = [this](http::ResponseWriter& w, http::Request& r) { workbench_->ServeHTTP(w, r); };
    http_ = std::make_unique<http::Server>(std::move(opts));
    // Serve blocks until stop() closes the server, so it needs its own thread. The lambda is
    // mutable because it moves the captured listener out.
    serving_ = std::thread([this, l = std::move(*listener)]() mutable { (void)http_->Serve(std::move(l)); });
    // Logins are real requests, so they come after the server is running. In local mode both
    // cookies stay empty and send() leaves out the Cookie header.
    if (accounts()) {
      alice_ = login("alice");
      bob_ = login("bob");
      ASSERT_FALSE(alice_.empty());
      ASSERT_FALSE(bob_.empty());
    }
  }
  // The order matters: Close makes Serve return, join waits for that, and the HTTP server goes
  // before the workbench its handler calls. http_ is null if start() failed before creating it,
  // and then there is no thread to join.
  void stop() {
    if (http_) {
      http_->Close();
      serving_.join();
    }
    http_.reset();
    workbench_.reset();
  }

  // Returns the name=value part of the session cookie, so "k=v; Path=/" gives "k=v". A refused
  // login gives an empty string, which start() asserts against.
  std::string login(const std::string& name) {
    std::string body = R"({"username":")" + name + R"(","token":")" + name + R"(-token"})";
    Response r = send("POST", "session", body, "");
    if (r.status != 200) return "";
    std::string set = r.headers["set-cookie"];
    return set.substr(0, set.find(';'));
  }

  // Opens a new connection for each request and only reads shared members, so several threads may
  // call it at once. Content-Length counts bytes, which matters for the Chinese text in some
  // bodies.
  Response send(const std::string& method, const std::string& path, const std::string& body,
                const std::string& cookie) {
    http::testing::RawClient c(addr_);
    std::string head = method + " /api/v1/" + path + " HTTP/1.1\r\nHost: " + addr_ + "\r\n";
    if (!cookie.empty()) head += "Cookie: " + cookie + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    (void)c.Send(head + body);
    // A failed read or a timeout becomes a default Response, so it surfaces in the caller's status
    // check instead of here.
    return c.Read(30s).value_or(Response{});
  }
  // As the first owner (alice, or the local user).
  Response call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return send(method, path, body, alice_);
  }

  // Reads the first owner's sets straight from the store, not through the API. The lock is needed
  // because server threads use the same state; the returned map is a copy and stays valid after
  // the lock is released.
  std::map<std::string, domain::RuleSet> stored() {
    repository& store = workbench_->workspaceStore();
    std::lock_guard lock(store.mu);
    return store.workspaceLocked(accounts() ? "account:alice" : "local").Rules;
  }
  // Covers the state of all owners as one string, so an equal text before and after a request
  // shows that nothing in it moved.
  std::string memory() {
    repository& store = workbench_->workspaceStore();
    std::lock_guard lock(store.mu);
    return json(store.state);
  }
  // Returns the raw file on disk, or an empty string if it cannot be opened, for instance before
  // the first save.
  std::string document() {
    std::ifstream in(tmp_.path() + "/data/workspace.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Declared first and so destroyed last: the directory outlives the workbench that keeps its data
  // there.
  platform::fs::testing::TempDir tmp_{"vorn-rules"};
  std::atomic<bool> failWrites_{false};
  std::unique_ptr<Server> workbench_;
  std::unique_ptr<http::Server> http_;
  std::thread serving_;
  std::string addr_, alice_, bob_;
};

// Names the instances Local and Accounts in test output, instead of the default 0 and 1.
INSTANTIATE_TEST_SUITE_P(Modes, Rules, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Accounts" : "Local"; });

TEST_P(Rules, SaveChecksAndStaleGuard) {
  const domain::RuleSet alpha = userSet("a", "Alpha");
  const domain::RuleSet beta = userSet("b", "Beta");
  ASSERT_EQ(call("POST", "rules", saveBody(alpha)).status, 200);
  ASSERT_EQ(call("POST", "rules", saveBody(beta)).status, 200);

  // Takes the set by value and returns the changed copy, so alpha and beta stay equal to what was
  // first saved.
  auto with = [](domain::RuleSet s, auto change) {
    change(s);
    return s;
  };
  // These two differ from the stored set only in a note and only in mapping order. Both must count
  // as another version, so the stale check covers every detail, not just ID and name.
  domain::RuleSet otherNote = with(alpha, [](auto& s) { s.Mappings[0].Note = "changed"; });
  domain::RuleSet swapped = with(alpha, [](auto& s) { std::swap(s.Mappings[0], s.Mappings[1]); });
  const std::string incomplete = "规则集配置不完整。";

  struct row {
    const char* name;
    std::string body;
    int status;
    std::string code;
    std::string message;  // checked when not empty
  };
  // The rows run in order on one store. The refused updates of "a" come before its accepted
  // re-save, which still sends alpha as the previous version and would itself be stale had one of
  // them been stored.
  const std::vector<row> rows = {
      {"create over an existing ID", saveBody(alpha), 409, "RULE_STALE", "规则集已更新或删除，请重新打开。"},
      {"previous for a new ID", saveBody(userSet("new", "New"), alpha), 409, "RULE_STALE", ""},
      {"previous with another note", saveBody(alpha, otherNote), 409, "RULE_STALE", ""},
      {"previous in another order", saveBody(alpha, swapped), 409, "RULE_STALE", ""},
      {"rename onto another set", saveBody(with(alpha, [](auto& s) { s.Name = "Beta"; }), alpha), 409,
       "RULE_EXISTS", "该方向已有同名规则集。"},
      {"same name, opposite direction", saveBody(userSet("c", "Beta", "KingbaseES", "OceanBase")), 200, "", ""},
      {"same name, other case", saveBody(userSet("d", "beta")), 200, "", ""},
      {"re-save under its own name", saveBody(with(alpha, [](auto& s) { s.Description = "d"; }), alpha), 200, "",
       ""},
      {"column on mapping 2", saveBody(with(userSet("e", "E"), [](auto& s) { s.Mappings[1].Column = "c"; })), 400,
       "INVALID_RULE", "第 2 条映射限定了表或字段。请删除该映射，或按源类型和适用条件重新配置。"},
      {"table on mapping 1", saveBody(with(userSet("e", "E"), [](auto& s) { s.Mappings[0].Table = "t"; })), 400,
       "INVALID_RULE", "第 1 条映射限定了表或字段。请删除该映射，或按源类型和适用条件重新配置。"},
      {"built-in ID", saveBody(userSet("built-in-x", "X")), 400, "INVALID_RULE", incomplete},
      {"empty ID", saveBody(userSet("", "X")), 400, "INVALID_RULE", incomplete},
      {"built-in flag", saveBody(with(userSet("f", "F"), [](auto& s) { s.BuiltIn = true; })), 400, "INVALID_RULE",
       incomplete},
      {"blank name", saveBody(userSet("f", " \t ")), 400, "INVALID_RULE", incomplete},
      {"equal engines", saveBody(userSet("f", "F", "openGauss", "openGauss")), 400, "INVALID_RULE", incomplete},
      {"MySQL engine", saveBody(userSet("f", "F", "MySQL", "openGauss")), 400, "INVALID_RULE", incomplete},
      {"no mappings", saveBody(with(userSet("f", "F"), [](auto& s) { s.Mappings.clear(); })), 400, "INVALID_RULE",
       incomplete},
      // The completeness checks come before the mapping check.
      {"no name and a column", saveBody(with(userSet("f", ""), [](auto& s) { s.Mappings[0].Column = "c"; })), 400,
       "INVALID_RULE", incomplete},
      {"not JSON", "{", 400, "INVALID_REQUEST", ""},
  };
  for (const row& r : rows) {
    Response got = call("POST", "rules", r.body);
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
    if (r.status == 200) {
      EXPECT_EQ(got.body, "{\"saved\":true}\n") << r.name;
    } else {
      EXPECT_EQ(codeOf(got), r.code) << r.name;
      if (!r.message.empty()) {
        EXPECT_EQ(messageOf(got), r.message) << r.name;
      }
    }
  }
  // The map is sorted by ID, so the list can be compared directly. The refused IDs "new", "e" and
  // "f" must be absent, while "c" and "d" came from accepted rows.
  auto sets = stored();
  std::vector<std::string> ids;
  for (const auto& [id, set] : sets) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(sets["a"].Description, "d");

  // Common type policies are dropped; the name is stored as sent, blanks and all.
  domain::RuleSet padded = userSet("g", "  Padded  ");
  padded.CommonTypePolicies = {{.SourceType = "INT", .TargetTypes = {"INTEGER"}, .Note = "n"}};
  ASSERT_EQ(call("POST", "rules", saveBody(padded)).status, 200);
  domain::RuleSet want = padded;
  want.CommonTypePolicies.clear();
  EXPECT_EQ(stored()["g"], want);
  // The file is searched as well, because the policies must be gone from what is written and not
  // just from memory.
  EXPECT_EQ(document().find("commonTypePolicies"), std::string::npos);

  // The client holds the submitted set as the new version: its next update passes, the old fails.
  domain::RuleSet next = with(want, [](auto& s) { s.Mappings.pop_back(); });
  // padded still carries the policies that saving dropped, so as the previous version it does not
  // equal the stored set.
  EXPECT_EQ(call("POST", "rules", saveBody(next, padded)).status, 409);
  EXPECT_EQ(call("POST", "rules", saveBody(next, want)).status, 200);
  EXPECT_EQ(stored()["g"], next);

  // Delete, then an update of the deleted set is stale.
  EXPECT_EQ(call("DELETE", "rules/g").body, "{\"saved\":true}\n");
  EXPECT_EQ(stored().count("g"), 0u);
  // The previous version sent here is exactly the last one stored, so only the deletion can make
  // it stale.
  Response gone = call("POST", "rules", saveBody(next, next));
  EXPECT_EQ(codeOf(gone), "RULE_STALE");
  Response again = call("DELETE", "rules/g");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(codeOf(again), "RULE_MISSING");
  EXPECT_EQ(messageOf(again), "规则集已删除或不可用。");
}

TEST_P(Rules, ConcurrentUpdatesOfOneVersionLetExactlyOneWin) {
  const domain::RuleSet base = userSet("a", "Alpha");
  ASSERT_EQ(call("POST", "rules", saveBody(base)).status, 200);
  // Whether the two requests really overlap depends on scheduling; several rounds make it
  // likelier.
  for (int round = 0; round < 5; ++round) {
    // Read again in each round, because the winner of the last one is now the current version and
    // either thread may have won.
    domain::RuleSet current = stored()["a"];
    domain::RuleSet one = current, two = current;
    one.Description = "one " + std::to_string(round);
    two.Description = "two " + std::to_string(round);
    // Each thread writes its own response, and both are read only after the joins, so they need no
    // lock.
    Response a, b;
    std::thread first([&] { a = call("POST", "rules", saveBody(one, current)); });
    std::thread second([&] { b = call("POST", "rules", saveBody(two, current)); });
    first.join();
    second.join();
    // One 200 and one 409 in either order give 609. Two wins would give 400 and two refusals 818,
    // so the sum alone tells the outcomes apart.
    ASSERT_EQ(a.status + b.status, 200 + 409) << a.body << b.body;
    EXPECT_EQ(codeOf(a.status == 409 ? a : b), "RULE_STALE");
    // The stored set must be the winner's as a whole; the loser's description must not have
    // slipped in.
    EXPECT_EQ(stored()["a"], a.status == 200 ? one : two);
  }
}

TEST_P(Rules, FailedSavesLeaveEverythingAsItWas) {
  const domain::RuleSet alpha = userSet("a", "Alpha");
  ASSERT_EQ(call("POST", "rules", saveBody(alpha)).status, 200);
  domain::RuleSet changed = alpha;
  changed.Name = "Renamed";
  struct row {
    const char* name;
    std::string method, path, body;
  };
  // Every row would succeed on a working disk, so a refusal can only come from the failed write.
  const std::vector<row> rows = {
      {"create", "POST", "rules", saveBody(userSet("b", "Beta"))},
      {"update", "POST", "rules", saveBody(changed, alpha)},
      {"delete", "DELETE", "rules/a", ""},
  };
  for (const row& r : rows) {
    // Taken anew for each row, just before the failing request, so a difference points to that
    // row.
    const std::string doc = document(), mem = memory();
    failWrites_ = true;
    Response got = call(r.method, r.path, r.body);
    // Writes work again at once, so the flag cannot leak into later requests.
    failWrites_ = false;
    EXPECT_EQ(got.status, 500) << r.name;
    EXPECT_EQ(codeOf(got), "STORE_FAILED") << r.name;
    EXPECT_EQ(messageOf(got), "保存工作区失败。") << r.name;
    EXPECT_EQ(document(), doc) << r.name;
    // A change made in memory before the write has to be undone when the write fails; otherwise
    // clients would see a set that is lost on restart.
    EXPECT_EQ(memory(), mem) << r.name;
  }
  // The first save of an owner without a workspace yet leaves none behind either.
  if (accounts()) {
    // Bob has saved nothing so far. An empty workspace created for him and left behind would show
    // up in the compared state.
    const std::string doc = document(), mem = memory();
    failWrites_ = true;
    EXPECT_EQ(send("POST", "rules", saveBody(alpha), bob_).status, 500);
    failWrites_ = false;
    EXPECT_EQ(document(), doc);
    EXPECT_EQ(memory(), mem);
  }
  EXPECT_EQ(stored()["a"], alpha);
}

TEST_P(Rules, AnotherOwnersSetsAreInvisible) {
  if (!accounts()) GTEST_SKIP() << "one owner only";
  const domain::RuleSet alpha = userSet("a", "Alpha");
  ASSERT_EQ(call("POST", "rules", saveBody(alpha)).status, 200);
  // Needed for alice's examples below, which answer 500 as long as no coverage evidence is
  // present.
  workbench_->setRuleEngine(fixtureEngine(fixtureInventory()));

  // Carries no copy of the rule set, so there is nothing to compare; the RULE_CHANGED that bob
  // gets comes from not finding the set.
  const std::string trial = R"({"ruleId":"a","builtIn":false,"sourceType":"TINYINT"})";
  EXPECT_EQ(codeOf(send("DELETE", "rules/a", "", bob_)), "RULE_MISSING");
  EXPECT_EQ(codeOf(send("GET", "rules/a/examples", "", bob_)), "RULE_MISSING");
  EXPECT_EQ(codeOf(send("POST", "rules/trial", trial, bob_)), "RULE_CHANGED");
  // The same ID and name are bob's own to use; each owner keeps its own set.
  domain::RuleSet bobs = alpha;
  // The description makes the two sets differ, so a save that landed in alice's workspace would be
  // caught by the comparison with alpha.
  bobs.Description = "bob's";
  EXPECT_EQ(send("POST", "rules", saveBody(bobs), bob_).status, 200);
  EXPECT_EQ(call("GET", "rules/a/examples").status, 200);
  EXPECT_EQ(call("POST", "rules/trial", trial).status, 200);
  EXPECT_EQ(stored()["a"], alpha);
  EXPECT_EQ(send("DELETE", "rules/a", "", bob_).status, 200);
  // Checked again after bob's delete, which must remove his "a" and leave hers.
  EXPECT_EQ(stored()["a"], alpha);
}

TEST_P(Rules, ToolsWithoutCoverageEvidence) {
  // The product carries no coverage evidence: coverage and examples answer their errors.
  ASSERT_EQ(call("POST", "rules", saveBody(userSet("a", "Alpha"))).status, 200);
  struct row {
    std::string path;
    std::string code;
  };
  // For coverage even an unknown ID gets the evidence error, so the evidence is needed before the
  // ID matters. Examples look up the set first, so the unknown built-in ID is reported as missing.
  const std::vector<row> rows = {
      {"rules/built-in-OceanBase-KingbaseES/coverage", "RULE_COVERAGE_UNAVAILABLE"},
      {"rules/a/coverage", "RULE_COVERAGE_UNAVAILABLE"},
      {"rules/nothing/coverage", "RULE_COVERAGE_UNAVAILABLE"},
      {"rules/built-in-OceanBase-KingbaseES/examples", "RULE_EXAMPLES_UNAVAILABLE"},
      {"rules/a/examples", "RULE_EXAMPLES_UNAVAILABLE"},
      {"rules/built-in-nothing/examples", "RULE_MISSING"},
  };
  for (const row& r : rows) {
    Response got = call("GET", r.path);
    EXPECT_EQ(got.status, r.code == "RULE_MISSING" ? 404 : 500) << r.path;
    EXPECT_EQ(codeOf(got), r.code) << r.path;
  }
  EXPECT_EQ(messageOf(call("GET", "rules/a/coverage")), "无法读取内置类型清册。");
  EXPECT_EQ(messageOf(call("GET", "rules/a/examples")), "无法读取转换示例。");
}

TEST_P(Rules, ToolsAnswerTheEngine) {
  auto inventory = fixtureInventory();
  // One inventory for each ordered pair of the three engines, 3 × 2.
  ASSERT_EQ(inventory.size(), 6u);
  workbench_->setRuleEngine(fixtureEngine(inventory));
  const domain::RuleSet alpha = userSet("a", "Alpha");
  ASSERT_EQ(call("POST", "rules", saveBody(alpha)).status, 200);
  const std::string oceanKingbase = transfer::builtInRuleID("OceanBase", "KingbaseES");
  domain::RuleSet builtIn;
  for (auto& set : transfer::BuiltInRuleSets())
    if (set.ID == oceanKingbase) builtIn = set;
  // If no built-in set had this ID, builtIn would still be default-made and the comparisons below
  // would mean nothing.
  ASSERT_EQ(builtIn.ID, oceanKingbase);

  // Coverage and examples: the engine's values unchanged.
  Response coverage = call("GET", "rules/" + oceanKingbase + "/coverage");
  EXPECT_EQ(coverage.status, 200);
  EXPECT_EQ(coverage.body, replyOf(inventory.at(oceanKingbase)));
  // Unlike the lookup in fixtureEngine, at() throws for an ID outside the six sets, so such a
  // request fails the test instead of passing as no coverage.
  auto lookup = [&](std::string_view id) -> platform::Result<std::optional<transfer::RuleCoverage>> {
    return std::optional<transfer::RuleCoverage>(inventory.at(std::string(id)));
  };
  // A built-in and a user set take the same path, and both must match the examples worked out
  // directly from the engine.
  for (const domain::RuleSet& set : {builtIn, alpha}) {
    Response examples = call("GET", "rules/" + set.ID + "/examples");
    EXPECT_EQ(examples.status, 200) << set.ID;
    auto groups = transfer::ruleExamplesFrom(set, lookup);
    ASSERT_TRUE(groups);
    ASSERT_FALSE(groups->empty());
    // replyOf ends in a newline, which is cut off before the list is wrapped: "[...]\n" becomes
    // {"groups":[...]} with one newline at the end.
    EXPECT_EQ(examples.body, "{\"groups\":" + replyOf(*groups).substr(0, replyOf(*groups).size() - 1) + "}\n")
        << set.ID;
  }
  // The set "a" exists, but inventories belong to built-in sets only, so this is a missing
  // inventory and not a missing rule.
  Response userCoverage = call("GET", "rules/a/coverage");
  EXPECT_EQ(userCoverage.status, 404);
  EXPECT_EQ(codeOf(userCoverage), "RULE_COVERAGE_MISSING");
  EXPECT_EQ(messageOf(userCoverage), "找不到该内置规则的类型清册。");
  // Built-in sets cannot be deleted; the server answers as if the ID were unknown.
  Response deleteBuiltIn = call("DELETE", "rules/" + oceanKingbase);
  EXPECT_EQ(deleteBuiltIn.status, 404);
  EXPECT_EQ(codeOf(deleteBuiltIn), "RULE_MISSING");

  // Trials.
  auto trial = [](std::string id, bool builtInFlag, std::string type, std::optional<domain::RuleSet> rule) {
    return json(ruleTrialRequest{std::move(id), builtInFlag, std::move(type), std::move(rule)});
  };
  domain::RuleSet edited = alpha;
  edited.Mappings[0].TargetType = "INTEGER";
  // The limit is 256 bytes, counted after trimming: the first row sends 259 bytes with its blanks
  // and newline and passes, while 257 without blanks fails.
  const std::string t256(256, 'T'), t257(257, 'T');
  struct row {
    const char* name;
    std::string body;
    int status;
    std::string code;
  };
  // The type is trimmed but the rule ID is not, so " a" misses the set "a". The built-in flag must
  // also agree with the ID, or the lookup fails.
  const std::vector<row> rows = {
      {"256 bytes after trimming", trial("a", false, "  " + t256 + "\n", alpha), 200, ""},
      {"257 bytes", trial("a", false, t257, alpha), 400, "INVALID_RULE_TRIAL"},
      {"blank type", trial("a", false, " \t", alpha), 400, "INVALID_RULE_TRIAL"},
      {"blank rule ID", trial("  ", false, "INT", std::nullopt), 400, "INVALID_RULE_TRIAL"},
      {"untrimmed rule ID is looked up as sent", trial(" a", false, "INT", std::nullopt), 409, "RULE_CHANGED"},
      {"no rule sent: no change check", trial("a", false, "INT", std::nullopt), 200, ""},
      {"rule differs", trial("a", false, "INT", edited), 409, "RULE_CHANGED"},
      {"unknown built-in", trial("built-in-OceanBase-MySQL", true, "INT", std::nullopt), 409, "RULE_CHANGED"},
      {"built-in ID without the flag", trial(oceanKingbase, false, "INT", std::nullopt), 409, "RULE_CHANGED"},
  };
  for (const row& r : rows) {
    Response got = call("POST", "rules/trial", r.body);
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
    if (r.status != 200) {
      EXPECT_EQ(codeOf(got), r.code) << r.name;
    }
  }
  EXPECT_EQ(messageOf(call("POST", "rules/trial", trial("a", false, "INT", edited))),
            "规则集已变化或不可用，请重新打开后试算。");

  // The trial runs on the stored set: a user mapping decides, and a built-in set gives the engine's result.
  Response tiny = call("POST", "rules/trial", trial("a", false, " TINYINT ", alpha));
  // The request has blanks around the type, while the expected value is worked out from the bare
  // "TINYINT", so this also shows the trimming.
  EXPECT_EQ(tiny.body, replyOf(transfer::TrialRuleType("TINYINT", alpha)));
  Response zerofill = call("POST", "rules/trial", trial(oceanKingbase, true, "int(11) zerofill", builtIn));
  EXPECT_EQ(zerofill.status, 200);
  EXPECT_EQ(zerofill.body, replyOf(transfer::TrialRuleType("int(11) zerofill", builtIn)));
  // The declaration comes back as the client wrote it, with its lower case, length and attribute.
  EXPECT_NE(zerofill.body.find("\"sourceType\":\"int(11) zerofill\""), std::string::npos) << zerofill.body;
}

TEST_P(Rules, LearningBaseline) {
  // Repeats one pair as often as asked, which is enough for the count and blank checks; modes and
  // versions keep their defaults.
  auto body = [](std::string source, std::string target, std::size_t pairs, std::string type = "INT") {
    transfer::LearningBaselineInput in{.SourceEngine = std::move(source), .TargetEngine = std::move(target)};
    in.Pairs.assign(pairs, {type, "INTEGER"});
    return json(in);
  };
  const std::string tooMany = "请选择两个不同数据库类型，或减少本批需比较的类型数量。";
  struct row {
    const char* name;
    std::string body;
    int status;
    std::string message;
  };
  // 2,049 is one more than the batch of 2,048 accepted below. Too many pairs, equal engines and an
  // unknown engine share one message; a blank type has its own.
  const std::vector<row> rows = {
      {"2,049 pairs", body("OceanBase", "KingbaseES", 2049), 400, tooMany},
      {"same engines", body("openGauss", "openGauss", 1), 400, tooMany},
      {"unknown engine", body("MySQL", "openGauss", 1), 400, tooMany},
      {"blank type", body("OceanBase", "KingbaseES", 3, " "), 400, "来源和目标类型声明不能为空。"},
      {"zero pairs", body("OceanBase", "KingbaseES", 0), 200, ""},
  };
  for (const row& r : rows) {
    Response got = call("POST", "rules/learning-baseline", r.body);
    EXPECT_EQ(got.status, r.status) << r.name;
    if (r.status != 200) {
      EXPECT_EQ(codeOf(got), "INVALID_LEARNING_BASELINE") << r.name;
      EXPECT_EQ(messageOf(got), r.message) << r.name;
    }
  }
  // No pairs is a valid request, and its answer is an empty list rather than null.
  EXPECT_EQ(call("POST", "rules/learning-baseline", body("OceanBase", "KingbaseES", 0)).body,
            "{\"assessments\":[]}\n");

  // 2,048 pairs go to the engine unchanged and come back one per pair, in order.
  transfer::LearningBaselineInput in{.SourceEngine = "OceanBase", .TargetEngine = "openGauss",
                                     .SourceMode = "MySQL 兼容"};
  // Even indexes give " varchar(1)", " varchar(3)" and so on up to 2047, odd ones "INT". The
  // differing lengths would reveal a changed order, and the leading blank is sent along on
  // purpose.
  for (int i = 0; i < 2048; ++i)
    in.Pairs.push_back({i % 2 ? "INT" : " varchar(" + std::to_string(i + 1) + ")", "TEXT"});
  Response got = call("POST", "rules/learning-baseline", json(in));
  EXPECT_EQ(got.status, 200);
  auto want = transfer::AssessLearningBaseline(in.SourceEngine, in.TargetEngine, in.SourceMode, in.TargetMode,
                                               in.SourceVersion, in.TargetVersion, in.Pairs);
  // Guards the expected value itself, so that a short or empty list from the engine cannot pass by
  // matching an equally short reply.
  ASSERT_EQ(want.size(), 2048u);
  EXPECT_EQ(got.body, "{\"assessments\":" + replyOf(want).substr(0, replyOf(want).size() - 1) + "}\n");
}

TEST_P(Rules, OtherPathsAreNotFound) {
  // Known paths with the wrong method count as unknown too and get 404, not 405, as do paths with
  // too few or too many parts.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "rules"},
           {"GET", "rules/trial"},
           {"PUT", "rules/x"},
           {"GET", "rules/x/other"},
           {"GET", "rules/x"},
           {"POST", "rules/x"},
           {"DELETE", "rules"},
           {"GET", "rules/x/coverage/more"},
           {"GET", "rules/learning-baseline"},
       }) {
    Response got = call(method, path);
    EXPECT_EQ(got.status, 404) << method << " " << path;
    EXPECT_EQ(codeOf(got), "NOT_FOUND") << method << " " << path;
    EXPECT_EQ(messageOf(got), "找不到此规则接口。") << method << " " << path;
  }
}

}  // namespace
}  // namespace vorn::workbench
