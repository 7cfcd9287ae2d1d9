/*
 * Serves the HTTP routes that test, browse, save and delete an owner's database connections, and
 * turns database errors into messages for the user. serveConnections picks the handler and, except
 * for tests and saves, first looks the connection up for the owner. Testing and browsing open an
 * adapter for the one request, under a time limit, and close it before a reply is written from its
 * results. Saving and deleting hold store.mu, change the workspace in memory, write it out, and
 * put the old state back if the write fails. Passwords are kept in store.credentials, apart from
 * the connection records.
 */
#include "workbench/connections.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "database/connection.h"
#include "database/rows.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "workbench/reply.h"

namespace vorn::workbench {
namespace {

// Databases has at least one entry in a reply: when the server lists none, or the listing fails,
// it holds the connected database.
struct testReply {
  std::string Version;
  std::string Mode;
  std::string Database;
  std::string Schema;
  std::vector<std::string> Databases;
};

// More tells whether rows follow this page. Offset is the one really used, which differs from the
// request when that was not a valid number.
struct rowsReply {
  std::vector<domain::Row> Rows;
  bool More = false;
  std::int64_t Offset = 0;
};

}  // namespace
}  // namespace vorn::workbench

// Stands outside the namespace because a specialization must be declared in a namespace that
// encloses the template, and ahead of the handlers because it must be seen before respond first
// needs it.
template <>
struct vorn::platform::json::Record<vorn::workbench::testReply> {
  using T = vorn::workbench::testReply;
  static constexpr std::string_view name = "testReply";
  static constexpr auto fields =
      std::make_tuple(Field("version", &T::Version), Field("mode", &T::Mode), Field("database", &T::Database),
                      Field("schema", &T::Schema), Field("databases", &T::Databases));
};

template <>
struct vorn::platform::json::Record<vorn::workbench::rowsReply> {
  using T = vorn::workbench::rowsReply;
  static constexpr std::string_view name = "rowsReply";
  static constexpr auto fields =
      std::make_tuple(Field("rows", &T::Rows), Field("more", &T::More), Field("offset", &T::Offset));
};

namespace vorn::workbench {

using platform::Context;
using platform::Error;
using platform::ErrorKind;
using platform::Result;
namespace http = platform::http;
namespace text = platform::text;

namespace {

constexpr std::string_view msgNoRoute = "找不到此连接接口。";
constexpr std::string_view msgMissing = "连接已删除或不可用。";
constexpr std::string_view msgNoPassword = "数据库登录失败。请为此连接填写数据库密码，并核对用户名。";

void noRoute(http::ResponseWriter& w) { problem(w, 404, "NOT_FOUND", msgNoRoute); }
void missing(http::ResponseWriter& w) { problem(w, 404, "CONNECTION_MISSING", msgMissing); }

// Joins both parts, for example "local" and "ab12" to "local/ab12". Saving and deleting must build
// the key in the same way, or a password would outlive its connection.
std::string credentialKey(std::string_view owner, std::string_view id) {
  std::string key(owner);
  key += '/';
  key += id;
  return key;
}

// Go's strconv.Atoi: an optional sign and decimal digits, within 64 bits.
std::optional<std::int64_t> decimal(std::string_view s) {
  // from_chars takes a minus sign but no plus, so the plus is removed here. Without the second
  // check "+-5" would then pass as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "12x" is refused, and a number beyond 64 bits is reported
  // through ec.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The reply's code is fixed, so only the message of the classification is used and its default
// code can stay empty.
void catalogFailure(http::ResponseWriter& w, const Error& err) {
  problem(w, 502, "CATALOG_FAILED", classifyDatabaseFailure(err, "").message);
}

// Tries the connection as sent, without saving it. One time limit covers opening, reading the
// server's information and listing the databases.
void testConnection(http::ResponseWriter& w, http::Request& r, repository& store, std::string_view owner,
                    std::chrono::milliseconds limit) {
  connectionRequest body;
  if (!decode(w, r, body)) return;
  if (!validConnection(body.Connection))
    return problem(w, 400, "INVALID_CONNECTION", "请检查主机、用户名及 1–65535 的端口。");

  // A stored password goes only to the endpoint it was given for.
  std::string password = body.Password;
  // An empty password falls back to the stored one, but only while host, port, user, engine and
  // mode still match the saved connection. After a change of port from 5432 to 5433 it stays empty
  // and the login is tried without it.
  if (password.empty() && !body.Connection.ID.empty()) {
    auto [saved, stored, found] = store.connection(owner, body.Connection.ID);
    if (found && sameCredentialsEndpoint(saved, body.Connection)) password = std::move(stored);
  }

  auto [ctx, cancel] = Context::WithTimeout(r.context(), limit);
  auto adapter = database::Open(ctx, body.Connection, password, body.Database);
  if (!adapter) return connectionFailure(w, adapter.error(), !password.empty());

  auto info = adapter->Info(ctx);
  if (!info) {
    (void)adapter->Close();
    return problem(w, 502, "CONNECTION_INFO_FAILED", classifyDatabaseFailure(info.error(), "").message);
  }
  testReply reply{info->Version, info->Mode, info->Database, info->Schema, {}};
  // The list is a convenience: a server that will not list its databases still passed.
  if (auto names = adapter->Databases(ctx); names && !names->empty()) {
    reply.Databases = std::move(*names);
  } else {
    reply.Databases = {info->Database};
  }
  (void)adapter->Close();
  respond(w, 200, reply);
}

// `what` is the last part of the path: "catalog", "table" or "table-rows". Each way out after the
// adapter is opened closes it before replying.
void browseConnection(http::ResponseWriter& w, http::Request& r, const domain::Connection& connection,
                      const std::string& password, std::string_view what, std::chrono::milliseconds limit) {
  const http::Values& query = r.Query();
  std::string db = query.Get("database");
  // The default may be empty too. Then the catalog lists database names only, as there is no
  // chosen database to read schemas from.
  if (db.empty()) db = connection.DefaultDatabase;

  auto [ctx, cancel] = Context::WithTimeout(r.context(), limit);
  auto adapter = database::Open(ctx, connection, password, db);
  if (!adapter) return connectionFailure(w, adapter.error(), !password.empty());

  if (what == "catalog") {
    if (!db.empty()) {
      auto tree = catalog(ctx, *adapter, db, query.Get("schema"));
      (void)adapter->Close();
      if (!tree) return catalogFailure(w, tree.error());
      return respond(w, 200, *tree);
    }
    auto names = adapter->Databases(ctx);
    (void)adapter->Close();
    if (!names) return catalogFailure(w, names.error());
    std::sort(names->begin(), names->end());
    std::vector<domain::DbDatabase> tree;
    tree.reserve(names->size());
    // The databases are returned without schemas; those are read when a request names the
    // database.
    for (std::string& name : *names) tree.push_back(domain::DbDatabase{std::move(name), {}});
    return respond(w, 200, tree);
  }

  if (what != "table" && what != "table-rows") {
    (void)adapter->Close();
    return noRoute(w);
  }
  std::string schema = query.Get("schema");
  std::string table = query.Get("table");
  if (schema.empty() || table.empty()) {
    (void)adapter->Close();
    return problem(w, 400, "INVALID_SCOPE", "请指定 Schema 和表名。");
  }
  if (what == "table") {
    auto structure = adapter->Table(ctx, schema, table);
    (void)adapter->Close();
    if (!structure) return catalogFailure(w, structure.error());
    return respond(w, 200, *structure);
  }

  // Text that is not a number, or is out of range, does not fail the request; the window keeps its
  // defaults instead.
  rowWindow window = rowWindowOf(query.Get("limit"), query.Get("offset"));
  // One row more than asked tells whether another page follows.
  auto page = database::Rows(*adapter, ctx, schema, table, window.limit + 1, window.offset);
  (void)adapter->Close();
  if (!page) return catalogFailure(w, page.error());
  rowsReply reply;
  // With a limit of 50 the query asks for 51 rows. If 51 arrive, 50 are shown and More is true; if
  // 50 or fewer arrive, all are shown and More is false.
  const std::size_t shown = std::min(page->size(), static_cast<std::size_t>(window.limit));
  reply.Rows.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) reply.Rows.push_back(page->row(i));
  reply.More = page->size() > shown;
  reply.Offset = window.offset;
  respond(w, 200, reply);
}

}  // namespace

// ---- checks ----

bool validConnection(const domain::Connection& c) {
  if (c.Engine != domain::EngineOceanBase && c.Engine != domain::EngineKingbaseES &&
      c.Engine != domain::EngineOpenGauss)
    return false;
  if (c.Port < 1 || c.Port > 65535) return false;
  // Trimming serves the check only: the host and user name are not changed, so surrounding spaces
  // stay in them.
  if (text::TrimSpace(c.Host).empty() || text::TrimSpace(c.Username).empty()) return false;
  // These characters separate parts of a URL or connection string, so a host holding one could be
  // read as more than a host. The colon is allowed, because IPv6 addresses need it.
  return c.Host.find_first_of("/\\?#@()\r\n") == std::string::npos;
}

// Decides whether a stored password may be used for `b`. Only the host ignores letter case; name,
// default database and connection string do not count.
bool sameCredentialsEndpoint(const domain::Connection& a, const domain::Connection& b) {
  return text::EqualFold(a.Host, b.Host) && a.Port == b.Port && a.Username == b.Username && a.Engine == b.Engine &&
         a.Mode == b.Mode;
}

// Values out of range are dropped, not clamped: a limit of 500 gives the default and not 200, and
// a negative offset gives the default offset.
rowWindow rowWindowOf(std::string_view limit, std::string_view offset) {
  rowWindow out;
  if (auto n = decimal(limit); n && *n >= 1 && *n <= 200) out.limit = *n;
  if (auto n = decimal(offset); n && *n >= 0) out.offset = *n;
  return out;
}

// ---- failures ----

std::string dbFailureSQLState(const Error& err) {
  const platform::ServerError* se = err.server();
  if (!se) return {};
  if (se->Engine == "mysql") {
    switch (se->Code) {
      case 1044:  // access denied to the database
      case 1142:  // table command denied
      case 1143:  // column command denied
      case 1227:  // the statement needs a privilege the user lacks
        return "42501";
      case 1045:  // access denied: user or password
        return "28P01";
      case 1049:  // unknown database
        return "3D000";
      default:
        // The MySQL-protocol error's own SQLSTATE stands for no single condition.
        return {};
    }
  }
  return se->SQLState;
}

// Cancellation, timeouts and broken connections are told first, from the error's kind; only then
// does the server's state count. The caller's code is kept except for a failed login: error 1045
// becomes "28P01" and so "DB_AUTH_FAILED", which connectionFailure looks for.
dbFailure classifyDatabaseFailure(const Error& err, std::string_view defaultCode) {
  const std::string code(defaultCode);
  if (err.Is(ErrorKind::Canceled)) return {code, "数据库请求已停止。"};
  if (err.Is(ErrorKind::DeadlineExceeded) || err.Is(ErrorKind::Timeout))
    return {code, "等待数据库响应超时。请检查网络连接和数据库负载。"};
  if (err.Is(ErrorKind::Network) || err.Is(ErrorKind::BadConn) || err.Is(ErrorKind::EndOfStream) ||
      err.Is(ErrorKind::UnexpectedEOF))
    return {code, "数据库连接失败或已中断。请检查连接和任务结果。"};
  const std::string state = dbFailureSQLState(err);
  if (state == "3D000") return {code, "所选数据库不存在。请核对数据库名称。"};
  if (state == "3F000") return {code, "所选 Schema 不存在。请重新选择后重试。"};
  if (state == "28P01") return {"DB_AUTH_FAILED", "数据库登录失败。请核对用户名和密码后重试。"};
  if (state == "42501") return {code, "数据库权限不足。请确认当前用户可以访问所选范围。"};
  return {code, "数据库操作失败。请检查连接、所选范围和数据库权限。"};
}

void connectionFailure(http::ResponseWriter& w, const Error& err, bool passwordUsed) {
  dbFailure f = classifyDatabaseFailure(err, "CONNECTION_FAILED");
  // If no password was sent, the advice is to enter one, not to check it. The code stays the same.
  if (f.code == "DB_AUTH_FAILED" && !passwordUsed) f.message = std::string(msgNoPassword);
  problem(w, 502, f.code, f.message);
}

// ---- the catalog tree ----

Result<std::vector<domain::DbDatabase>> catalog(const Context& ctx, database::Adapter& adapter,
                                                std::string_view database, std::string_view schema) {
  auto info = adapter.Info(ctx);
  if (!info) return platform::Fail(info.error());
  // The name only labels the root of the tree. The schemas come from whatever database the adapter
  // is connected to, so the caller must have opened it on the one it names here.
  std::string db = database.empty() ? info->Database : std::string(database);
  if (db.empty()) return std::vector<domain::DbDatabase>{};

  auto schemas = adapter.Schemas(ctx);
  if (!schemas) return platform::Fail(schemas.error());
  std::sort(schemas->begin(), schemas->end());
  // Moves the current schema to the front and keeps the others sorted: a, b, public, z becomes
  // public, a, b, z. Nothing moves if the current schema is not in the list.
  if (auto current = std::find(schemas->begin(), schemas->end(), info->Schema); current != schemas->end())
    std::rotate(schemas->begin(), current, current + 1);

  // The schema whose tables are read is the one asked for, else the current one, else the first. A
  // name that is not in the list is no error: the tree then comes without any tables.
  std::string selected(schema);
  if (selected.empty()) selected = info->Schema;
  if (selected.empty() && !schemas->empty()) selected = schemas->front();

  domain::DbDatabase out{std::move(db), {}};
  out.Schemas.reserve(schemas->size());
  for (std::string& name : *schemas) {
    domain::DbSchema s{std::move(name), {}};
    // Tables are fetched for this one schema only, so the cost does not grow with the number of
    // schemas; the others appear with an empty list.
    if (s.Name == selected) {
      auto tables = adapter.Tables(ctx, s.Name);
      if (!tables) return platform::Fail(tables.error());
      s.Tables = std::move(*tables);
    }
    out.Schemas.push_back(std::move(s));
  }
  return std::vector<domain::DbDatabase>{std::move(out)};
}

// ---- saving and deleting ----

void saveConnection(http::ResponseWriter& w, http::Request& r, repository& store, std::string_view owner) {
  connectionRequest body;
  if (!decode(w, r, body)) return;
  domain::Connection c = std::move(body.Connection);
  // The default database comes from the request's own field and replaces whatever the connection
  // carried.
  c.DefaultDatabase = std::string(text::TrimSpace(body.Database));
  // A name is required for saving, while a test does without one.
  if (!validConnection(c) || text::TrimSpace(c.Name).empty())
    return problem(w, 400, "INVALID_CONNECTION", "连接配置不完整或端口无效。");
  if (!c.ConnectionString.empty()) {
    auto safe = database::SafeConnectionString(c);
    if (!safe) return problem(w, 400, "INVALID_DSN", "连接字符串含有无效或不安全的参数。");
    // Stores the form that SafeConnectionString returned, not the text as sent.
    c.ConnectionString = std::move(*safe);
  }
  // Without an ID a new connection is made; with one, the connection of that ID is replaced, or
  // created if the owner has none.
  if (c.ID.empty()) c.ID = newID();

  // Held through the save, the password change and the reply: no request sees a half-made save.
  std::lock_guard lock(store.mu);
  // Must be asked before workspaceLocked, which can add the user's entry. A failed save uses the
  // answer to remove an entry that was not there before.
  const bool hadWorkspace = sharedOwner(owner) || store.state.Users.contains(std::string(owner));
  workspace& ws = store.workspaceLocked(owner);
  // A copy, needed twice: to restore the record when the save fails, and to see whether the
  // endpoint changed when it succeeds.
  std::optional<domain::Connection> old;
  if (auto it = ws.Connections.find(c.ID); it != ws.Connections.end()) old = it->second;
  ws.Connections[c.ID] = c;
  if (auto saved = store.saveLocked(); !saved) {
    if (old) {
      ws.Connections[c.ID] = std::move(*old);
    } else {
      ws.Connections.erase(c.ID);
    }
    // Comes last in the rollback, because erasing the entry leaves `ws` referring to a workspace
    // that is gone.
    if (!hadWorkspace) store.state.Users.erase(std::string(owner));
    return problem(w, 500, "STORE_FAILED", "保存连接失败。");
  }
  const std::string key = credentialKey(owner, c.ID);
  // Passwords are touched only once the save has succeeded, so a failed one leaves them as they
  // were. The old one is dropped first if the endpoint changed, then a new one is set if given.
  // With the same endpoint and an empty password the stored one stays.
  if (old && !sameCredentialsEndpoint(*old, c)) store.credentials.erase(key);
  if (!body.Password.empty()) store.credentials[key] = body.Password;
  respond(w, 200, c);
}

void deleteConnection(http::ResponseWriter& w, repository& store, std::string_view owner, std::string_view id) {
  std::lock_guard lock(store.mu);
  workspace& ws = store.workspaceLocked(owner);
  // Looked up again: another request may have deleted it since the route found it.
  auto it = ws.Connections.find(std::string(id));
  if (it == ws.Connections.end()) return missing(w);
  // The record is moved out before the erase, which invalidates the iterator; it is needed to undo
  // the deletion.
  domain::Connection old = std::move(it->second);
  ws.Connections.erase(it);
  const std::string key = credentialKey(owner, id);
  // Stays empty when no password was stored, so that the rollback does not create an empty one.
  std::optional<std::string> password;
  if (auto p = store.credentials.find(key); p != store.credentials.end()) {
    password = std::move(p->second);
    store.credentials.erase(p);
  }
  if (auto saved = store.saveLocked(); !saved) {
    // Puts the connection and its password back under the same keys. The lock has been held
    // throughout, so nothing can have taken their place.
    ws.Connections.emplace(std::string(id), std::move(old));
    if (password) store.credentials.emplace(key, std::move(*password));
    return problem(w, 500, "STORE_FAILED", "保存工作区失败。");
  }
  respond(w, 200, savedReply{});
}

// ---- routes ----

void serveConnections(http::ResponseWriter& w, http::Request& r, repository& store, std::string_view owner,
                      std::string_view first, const std::vector<std::string>& parts, const connectionLimits& limits) {
  if (first == "connection-tests") {
    if (parts.empty() && r.Method == "POST") return testConnection(w, r, store, owner, limits.test);
    return noRoute(w);
  }
  if (parts.empty()) {
    if (r.Method == "POST") return saveConnection(w, r, store, owner);
    return noRoute(w);
  }
  const std::string& id = parts.front();
  auto [connection, password, found] = store.connection(owner, id);
  // An unknown id, or one of another owner, is answered as missing before the method is looked at.
  if (!found) return missing(w);
  // deleteConnection takes store.mu itself, so the lock must not be held here.
  if (r.Method == "DELETE" && parts.size() == 1) return deleteConnection(w, store, owner, id);
  if (r.Method == "GET" && parts.size() == 2)
    return browseConnection(w, r, connection, password, parts[1], limits.browse);
  noRoute(w);
}

}  // namespace vorn::workbench
