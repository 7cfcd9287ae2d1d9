/*
 * Pins down how database failures are classified and worded, which connections are accepted, how a
 * row window is read, and what the connection routes answer and store. The first tests call the
 * functions directly with hand-made errors and values; the later ones send requests through
 * connectionsFixture, which splits the path and runs serveConnections on a store in a temporary
 * folder. Those that save or delete then compare the reply with the passwords held in memory and
 * with the workspace document on disk. Tables of rows carry the cases, and a row's name or input
 * is printed when its check fails.
 */
#include "workbench/connections.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/io.h"
#include "workbench/connections_test.h"
#include "workbench/server.h"

namespace vorn::workbench {
namespace {

using platform::Error;
using platform::ErrorKind;
using platform::ServerError;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::connectionsFixture;
using testing::replyProblem;

// Puts a recognisable secret into both the server message and the error text, so a test can search
// a reply for "secret" and see whether driver text got through.
Error pgError(std::string state) {
  ServerError se;
  se.Engine = "postgres";
  se.SQLState = state;
  se.Message = "the server's own words: password=secret";
  return Error::Server(se, "pq: " + se.Message);
}

// Sets the server number and the SQLSTATE independently, so a row can show which of them decides:
// 1044 with 42000 has to give 42501, while 1146 with 3D000 has to give an empty state.
Error mysqlError(long long code, std::string state) {
  ServerError se;
  se.Engine = "mysql";
  se.Code = code;
  se.SQLState = state;
  se.Message = "Access denied for user 'u'@'h' (using password: YES)";
  return Error::Server(se, "Error: " + se.Message);
}

// Adds one link to the error chain with %w, which keeps the inner error's kinds and server error
// reachable. Rows built with it fail if the classification looks at the outermost error only.
Error wrapped(const Error& e) { return platform::Errorf("连接数据库失败: %w", e); }

// The user messages are compared for full equality, so changing a single character in the
// handler's wording has to be matched here. kOther is the fallback when no more specific row
// applies.
constexpr const char* kStopped = "数据库请求已停止。";
constexpr const char* kTimeout = "等待数据库响应超时。请检查网络连接和数据库负载。";
constexpr const char* kLost = "数据库连接失败或已中断。请检查连接和任务结果。";
constexpr const char* kNoDatabase = "所选数据库不存在。请核对数据库名称。";
constexpr const char* kNoSchema = "所选 Schema 不存在。请重新选择后重试。";
constexpr const char* kLogin = "数据库登录失败。请核对用户名和密码后重试。";
constexpr const char* kRights = "数据库权限不足。请确认当前用户可以访问所选范围。";
constexpr const char* kOther = "数据库操作失败。请检查连接、所选范围和数据库权限。";

// Errors a real server cannot be made to give here, and the order of the rows: the first
// matching row wins wherever in the chain its mark is.
TEST(ClassifyDatabaseFailure, MatchesKindsAndServerErrorsThroughTheChain) {
  struct row {
    const char* name;
    Error err;
    // The SQLSTATE expected from dbFailureSQLState, then the code and message expected from
    // classifyDatabaseFailure.
    std::string state, code, message;
  };
  // The joined errors fix the precedence: cancelled, then time-out, then lost connection, then the
  // server's own error. In "cancelled before a login failure" the 28P01 error is joined first, yet
  // the message is kStopped and the code stays DEFAULT instead of becoming DB_AUTH_FAILED.
  const std::vector<row> rows = {
      {"cancelled", wrapped(platform::ErrCanceled), "", "DEFAULT", kStopped},
      {"cancelled before a login failure", Error::Join(pgError("28P01"), platform::ErrCanceled), "28P01", "DEFAULT",
       kStopped},
      {"deadline", wrapped(platform::ErrDeadlineExceeded), "", "DEFAULT", kTimeout},
      {"network time-out", wrapped(Error("dial tcp: i/o timeout", ErrorKind::Timeout)), "", "DEFAULT", kTimeout},
      {"time-out before a lost connection",
       Error::Join(Error("lost", ErrorKind::Network), Error("slow", ErrorKind::Timeout)), "", "DEFAULT", kTimeout},
      {"network", wrapped(Error("refused", ErrorKind::Network)), "", "DEFAULT", kLost},
      {"bad connection", wrapped(platform::ErrBadConn), "", "DEFAULT", kLost},
      {"end of file", Error("EOF", ErrorKind::EndOfStream), "", "DEFAULT", kLost},
      {"unexpected end of file", wrapped(Error("unexpected EOF", ErrorKind::UnexpectedEOF)), "", "DEFAULT", kLost},
      {"lost before a server error", Error::Join(pgError("3D000"), Error("x", ErrorKind::Network)), "3D000", "DEFAULT",
       kLost},
      {"unknown database", wrapped(pgError("3D000")), "3D000", "DEFAULT", kNoDatabase},
      {"unknown schema", pgError("3F000"), "3F000", "DEFAULT", kNoSchema},
      {"wrong password", wrapped(pgError("28P01")), "28P01", "DB_AUTH_FAILED", kLogin},
      {"no rights", pgError("42501"), "42501", "DEFAULT", kRights},
      {"other SQLSTATE", pgError("42P01"), "42P01", "DEFAULT", kOther},
      {"no database error at all", Error("数据库驱动无法解析连接配置。"), "", "DEFAULT", kOther},
      {"mysql 1044", wrapped(mysqlError(1044, "42000")), "42501", "DEFAULT", kRights},
      {"mysql 1142", mysqlError(1142, "42000"), "42501", "DEFAULT", kRights},
      {"mysql 1143", mysqlError(1143, "42000"), "42501", "DEFAULT", kRights},
      {"mysql 1227", mysqlError(1227, "42000"), "42501", "DEFAULT", kRights},
      {"mysql 1045", wrapped(mysqlError(1045, "28000")), "28P01", "DB_AUTH_FAILED", kLogin},
      {"mysql 1049", mysqlError(1049, "42000"), "3D000", "DEFAULT", kNoDatabase},
      // A MySQL-protocol error's own SQLSTATE is no PostgreSQL condition.
      {"mysql other number", mysqlError(1146, "3D000"), "", "DEFAULT", kOther},
  };
  for (const row& r : rows) {
    // The SQLSTATE does not depend on which message wins: a 3D000 error joined with a network
    // error still reports 3D000, although its message is kLost.
    EXPECT_EQ(dbFailureSQLState(r.err), r.state) << r.name;
    // DEFAULT is a marker no failure yields by itself, so finding it in the result proves the
    // caller's code was passed through. Only the login failures replace it.
    dbFailure f = classifyDatabaseFailure(r.err, "DEFAULT");
    EXPECT_EQ(f.code, r.code) << r.name;
    EXPECT_EQ(f.message, r.message) << r.name;
  }
  // Callers that want the message alone pass no code.
  EXPECT_EQ(classifyDatabaseFailure(pgError("3D000"), "").code, "");
}

TEST(ConnectionFailure, Answers502AndAsksForAMissingPassword) {
  struct row {
    const char* name;
    Error err;
    // Changes the wording of a login failure only. A refused connection without a password keeps
    // the plain kLost message, because asking for a password would not help there.
    bool passwordUsed;
    std::string code, message;
  };
  const std::vector<row> rows = {
      {"login failed with a password", pgError("28P01"), true, "DB_AUTH_FAILED", kLogin},
      {"login failed without one", mysqlError(1045, "28000"), false, "DB_AUTH_FAILED",
       "数据库登录失败。请为此连接填写数据库密码，并核对用户名。"},
      {"refused without a password", Error("refused", ErrorKind::Network), false, "CONNECTION_FAILED", kLost},
  };
  for (const row& r : rows) {
    // A new recorder for each row keeps the status and body of one answer out of the next.
    platform::http::ResponseRecorder w;
    connectionFailure(w, r.err, r.passwordUsed);
    EXPECT_EQ(w.Code, 502) << r.name;
    problemBody p = replyProblem(w);
    EXPECT_EQ(p.Code, r.code) << r.name;
    EXPECT_EQ(p.Message, r.message) << r.name;
    EXPECT_FALSE(p.Retryable) << r.name;
    // Bites on the pgError row, whose server message and error text both contain
    // "password=secret".
    EXPECT_THAT(w.Body, Not(HasSubstr("secret"))) << r.name;
  }
}

// A connection that passes validConnection and has the fixed identifier c1. Tests change one
// property at a time, so a different result can be put down to that property; making this base
// invalid would make the refusal rows pass for the wrong reason.
domain::Connection baseConnection() {
  domain::Connection c;
  c.ID = "c1";
  c.Name = "生产库";
  c.Engine = "KingbaseES";
  c.Host = "db.example";
  c.Port = 54321;
  c.Username = "app";
  c.Mode = "";
  return c;
}

TEST(ConnectionChecks, ValidConnectionAndCredentialsEndpoint) {
  struct row {
    const char* name;
    std::function<void(domain::Connection&)> change;
    // The two results are independent: port 65535 is valid but is another endpoint than 54321, and
    // a host in other letter case is both valid and the same endpoint.
    bool valid, sameEndpoint;
  };
  // Letter case is ignored for the host alone: "App" is another user, and "kingbasees" is not a
  // known engine at all. The blank user is U+3000, an ideographic space, so blankness has to cover
  // more than ASCII. The bracketed IPv6 host keeps colons and square brackets allowed.
  const std::vector<row> rows = {
      {"unchanged", [](domain::Connection&) {}, true, true},
      {"host in other case", [](domain::Connection& c) { c.Host = "DB.Example"; }, true, true},
      {"other database, name and string",
       [](domain::Connection& c) {
         // The database list, the default database, the name and the connection string take no
         // part in the endpoint, so changing all four at once must still count as the same one.
         c.Databases = {"x"};
         c.DefaultDatabase = "x";
         c.Name = "n";
         c.ConnectionString = "sslmode=require";
       },
       true, true},
      {"other host", [](domain::Connection& c) { c.Host = "db2.example"; }, true, false},
      {"other port", [](domain::Connection& c) { c.Port = 54322; }, true, false},
      {"user in other case", [](domain::Connection& c) { c.Username = "App"; }, true, false},
      {"other mode", [](domain::Connection& c) { c.Mode = "mysql"; }, true, false},
      {"other engine", [](domain::Connection& c) { c.Engine = "openGauss"; }, true, false},
      {"OceanBase", [](domain::Connection& c) { c.Engine = "OceanBase"; }, true, false},
      {"engine in other case", [](domain::Connection& c) { c.Engine = "kingbasees"; }, false, false},
      {"port 0", [](domain::Connection& c) { c.Port = 0; }, false, false},
      {"port 65535", [](domain::Connection& c) { c.Port = 65535; }, true, false},
      {"port 65536", [](domain::Connection& c) { c.Port = 65536; }, false, false},
      {"blank host", [](domain::Connection& c) { c.Host = " \t"; }, false, false},
      {"blank user", [](domain::Connection& c) { c.Username = "\u3000"; }, false, false},
      {"IPv6 host", [](domain::Connection& c) { c.Host = "[::1]"; }, true, false},
  };
  for (const row& r : rows) {
    domain::Connection c = baseConnection();
    r.change(c);
    EXPECT_EQ(validConnection(c), r.valid) << r.name;
    EXPECT_EQ(sameCredentialsEndpoint(baseConnection(), c), r.sameEndpoint) << r.name;
    // Asked in both directions, because the answer must not depend on which side is the stored
    // connection and which the new one.
    EXPECT_EQ(sameCredentialsEndpoint(c, baseConnection()), r.sameEndpoint) << r.name;
  }
  // Each forbidden character is placed inside an otherwise plain name, as in "db/x", so trimming
  // the ends of the host cannot hide it.
  for (char forbidden : std::string("/\\?#@()\r\n")) {
    domain::Connection c = baseConnection();
    c.Host = std::string("db") + forbidden + "x";
    // Printed as a number because carriage return and line feed would be unreadable in the failure
    // text; a slash shows as 47.
    EXPECT_FALSE(validConnection(c)) << "host with " << int(forbidden);
  }
}

TEST(RowWindow, LimitAndOffsetFallBackToTheirDefaults) {
  struct row {
    std::string limit, offset;
    std::int64_t wantLimit, wantOffset;
  };
  // Each value falls back on its own, and an excessive limit is not clamped: "201" gives 50, not
  // 200. One leading plus is accepted ("+4" gives 4) but "+-4" is not, and a space on either side
  // refuses the number. 9223372036854775807, the largest 64-bit value, is kept as an offset, while
  // the twenty-digit one overflows and gives 0.
  const std::vector<row> rows = {
      {"", "", 50, 0},           {"1", "0", 1, 0},       {"200", "7", 200, 7}, {"0", "-1", 50, 0},
      {"201", "x", 50, 0},       {"x", "3.5", 50, 0},    {"-5", "+4", 50, 4},  {"+20", "+-4", 20, 0},
      {" 20", "99999999999999999999", 50, 0},            {"20 ", "9223372036854775807", 50, 9223372036854775807},
  };
  for (const row& r : rows) {
    rowWindow got = rowWindowOf(r.limit, r.offset);
    EXPECT_EQ(got.limit, r.wantLimit) << r.limit;
    EXPECT_EQ(got.offset, r.wantOffset) << r.offset;
  }
}

// Builds the JSON for the test and save routes. A failed Marshal is reported as a test failure and
// yields an empty body, so the request that follows fails too instead of the program stopping.
std::string body(const domain::Connection& c, std::string password = "", std::string database = "") {
  connectionRequest req{c, std::move(password), std::move(database)};
  auto text = platform::json::Marshal(req);
  EXPECT_TRUE(text);
  return text.value_or("");
}

// Routing before any database is reached.
TEST(ConnectionRoutes, SelectsByPathThenMethod) {
  connectionsFixture f;
  // Stores c1 first, so the rows that name it are refused for their method or path and not because
  // the connection is absent.
  ASSERT_EQ(f.call("POST", "connections", body(baseConnection())).Code, 200);
  struct row {
    std::string method, path;
    int status;
    std::string code;
  };
  // The connection is looked up before the method is judged: PUT on "connections/missing" answers
  // CONNECTION_MISSING, whereas PUT on the existing "connections/c1" answers NOT_FOUND.
  const std::vector<row> rows = {
      {"GET", "connection-tests", 404, "NOT_FOUND"},
      {"POST", "connection-tests/x", 404, "NOT_FOUND"},
      {"GET", "connections", 404, "NOT_FOUND"},
      {"DELETE", "connections", 404, "NOT_FOUND"},
      {"GET", "connections/missing/catalog", 404, "CONNECTION_MISSING"},
      {"PUT", "connections/missing", 404, "CONNECTION_MISSING"},
      {"DELETE", "connections/missing", 404, "CONNECTION_MISSING"},
      {"DELETE", "connections/c1/catalog", 404, "NOT_FOUND"},
      {"GET", "connections/c1", 404, "NOT_FOUND"},
      {"PUT", "connections/c1", 404, "NOT_FOUND"},
      {"GET", "connections/c1/table/x", 404, "NOT_FOUND"},
      {"POST", "connection-tests", 400, "INVALID_REQUEST"},  // no body
  };
  for (const row& r : rows) {
    auto w = f.call(r.method, r.path);
    EXPECT_EQ(w.Code, r.status) << r.method << " " << r.path << ": " << w.Body;
    problemBody p = replyProblem(w);
    EXPECT_EQ(p.Code, r.code) << r.method << " " << r.path;
    // Both codes come with status 404, so the message is checked per code to keep an unknown route
    // distinct from an unknown connection.
    if (r.code == "NOT_FOUND") {
      EXPECT_EQ(p.Message, "找不到此连接接口。");
    }
    if (r.code == "CONNECTION_MISSING") {
      EXPECT_EQ(p.Message, "连接已删除或不可用。");
    }
  }
  // Another owner does not see the local connection.
  EXPECT_EQ(replyProblem(f.call("DELETE", "connections/c1", "", "account:ann")).Code, "CONNECTION_MISSING");

  // The front door leads both first parts here.
  platform::fs::testing::TempDir dir("vorn-connections-server");
  // This server works on a data folder of its own, without the connection stored above, so "x" is
  // unknown to it.
  Options o;
  o.DataDir = dir.path() + "/data";
  o.Assets.add("index.html", "<html><head></head></html>");
  auto server = New(std::move(o));
  ASSERT_TRUE(server) << server.error().message();
  // Here the whole server receives the full path, where the fixture splits it and calls
  // serveConnections itself. The two different messages show that each first part arrives at its
  // own branch.
  for (std::string target : {"/api/v1/connections/x/catalog", "/api/v1/connection-tests/x"}) {
    auto req = platform::http::NewTestRequest("GET", target);
    platform::http::ResponseRecorder w;
    (*server)->ServeHTTP(w, req);
    EXPECT_EQ(w.Code, 404) << target;
    EXPECT_THAT(w.Body, HasSubstr(target.ends_with("catalog") ? "连接已删除或不可用。" : "找不到此连接接口。"));
  }
}

TEST(ConnectionRoutes, TestAndSaveRefuseAnInvalidConnectionEachInItsOwnWords) {
  struct row {
    const char* name;
    std::function<void(domain::Connection&)> change;
  };
  const std::vector<row> rows = {
      {"host with a slash", [](domain::Connection& c) { c.Host = "db/x"; }},
      {"host with an at sign", [](domain::Connection& c) { c.Host = "u@db"; }},
      {"port 0", [](domain::Connection& c) { c.Port = 0; }},
      {"port 65536", [](domain::Connection& c) { c.Port = 65536; }},
      {"blank user", [](domain::Connection& c) { c.Username = "  "; }},
      {"unknown engine", [](domain::Connection& c) { c.Engine = "MySQL"; }},
  };
  // One fixture can serve all rows because a refused save must store nothing; the document check
  // at the end confirms it for the whole table.
  connectionsFixture f;
  for (const row& r : rows) {
    domain::Connection c = baseConnection();
    r.change(c);
    auto test = f.call("POST", "connection-tests", body(c, "pw"));
    EXPECT_EQ(test.Code, 400) << r.name;
    EXPECT_EQ(replyProblem(test).Code, "INVALID_CONNECTION") << r.name;
    EXPECT_EQ(replyProblem(test).Message, "请检查主机、用户名及 1–65535 的端口。") << r.name;
    auto save = f.call("POST", "connections", body(c, "pw"));
    EXPECT_EQ(save.Code, 400) << r.name;
    EXPECT_EQ(replyProblem(save).Code, "INVALID_CONNECTION") << r.name;
    EXPECT_EQ(replyProblem(save).Message, "连接配置不完整或端口无效。") << r.name;
  }
  // Only the save needs a name.
  domain::Connection unnamed = baseConnection();
  // A blank name is refused like an empty one, although validConnection accepts the rest of this
  // connection.
  unnamed.Name = " ";
  EXPECT_EQ(replyProblem(f.call("POST", "connections", body(unnamed))).Code, "INVALID_CONNECTION");
  EXPECT_THAT(f.document(), HasSubstr(R"("connections":{})"));
}

TEST(SaveConnection, StoresTheNormalisedConnectionWithoutItsPassword) {
  connectionsFixture f;
  // A fresh identifier, the trimmed top-level database, an empty database list.
  domain::Connection c = baseConnection();
  // Not used by the first request, which is written out as JSON without an "id". This object is
  // for the later saves, once it has been given the identifier that the first one produced.
  c.ID = "";
  c.DefaultDatabase = "ignored";
  // The top-level database wins over the nested default: "  app \t" is trimmed to "app" and
  // "ignored" is dropped. The connection string carries a password of its own, pw0, next to the
  // separate password field, so both ways in are covered.
  auto w = f.call("POST", "connections",
                  R"({"connection":{"name":" n ","engine":"KingbaseES","host":"h","port":5432,"username":"u","databases":["d"],)"
                  R"("defaultDatabase":"ignored","connectionString":"host=h port=5432 sslmode=require password=pw0"},)"
                  R"("password":"pw-Secret-1","database":"  app \t"})");
  ASSERT_EQ(w.Code, 200) << w.Body;
  domain::Connection saved;
  ASSERT_TRUE(platform::json::Unmarshal(w.Body, saved));
  EXPECT_TRUE(validID(saved.ID)) << saved.ID;
  // The name is only checked for being blank and is stored with its spaces, unlike the database.
  EXPECT_EQ(saved.Name, " n ");
  EXPECT_EQ(saved.DefaultDatabase, "app");
  // The string is rebuilt rather than copied: host, port and user match the connection's fields,
  // dbname is the listed "d" and not the default "app", sslmode is kept and the password is gone.
  EXPECT_EQ(saved.ConnectionString, "host='h' port=5432 user='u' dbname='d' sslmode=require");
  EXPECT_EQ(f.password(saved.ID), "pw-Secret-1");
  // Both the reply and the file on disk are searched, since the password belongs only in the
  // credentials that f.password reads.
  for (const std::string& text : {w.Body, f.document()}) {
    EXPECT_THAT(text, Not(HasSubstr("pw-Secret-1")));
    EXPECT_THAT(text, Not(HasSubstr("pw0")));
  }

  // The identifier sent stays; an empty top-level database clears the default; a missing list
  // of databases is an empty one.
  c.ID = saved.ID;
  // The object still holds "ignored" as its default database, so the missing key in the reply and
  // document shows that the empty top-level value overrides it.
  w = f.call("POST", "connections", body(c, "", ""));
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_THAT(w.Body, HasSubstr(R"("databases":[])"));
  EXPECT_THAT(w.Body, HasSubstr("\"id\":\"" + saved.ID + "\""));
  EXPECT_THAT(w.Body, Not(HasSubstr("defaultDatabase")));
  EXPECT_THAT(f.document(), Not(HasSubstr("defaultDatabase")));

  // A connection string the normaliser refuses stores nothing.
  c.ID = "c2";
  c.Databases = {"d"};
  c.ConnectionString = "sslmode=bogus";
  w = f.call("POST", "connections", body(c));
  EXPECT_EQ(w.Code, 400);
  EXPECT_EQ(replyProblem(w).Code, "INVALID_DSN");
  EXPECT_EQ(replyProblem(w).Message, "连接字符串含有无效或不安全的参数。");
  EXPECT_THAT(f.document(), Not(HasSubstr("\"c2\"")));
}

TEST(SaveConnection, KeepsReplacesOrForgetsThePasswordByEndpoint) {
  struct row {
    const char* name;
    std::function<void(domain::Connection&)> change;
    std::string password;  // sent with the second save
    // The password expected under c1 after the second save; nullopt means that none may be left,
    // which differs from an empty one.
    std::optional<std::string> stored;
  };
  // With no password sent, the old one survives only while the endpoint is the same: a new name or
  // database keeps pw-1, a new user, port or mode drops it. A password that is sent replaces the
  // old one in either case.
  const std::vector<row> rows = {
      {"unchanged, no password", [](domain::Connection&) {}, "", "pw-1"},
      {"host in other case", [](domain::Connection& c) { c.Host = "DB.EXAMPLE"; }, "", "pw-1"},
      {"other database and name",
       [](domain::Connection& c) {
         c.Name = "x";
         c.Databases = {"d"};
       },
       "", "pw-1"},
      {"new password", [](domain::Connection&) {}, "pw-2", "pw-2"},
      {"other user", [](domain::Connection& c) { c.Username = "other"; }, "", std::nullopt},
      {"other user, new password", [](domain::Connection& c) { c.Username = "other"; }, "pw-2", "pw-2"},
      {"other port", [](domain::Connection& c) { c.Port = 1; }, "", std::nullopt},
      {"other mode", [](domain::Connection& c) { c.Mode = "mysql"; }, "", std::nullopt},
  };
  for (const row& r : rows) {
    // Needs a fresh store for each row, because the second save may already have replaced or
    // dropped pw-1.
    connectionsFixture f;
    ASSERT_EQ(f.call("POST", "connections", body(baseConnection(), "pw-1")).Code, 200);
    domain::Connection c = baseConnection();
    r.change(c);
    auto w = f.call("POST", "connections", body(c, r.password));
    ASSERT_EQ(w.Code, 200) << r.name << ": " << w.Body;
    EXPECT_EQ(f.password("c1"), r.stored) << r.name;
    // Both passwords begin with "pw-", so this one search covers the old and the new.
    EXPECT_THAT(w.Body + f.document(), Not(HasSubstr("pw-"))) << r.name;
  }
}

TEST(SaveConnection, AFailedSaveOrDeleteLeavesConnectionsAndPasswords) {
  connectionsFixture f;
  ASSERT_EQ(f.call("POST", "connections", body(baseConnection(), "pw-1")).Code, 200);
  const std::string before = f.document();
  // Takes the store's mutex before reading the state, and returns it as JSON so that two moments
  // can be compared as plain text.
  auto workspaceNow = [&] {
    std::lock_guard lock(f.store().mu);
    auto text = platform::json::Marshal(f.store().state);
    return text.value_or("");
  };
  const std::string memoryBefore = workspaceNow();

  // Set only after the first save, which has to succeed. From here on the fixture's writer refuses
  // each document write with a disk-full error.
  f.failWrites = true;
  domain::Connection changed = baseConnection();
  changed.Username = "other";  // would forget the password
  domain::Connection fresh = baseConnection();
  fresh.ID = "c2";
  struct row {
    const char* name;
    std::string method, path, body, owner, message;
  };
  // The new owner has stored nothing yet, so that row also catches an empty entry left behind for
  // the owner after the failed save. The replace row would change both user and password, so a
  // partial update would show in either place.
  const std::vector<row> rows = {
      {"replace", "POST", "connections", body(changed, "pw-2"), "local", "保存连接失败。"},
      {"create", "POST", "connections", body(fresh, "pw-3"), "local", "保存连接失败。"},
      {"create for a new owner", "POST", "connections", body(fresh, "pw-3"), "account:ann", "保存连接失败。"},
      {"delete", "DELETE", "connections/c1", "", "local", "保存工作区失败。"},
  };
  for (const row& r : rows) {
    auto w = f.call(r.method, r.path, r.body, r.owner);
    EXPECT_EQ(w.Code, 500) << r.name;
    EXPECT_EQ(replyProblem(w).Code, "STORE_FAILED") << r.name;
    EXPECT_EQ(replyProblem(w).Message, r.message) << r.name;
    // The passwords live outside the workspace state, so they are checked separately from the two
    // text comparisons below.
    EXPECT_EQ(f.password("c1"), "pw-1") << r.name;
    EXPECT_EQ(f.password("c2"), std::nullopt) << r.name;
    EXPECT_EQ(f.password("c2", "account:ann"), std::nullopt) << r.name;
    EXPECT_EQ(workspaceNow(), memoryBefore) << r.name;
    EXPECT_EQ(f.document(), before) << r.name;
  }

  // The same delete now succeeds, which shows that the failed attempts left the store usable and
  // c1 still there to remove.
  f.failWrites = false;
  auto w = f.call("DELETE", "connections/c1");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, "{\"saved\":true}\n");
  EXPECT_EQ(f.password("c1"), std::nullopt);
  EXPECT_THAT(f.document(), HasSubstr(R"("connections":{})"));
}

// The route found the connection; another request deleted it before this one took the mutex.
TEST(DeleteConnection, AConnectionDeletedInBetweenIsMissing) {
  connectionsFixture f;
  ASSERT_EQ(f.call("POST", "connections", body(baseConnection(), "pw-1")).Code, 200);
  ASSERT_EQ(f.call("DELETE", "connections/c1").Code, 200);
  platform::http::ResponseRecorder w;
  // Calls the handler directly, past the lookup in serveConnections, so it has to notice by itself
  // that c1 is gone.
  deleteConnection(w, f.store(), "local", "c1");
  EXPECT_EQ(w.Code, 404);
  EXPECT_EQ(replyProblem(w).Code, "CONNECTION_MISSING");
}

}  // namespace
}  // namespace vorn::workbench
