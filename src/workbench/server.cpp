/*
 * Takes the HTTP requests and decides who may have what. A path outside the API prefix gets the
 * start page or an asset; an API request passes the checks on origin, encryption and login in
 * ServeHTTP, and route then finds its handler in a table. Handlers receive the identity settled
 * there and pass its owner on to the functions that work on the store. New builds what requests
 * need, or returns an error before a server exists.
 */
#include "workbench/server.h"

#include <array>
#include <cstdint>

#include "domain/records.h"
#include "platform/http/listener.h"
#include "platform/http/serve_content.h"
#include "platform/net/conn.h"
#include "platform/net/ip.h"
#include "platform/text/unicode.h"
#include "transfer/builtin_rule_sets.h"
#include "workbench/connections.h"
#include "workbench/reply.h"
#include "workbench/rule_lookup.h"

namespace vorn::workbench {
namespace {

struct healthReply {
  std::string Status;
  std::string Version;
};

struct workspaceReply {
  std::vector<domain::Connection> Connections;
  std::vector<domain::RuleSet> RuleSets;
  std::vector<domain::SyncRecord> History;
  workbench::identity Identity;
};

}  // namespace
}  // namespace vorn::workbench

template <>
struct vorn::platform::json::Record<vorn::workbench::healthReply> {
  using T = vorn::workbench::healthReply;
  static constexpr std::string_view name = "healthReply";
  static constexpr auto fields = std::make_tuple(Field("status", &T::Status), Field("version", &T::Version));
};

template <>
struct vorn::platform::json::Record<vorn::workbench::workspaceReply> {
  using T = vorn::workbench::workspaceReply;
  static constexpr std::string_view name = "workspaceReply";
  static constexpr auto fields =
      std::make_tuple(Field("connections", &T::Connections), Field("ruleSets", &T::RuleSets),
                      Field("history", &T::History), Field("identity", &T::Identity));
};

namespace vorn::workbench {
namespace {

namespace http = platform::http;
namespace text = platform::text;

constexpr std::string_view apiPrefix = "/api/v1/";
constexpr std::string_view builtInPrefix = "built-in-";

void notFound(http::ResponseWriter& w) { problem(w, 404, "NOT_FOUND", "找不到此接口。"); }

bool loopbackIP(std::string_view host) {
  auto ip = platform::net::ParseIP(host);
  return ip && platform::net::IsLoopback(*ip);
}

// The host (with port) of an "http" or "https" origin URL, nullopt for anything else.
std::optional<std::string_view> originHost(std::string_view origin) {
  // An authority of "me@box:8443" gives "box:8443". Path, query and fragment are cut off first, so
  // an "@" inside them is not mistaken for the end of the user part. The result is a view into the
  // argument and must not outlive it.
  std::size_t colon = origin.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = text::ASCIILower(origin.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = origin.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

// Serves content held in memory without copying it.
class viewContent : public http::ContentSource {
 public:
  // Holds a view, so the data must stay alive until serving ends.
  explicit viewContent(std::string_view data) : data_(data) {}
  platform::Result<std::uint64_t> Size() override { return data_.size(); }
  platform::Result<std::size_t> ReadAt(std::span<char> into, std::uint64_t offset) override {
    // Reading at or past the end gives 0 bytes rather than an error, and near it a short count:
    // from 10 bytes, a read of 4 at offset 8 returns 2. The test also keeps the subtraction below
    // from wrapping round.
    if (offset >= data_.size()) return 0;
    std::size_t n = std::min<std::size_t>(into.size(), data_.size() - static_cast<std::size_t>(offset));
    std::copy_n(data_.data() + offset, n, into.data());
    return n;
  }

 private:
  std::string_view data_;
};

// The asset name of a request path: rooted, "." and empty parts dropped, ".." taking the part
// before it (never above the root); a trailing "/" kept, so folders are never files.
std::string assetName(std::string_view path) {
  // "/a/./b/../c.js" gives "a/c.js", "/a/" gives "a/" and "/x/../" gives "/". Names other than the
  // root carry no leading slash, which matches the way New opens "index.html".
  std::vector<std::string_view> parts;
  bool folder = path.ends_with('/');
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string name;
  for (std::string_view part : parts) {
    if (!name.empty()) name.push_back('/');
    name.append(part);
  }
  if (folder || name.empty()) name.push_back('/');
  return name;
}

// Empty parts are kept: "rules/" gives "rules" and "". Even an empty path gives one part, which
// lets route take the front without a test.
std::vector<std::string> splitPath(std::string_view rest) {
  std::vector<std::string> parts;
  for (;;) {
    std::size_t slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

// A value that does not split is taken as a host without a port and only loses its outer brackets,
// so a bracketed IPv6 address comes out bare.
std::string hostOnly(std::string_view hostport) {
  if (auto split = platform::net::SplitHostPort(hostport)) return split->first;
  std::size_t begin = hostport.find_first_not_of("[]");
  if (begin == std::string_view::npos) return {};
  std::size_t end = hostport.find_last_not_of("[]");
  return std::string(hostport.substr(begin, end - begin + 1));
}

// True for the name localhost in any letter case and for a loopback address. Other names give
// false even when they point at this machine, which allowedOrigin relies on.
bool loopback(std::string_view hostport) {
  std::string host = hostOnly(hostport);
  return text::ASCIILower(host) == "localhost" || loopbackIP(host);
}

std::string prepareIndex(std::string_view page, bool accountLogin) {
  std::string flags = "<script>window.__VORN_BACKEND__=true</script>";
  if (accountLogin) flags += "<script>window.__VORN_ACCOUNT_LOGIN__=true</script>";
  std::string out(page);
  // The flags go in front of the first closing head tag. A page without that tag is served
  // unflagged.
  if (std::size_t at = out.find("</head>"); at != std::string::npos) out.insert(at, flags);
  return out;
}

// The checks that can fail come first, so a server is created only once configuration, store and
// start page are at hand.
platform::Result<std::unique_ptr<Server>> New(Options options) {
  if (!options.AccessToken.empty() && options.Accounts)
    return platform::Fail("共享口令和独立账号配置只能使用一种。");
  auto accounts = configuredAccounts(options.Accounts);
  if (!accounts) return platform::Fail(accounts.error());
  auto store = openRepository(options.DataDir, repository::options{options.StoreWriter});
  if (!store) return platform::Fail(store.error());
  auto page = options.Assets.open("index.html");
  if (!page) return platform::Fail("open index.html: file does not exist");

  std::unique_ptr<Server> s(new Server());
  s->index_ = prepareIndex(*page, !accounts->empty());
  s->accounts_ = std::move(*accounts);
  s->store_ = std::move(*store);
  s->options_ = std::move(options);
  auto [closed, close] = platform::Context::WithCancel(platform::Context::Background());
  s->closed_ = std::move(closed);
  s->close_ = std::move(close);
  auto [tasks, endTasks] = platform::Context::WithCancel(platform::Context::Background());
  s->tasks_ = std::move(tasks);
  s->endTasks_ = std::move(endTasks);
  return s;
}

Server::~Server() { endTasks(); }

// The order of the steps matters: the origin check covers all API calls, health answers without
// account or login, credentials are looked at only after the TLS rule, and the session endpoints
// come before the login test because a caller without a session needs them.
void Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  std::string_view path = r.Path;
  if (!path.starts_with(apiPrefix)) {
    // By its cleaned name, so that every way of writing the page's path ("//index.html",
    // "/x/../") gets the page with its flags, never the bare file.
    std::string name = assetName(path);
    if (name == "/" || name == "index.html") return serveIndex(w);
    return serveAsset(w, r);
  }

  w.Header().Set("Cache-Control", "no-store");
  if (!allowedOrigin(r)) return problem(w, 403, "FORBIDDEN_ORIGIN", "此请求的访问来源未获授权。");
  std::string_view rest = path.substr(apiPrefix.size());
  if (rest == "health" && r.Method == "GET") return respond(w, 200, healthReply{"ready", options_.Version});

  // Accounts travel over TLS, except on this machine itself.
  if (!accounts_.empty() && !secureRequest(r) && !(loopback(r.Host) && loopback(r.RemoteAddr)))
    return problem(w, 403, "TLS_REQUIRED", "请使用 HTTPS 地址访问服务器。");

  if (rest == "session") {
    if (r.Method == "POST") return login(w, r);
    if (r.Method == "DELETE") return logout(w, r);
  }

  workbench::identity who = requestIdentity(r);
  if (who.owner.empty()) return problem(w, 401, "LOGIN_REQUIRED", "请输入部署时设置的访问口令。");
  route(w, r, who, rest);
}

void Server::route(http::ResponseWriter& w, http::Request& r, const workbench::identity& who, std::string_view rest) {
  std::vector<std::string> parts = splitPath(rest);
  // For "rules/7/examples" first is "rules" and parts become "7" and "examples". The string is
  // moved out before the erase, which removes its element.
  const std::string first = std::move(parts.front());
  parts.erase(parts.begin());

  // The one role rule of the front door: apart from reading the update status, the update
  // endpoints are the administrator's.
  if (first == "updates" && !who.isAdmin() && !(parts.empty() && r.Method == "GET"))
    return problem(w, 403, "FORBIDDEN_UPDATE", "软件更新由服务器管理员处理。");

  struct row {
    std::string_view first;
    int parts;                // the part count including the first; 0 for any
    std::string_view method;  // empty for any
    handler serve;            // nullptr while the endpoint is not built
  };
  static const row table[] = {
      {"rules", 0, {}, &Server::rules},       // rule sets and rule tools
      {"tasks", 0, {}, &Server::serveTasks},  // the task runner
      {"task-events", 1, "GET", &Server::events},
      {"uploads", 1, "POST", &Server::upload},
      {"artifacts", 2, "GET", &Server::serveArtifact},
      {"workspace", 1, "GET", &Server::workspace},
      {"connection-tests", 0, {}, &Server::connectionTests},
      {"connections", 0, {}, &Server::connections},
      {"updates", 0, {}, &Server::serveUpdates},
  };
  for (const row& entry : table) {
    if (entry.first != first) continue;
    // The table counts the first part and parts no longer holds it, hence the plus one:
    // "artifacts" with 2 means that one part is left.
    if (entry.parts != 0 && static_cast<std::size_t>(entry.parts) != parts.size() + 1) continue;
    // A wrong method moves on like a wrong count, so it ends as 404, not 405.
    if (!entry.method.empty() && entry.method != r.Method) continue;
    if (!entry.serve) break;
    return (this->*entry.serve)(w, r, who, parts);
  }
  notFound(w);
}

// An Origin header, if sent, has to name the same host and port as the Host header; they are
// compared as text, so "box:80" does not match "box". A request without that header goes on to the
// other tests. When needsSession is false, both the Host and the peer must be this machine, so a
// foreign name that resolves to it still fails on Host.
bool Server::allowedOrigin(const http::Request& r) const {
  if (r.Header.Has("Origin")) {
    std::string origin = r.Header.Get("Origin");
    auto host = originHost(origin);
    if (!host || !text::EqualFold(*host, r.Host)) return false;
  }
  if (r.Header.Get("Sec-Fetch-Site") == "cross-site") return false;
  if (needsSession()) return true;
  return loopback(r.Host) && loopback(r.RemoteAddr);
}

// The page was prepared at start; no-store keeps a browser from reusing one whose login flag dates
// from another configuration.
void Server::serveIndex(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(index_);
}

void Server::serveAsset(http::ResponseWriter& w, http::Request& r) {
  std::string name = assetName(r.Path);
  auto data = name.ends_with('/') ? std::nullopt : options_.Assets.open(name);
  if (!data) return http::WriteError(w, "404 page not found", 404);
  viewContent content(*data);
  http::ServeContent(w, r, name, http::SysTime{}, content);
}

// The built-in rule sets of the transfer engine's catalogs, which the workspace lists ahead of
// the user's own.
std::vector<domain::RuleSet> builtInRuleSets() { return transfer::BuiltInRuleSets(); }

void Server::workspace(http::ResponseWriter& w, http::Request&, const workbench::identity& who,
                       const std::vector<std::string>&) {
  workspaceReply reply;
  {
    // The lock covers just the copying. The reply is completed and sent after it is released, so a
    // slow client does not hold up the store.
    std::lock_guard lock(store_->mu);
    auto& ws = store_->workspaceLocked(who.owner);
    reply.Connections.reserve(ws.Connections.size());
    for (const auto& [id, connection] : ws.Connections) reply.Connections.push_back(connection);
    // Stored sets with the built-in prefix are left out, as the catalog's own are put in front
    // below.
    for (const auto& [id, set] : ws.Rules)
      if (!set.ID.starts_with(builtInPrefix)) reply.RuleSets.push_back(set);
    reply.History = ws.History;
  }
  std::vector<domain::RuleSet> sets = builtInRuleSets();
  sets.insert(sets.end(), std::make_move_iterator(reply.RuleSets.begin()),
              std::make_move_iterator(reply.RuleSets.end()));
  reply.RuleSets = std::move(sets);
  reply.Identity = who;
  respond(w, 200, reply);
}

void Server::MaintainTemporaryFiles(const platform::Context& ctx) {
  while (!ctx.done()) {
    // Prunes once at the start and then after each interval. The wait returns true when the
    // context ends, which stops the loop without sitting out the rest.
    pruneTemporaryFiles(ctx, *store_, retention_.clock());
    if (ctx.waitFor(retention_.interval)) return;
  }
}

void Server::upload(http::ResponseWriter& w, http::Request& r, const workbench::identity& who,
                    const std::vector<std::string>&) {
  serveUpload(w, r, *store_, who.owner, transferTimes_);
}

void Server::serveArtifact(http::ResponseWriter& w, http::Request& r, const workbench::identity& who,
                           const std::vector<std::string>& parts) {
  // The route table asks for exactly two parts, so front() has an element.
  serveArtifactFile(w, r, *store_, who.owner, parts.front(), transferTimes_);
}

void Server::connectionTests(http::ResponseWriter& w, http::Request& r, const workbench::identity& who,
                             const std::vector<std::string>& parts) {
  // Both connection endpoints share serveConnections, which learns from this name which one was
  // called.
  serveConnections(w, r, *store_, who.owner, "connection-tests", parts);
}

void Server::connections(http::ResponseWriter& w, http::Request& r, const workbench::identity& who,
                         const std::vector<std::string>& parts) {
  serveConnections(w, r, *store_, who.owner, "connections", parts);
}

}  // namespace vorn::workbench
