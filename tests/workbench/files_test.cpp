// Package uploads and file downloads seen from a client: a workbench server behind a real HTTP
// listener on 127.0.0.1, with two account owners, spoken to over raw sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/hash.h"
#include "platform/fs/temp_dir_testing.h"
#include "platform/http/http_time.h"
#include "platform/http/test_client_test.h"
#include "platform/json/reader.h"
#include "platform/zip/zip.h"
#include "transfer/package.h"
#include "workbench/files.h"
#include "workbench/scope.h"
#include "workbench/server.h"

namespace vorn::workbench {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace stdfs = std::filesystem;
using Response = http::testing::RawClient::Response;

// Upload size boundary: a body of exactly this many bytes is accepted with 201, and one byte more
// is refused with 413. AClientThatStopsReadingIsDropped uses it again as the size of a download
// that must not arrive whole.
constexpr std::int64_t kLimit = 31457280;

// Works byte by byte, so each byte of a UTF-8 character gets its own escape: "版" becomes
// %E7%89%88. Separators are escaped too ('/' to %2F, '\' to %5C), which lets a test send them
// inside a name. The unsigned loop variable keeps bytes above 127 in the range isalnum accepts.
std::string queryEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for '%', two digits and the terminating zero; a byte is at most FF, so nothing is cut
      // off.
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The server runs inside the test process, so a test can send requests over a socket and also look
// into the store and the data directory directly. start() and stop() may be repeated within one
// test; the data directory stays the same across them, while the address and the session cookies
// are set anew.
class Files : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  // The workbench with the accounts "alice" and "bob" (token: name + "-token").
  void start(fileWriter storeWriter = {}) {
    ASSERT_TRUE(tmp_.created());
    Options options;
    options.DataDir = data_;
    options.Version = "1.0.5";
    options.Kind = "server";
    options.StoreWriter = std::move(storeWriter);
    auto assets = EmbeddedAssets();
    ASSERT_TRUE(assets);
    options.Assets = *assets;
    AccountsConfig accounts;
    // The configuration gets only the SHA-256 of each token; login() sends the token itself.
    for (auto [name, role] : {std::pair{"alice", "admin"}, {"bob", "operator"}})
      accounts.Accounts.push_back({name, role, platform::crypto::SHA256Hex(std::string(name) + "-token")});
    options.Accounts = accounts;
    auto server = New(std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    workbench_ = std::move(*server);
    // Set before the listener exists, so that no request is served with other times.
    workbench_->setTransferTimes(times_);
    // Port 0 lets the system pick a free port. The address is read here because the listener is
    // moved into the serving thread below.
    auto listener = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener);
    addr_ = (*listener)->Addr();
    http::ServerOptions opts;
    opts.handler = [this](http::ResponseWriter& w, http::Request& r) { workbench_->ServeHTTP(w, r); };
    http_ = std::make_unique<http::Server>(std::move(opts));
    serving_ = std::thread([this, l = std::move(*listener)]() mutable { (void)http_->Serve(std::move(l)); });
    // The listener is already bound, so these requests can connect even if the thread has not
    // reached Serve yet.
    alice_ = login("alice");
    bob_ = login("bob");
  }
  // The order matters: Close makes Serve return, only then can the thread be joined, and the
  // workbench goes last because the request handler calls into it. A second call, or one after a
  // start that failed early, finds no http_ and joins nothing.
  void stop() {
    if (http_) {
      http_->Close();
      serving_.join();
    }
    http_.reset();
    workbench_.reset();
  }

  std::string login(const std::string& name) {
    http::testing::RawClient c(addr_);
    std::string body = R"({"username":")" + name + R"(","token":")" + name + R"(-token"})";
    c.Send("POST /api/v1/session HTTP/1.1\r\nHost: " + addr_ + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body);
    auto resp = c.Read(10s);
    if (!resp || resp->status != 200) return "";
    std::string set = resp->headers["set-cookie"];
    // Keeps only the "name=value" part, which is what a Cookie header sends back: "a=b; Path=/"
    // gives "a=b". Without a ';' the whole value stays.
    return set.substr(0, set.find(';'));
  }

  // The request head of an upload; `length` < 0 sends the body chunked.
  std::string uploadHead(const std::string& name, std::int64_t length, const std::string& cookie) {
    // An empty name leaves the query out altogether, so that case tests a missing parameter, not
    // an empty one.
    std::string target = "/api/v1/uploads" + (name.empty() ? "" : "?name=" + queryEscape(name));
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: " + addr_ + "\r\nCookie: " + cookie + "\r\n";
    head += length < 0 ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(length) + "\r\n";
    return head + "Connection: close\r\n\r\n";
  }
  // The two forms reach different checks for the same oversized body: with Content-Length the
  // server knows the size from the head and answers PACKAGE_LIMIT, while a chunked body shows its
  // size only as it is read and ends as UPLOAD_INCOMPLETE. An empty cookie means alice's.
  Response upload(const std::string& name, const std::string& body, bool chunked = false,
                  const std::string& cookie = "") {
    http::testing::RawClient c(addr_);
    std::string req = uploadHead(name, chunked ? -1 : static_cast<std::int64_t>(body.size()),
                                 cookie.empty() ? alice_ : cookie);
    if (chunked) {
      // Cuts the body into chunks of 1 MiB, each led by its size in hex: a full one starts with
      // "100000". For kLimit + 1 bytes that makes 30 full chunks and a last one of a single byte.
      for (size_t at = 0; at < body.size(); at += 1 << 20) {
        std::string piece = body.substr(at, 1 << 20);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        req += size + piece + "\r\n";
      }
      // The chunk of size zero ends the body; without it the server would go on waiting for more.
      req += "0\r\n\r\n";
    } else {
      req += body;
    }
    (void)c.Send(req);  // the server may answer before the whole body has gone
    return c.Read(30s).value_or(Response{});
  }
  // `extra` is pasted in among the headers, so each line in it must bring its own "\r\n".
  Response get(const std::string& path, const std::string& cookie, const std::string& extra = "") {
    http::testing::RawClient c(addr_);
    c.Send("GET " + path + " HTTP/1.1\r\nHost: " + addr_ + "\r\nCookie: " + cookie + "\r\n" + extra +
           "Connection: close\r\n\r\n");
    return c.Read(30s).value_or(Response{});
  }

  // Gives "" for a body that is not a JSON object or lacks the field. A refused upload therefore
  // yields an empty id, which the callers catch with validID before they use it in a path.
  static std::string field(const Response& r, const char* name) {
    auto v = platform::json::Parse(r.body);
    if (!v || !v->isObject() || !v->find(name)) return "";
    return std::string(v->find(name)->asString());
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(data_ + "/files")) out.push_back(e.path().filename().string());
    return out;
  }
  // The store is shared with the threads that serve requests, so this and the two readers below
  // take its mutex.
  size_t artifacts() {
    std::lock_guard lock(workbench_->workspaceStore().mu);
    return workbench_->workspaceStore().state.Artifacts.size();
  }
  size_t activeUploads() {
    std::lock_guard lock(workbench_->workspaceStore().mu);
    return workbench_->workspaceStore().activeUploads.size();
  }
  std::string artifactName(const std::string& id) {
    std::lock_guard lock(workbench_->workspaceStore().mu);
    auto& a = workbench_->workspaceStore().state.Artifacts;
    return a.count(id) ? a.at(id).Name : "<none>";
  }
  // Nothing of a refused upload is left behind.
  void expectNothingKept() {
    // Counts across both owners, so this fits only tests in which no upload has been accepted
    // before.
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(artifacts(), 0u);
    EXPECT_EQ(activeUploads(), 0u);
  }

  // Must stay ahead of data_, which is initialised from its path. Being declared first, it is also
  // destroyed last, after the server that writes into the directory.
  platform::fs::testing::TempDir tmp_{"vorn-files"};
  const std::string data_ = tmp_.path() + "/data";
  // The first value is the step a stalled transfer may take; at 200 ms the tests of stalled
  // clients run into it quickly.
  transferTimes times_{200ms, 15min};
  std::unique_ptr<Server> workbench_;
  std::unique_ptr<http::Server> http_;
  std::thread serving_;
  std::string addr_, alice_, bob_;
};

// The bodies are plain 'p' bytes, so acceptance here depends on the name and the size alone; the
// content is looked at only by validatePackage. The ending matches in any letter case, and path
// separators in a name come back as '-'.
TEST_F(Files, UploadAcceptsPackagesAndRefusesTheRest) {
  struct Case {
    std::string name;
    std::int64_t size;
    bool chunked;
    int status;
    std::string code;  // of a refusal
    std::string artifact;  // the download name of an accepted one
  } cases[] = {
      {"x.VORN2", 10, false, 201, "", "x.vorn"},
      {"x.Vorn", 10, false, 201, "", "x.Vorn"},
      {"dir\\sub/" + std::string(237, 'a') + ".vorn", 10, false, 201, "", "dir-sub-" + std::string(237, 'a') + ".vorn"},
      {std::string(246, 'a') + ".vorn", 10, false, 201, "", std::string(246, 'a') + ".vorn"},  // 251 bytes
      {"", 10, false, 400, "INVALID_PACKAGE", ""},
      {"a.zip", 10, false, 400, "INVALID_PACKAGE", ""},
      {"a.vorn.zip", 10, false, 400, "INVALID_PACKAGE", ""},
      {"limit.vorn", kLimit, false, 201, "", "limit.vorn"},
      {"over.vorn", kLimit + 1, true, 413, "UPLOAD_INCOMPLETE", ""},
      {"over.vorn", kLimit + 1, false, 413, "PACKAGE_LIMIT", ""},
  };
  // Replaces what the table says for its fourth row, whose name has 246 + 5 = 251 bytes. The index
  // is tied to the order of the rows, so a row inserted above it must move it.
  cases[3].status = 400;  // one byte over 250
  cases[3].code = "INVALID_PACKAGE";
  // Pins the longest accepted name: 8 bytes of "dir\sub/", 237 letters and 5 of ".vorn".
  ASSERT_EQ(cases[2].name.size(), 250u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40) + " " + std::to_string(c.size));
    // Files accepted by earlier cases stay, so a refusal is checked against this count, not
    // against zero.
    size_t before = files().size();
    std::string body(static_cast<size_t>(c.size), 'p');
    Response r = upload(c.name, body, c.chunked);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 201) {
      std::string id = field(r, "uploadId");
      ASSERT_TRUE(validID(id)) << r.body;
      EXPECT_EQ(artifactName(id), c.artifact);
      EXPECT_EQ(stdfs::file_size(data_ + "/files/" + id), static_cast<uintmax_t>(c.size));
      EXPECT_EQ(stdfs::status(data_ + "/files/" + id).permissions() & stdfs::perms::all,
                stdfs::perms::owner_read | stdfs::perms::owner_write);
    } else {
      EXPECT_EQ(field(r, "code"), c.code);
      EXPECT_EQ(files().size(), before);
    }
  }
  EXPECT_EQ(activeUploads(), 0u);
}

TEST_F(Files, AnUploadThatDoesNotArriveWholeLeavesNothing) {
  // The client goes away half-way.
  {
    http::testing::RawClient c(addr_);
    c.Send(uploadHead("gone.vorn", 1 << 20, alice_) + std::string(1 << 19, 'p'));
    // Gives the server time to begin taking in the half body before the end of the scope closes
    // the socket.
    std::this_thread::sleep_for(100ms);
  }
  // The client stalls beyond the rolling deadline.
  {
    http::testing::RawClient c(addr_);
    // Sends 1 KiB of the promised 1 MiB and then nothing, with the connection left open, so only
    // the server's deadline can end the upload.
    c.Send(uploadHead("stall.vorn", 1 << 20, alice_) + std::string(1 << 10, 'p'));
    auto r = c.Read(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(field(*r, "code"), "UPLOAD_INCOMPLETE");
  }
  // Nobody waits for an answer to the first client, so its cleanup may still be running. The loop
  // waits for it up to 5 s and leaves the verdict to expectNothingKept.
  auto until = std::chrono::steady_clock::now() + 5s;
  while ((!files().empty() || activeUploads() != 0) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  expectNothingKept();
}

TEST_F(Files, OurOwnWriteFailureIsNotTheClients) {
  // A file-size limit makes the write of the upload fail half-way, as a full disk would.
  auto old = ::signal(SIGXFSZ, SIG_IGN);
  // The limit holds for the whole process, which includes the server. SIGXFSZ is ignored first
  // because by default it would end the process instead of letting the write fail.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // 1 MiB against a body of 2 MiB: the write fails after part of the file is on disk, and that
  // part must be removed again.
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Response r = upload("big.vorn", std::string(2 << 20, 'p'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(field(r, "code"), "STORE_FAILED");
  EXPECT_EQ(field(r, "message"), "保存上传文件失败。");
  expectNothingKept();
}

TEST_F(Files, AFailedRegistrationKeepsNeitherTheFileNorTheEntry) {
  // The server from SetUp has no replaceable writer, so it is started again on the same directory
  // with one that fails on demand.
  stop();
  std::string before = platform::fs::ReadFile(data_ + "/workspace.json").value_or("");
  bool fail = false;
  start([&fail](platform::fs::Sink& sink, std::string_view data) -> platform::Status {
    if (fail) return platform::Fail("disk full");
    return sink.Write(data);
  });
  // Read after the start and the logins, so that only the refused upload lies between this text
  // and the one compared at the end.
  before = platform::fs::ReadFile(data_ + "/workspace.json").value_or("");
  fail = true;
  Response r = upload("x.vorn", "package");
  fail = false;
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(field(r, "code"), "STORE_FAILED");
  expectNothingKept();
  EXPECT_EQ(platform::fs::ReadFile(data_ + "/workspace.json").value_or(""), before);
}

TEST_F(Files, DownloadServesTheOwnersFileOnly) {
  std::string body = "0123456789abcdefghij";
  std::string ascii = field(upload("report.vorn2", body), "uploadId");
  std::string chinese = field(upload("版本 一.vorn", body), "uploadId");
  ASSERT_TRUE(validID(ascii) && validID(chinese));
  // A minute ahead, so the files just uploaded count as unmodified since then and the answer is
  // 304.
  std::string modified = http::FormatHTTPTime(std::chrono::system_clock::now() + 1min);

  // An empty disposition or message means that the case does not check it. A range includes both
  // ends, so bytes=2-4 gives "234". Another owner's file gets the same answer as an unknown id,
  // which keeps its existence hidden.
  struct Case {
    const char* name;
    std::string path;
    std::string cookie;
    std::string extra;
    int status;
    std::string body;
    std::string disposition;
    std::string message;
  } cases[] = {
      {"the owner", "/api/v1/artifacts/" + ascii, alice_, "", 200, body, "attachment; filename=report.vorn", ""},
      {"upper-case id", "/api/v1/artifacts/" + upper(ascii), alice_, "", 200, body, "", ""},
      {"a Chinese name", "/api/v1/artifacts/" + chinese, alice_, "", 200, body,
       "attachment; filename*=utf-8''%E7%89%88%E6%9C%AC%20%E4%B8%80.vorn", ""},
      {"a range", "/api/v1/artifacts/" + ascii, alice_, "Range: bytes=2-4\r\n", 206, "234", "", ""},
      {"not modified", "/api/v1/artifacts/" + ascii, alice_, "If-Modified-Since: " + modified + "\r\n", 304, "", "",
       ""},
      {"another owner", "/api/v1/artifacts/" + ascii, bob_, "", 404, "", "", "找不到文件。"},
      {"an unknown id", "/api/v1/artifacts/" + newID(), alice_, "", 404, "", "", "找不到文件。"},
      {"no id", "/api/v1/artifacts/x", alice_, "", 404, "", "", "找不到文件。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = get(c.path, c.cookie, c.extra);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status < 300) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
    }
    if (!c.disposition.empty()) {
      EXPECT_EQ(r.headers["content-disposition"], c.disposition);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(field(r, "code"), "ARTIFACT_MISSING");
      EXPECT_EQ(field(r, "message"), c.message);
    }
  }
  // A method other than GET, and a path of another length, are not this endpoint.
  http::testing::RawClient c(addr_);
  c.Send("DELETE /api/v1/artifacts/" + ascii + " HTTP/1.1\r\nHost: " + addr_ + "\r\nCookie: " + alice_ +
         "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.Read(10s).value_or(Response{}).status, 404);

  // Removes the file but leaves its entry in the store, which gives a message different from that
  // of an unknown id.
  stdfs::remove(data_ + "/files/" + ascii);
  Response gone = get("/api/v1/artifacts/" + ascii, alice_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(field(gone, "message"), "文件已过期或不可访问。");
}

TEST_F(Files, AClientThatStopsReadingIsDropped) {
  std::string id = field(upload("big.vorn", std::string(kLimit, 'p')), "uploadId");
  ASSERT_TRUE(validID(id));
  http::testing::RawClient c(addr_, 4096);
  c.Send("GET /api/v1/artifacts/" + id + " HTTP/1.1\r\nHost: " + addr_ + "\r\nCookie: " + alice_ +
         "\r\nConnection: close\r\n\r\n");
  // With nothing read, the socket buffers fill up and the server's write stalls beyond its
  // deadline.
  std::this_thread::sleep_for(1500ms);  // well past the 200 ms step
  std::string got;
  // Collects what was already under way; an empty piece or no piece at all ends the loop.
  while (auto more = c.ReadSome(1s)) {
    if (more->empty()) break;
    got += *more;
  }
  EXPECT_GT(got.size(), 0u);
  // `got` also holds the response head, so a complete answer would be longer than kLimit.
  EXPECT_LT(got.size(), static_cast<size_t>(kLimit)) << "the whole file arrived after the deadline";
}

// A package of one table "t" with two rows, or of its structure only.
std::string packageBytes(bool data) {
  domain::SnapshotTable t;
  t.Name = "t";
  t.Kind = "table";
  t.Columns = {domain::Column{.Name = "id", .Type = "int"}};
  t.IncludeStructure = !data;
  t.IncludeData = data;
  if (data) t.Rows = std::vector<domain::Row>{domain::Row{{"id", platform::json::Value::Number("1")}},
                                     domain::Row{{"id", platform::json::Value::Number("2")}}};
  domain::Snapshot s{.ID = "s1", .Name = "nightly", .PackageKind = data ? "data" : "structure",
                     .Engine = "OceanBase", .ConnectionName = "prod", .Database = "shop", .Schema = "shop",
                     .CreatedAt = "2026-01-02T03:04:05Z", .Tables = {std::move(t)}};
  platform::zip::StringSink sink;
  EXPECT_TRUE(transfer::WritePackage(sink, s));
  return sink.out;
}

TEST_F(Files, ValidationStoresTheSnapshotOfAGoodPackageForItsOwner) {
  std::string data = field(upload("d.vorn", packageBytes(true)), "uploadId");
  std::string structure = field(upload("s.vorn", packageBytes(false)), "uploadId");
  // Cut to its first 100 bytes, the package loses the zip directory at its end. The upload still
  // succeeds, and the damage shows only in validation.
  std::string damaged = field(upload("x.vorn", packageBytes(true).substr(0, 100)), "uploadId");
  std::string bobs = field(upload("b.vorn", packageBytes(true), false, bob_), "uploadId");
  ASSERT_TRUE(validID(data) && validID(structure) && validID(damaged) && validID(bobs));
  std::string owner;
  {
    std::lock_guard lock(workbench_->workspaceStore().mu);
    // Taken from a registered upload, since validation compares the job's owner with the one
    // stored there.
    owner = workbench_->workspaceStore().state.Artifacts.at(data).Owner;
  }
  const job alice{workbench_.get(), newID(), owner, "alice"};

  struct Case {
    const char* name;
    std::string uploadID;
    std::string syncKind;
    std::string error;  // empty: it passes
  } cases[] = {
      {"data package, data kind", data, "data", ""},
      {"data package, any kind", data, "", ""},
      {"structure package, any kind", structure, "", ""},
      {"structure package, structure kind", structure, "structure", ""},
      {"structure package, data kind", structure, "data", "版本包类型与当前同步任务不一致。"},
      {"an unknown kind", data, "rows", "版本包类型与当前同步任务不一致。"},
      {"another owner's upload", bobs, "", "找不到已上传的版本包。"},
      {"no such upload", newID(), "", "找不到已上传的版本包。"},
      {"a damaged package", damaged, "", "无法读取 Vorn 版本包"},
  };
  std::set<std::string> snapshots;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = validatePackage(alice, taskRequest{.SyncKind = c.syncKind, .UploadID = c.uploadID});
    if (!c.error.empty()) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->message(), c.error);
      continue;
    }
    ASSERT_FALSE(out.error) << out.error->message();
    auto result = platform::json::Parse(*out.result.encoded());
    ASSERT_TRUE(result);
    std::string id(result->find("snapshotId")->asString());
    EXPECT_TRUE(snapshots.insert(id).second) << "a second run writes a second snapshot";
    const auto& table = result->find("snapshot")->find("tables")->asArray().at(0);
    // The answer carries only the row count, while the snapshot file read below must hold the rows
    // themselves. For the structure package a missing rowCount is taken as "0".
    EXPECT_TRUE(table.find("rows")->asArray().empty());
    EXPECT_EQ(table.find("rowCount") ? table.find("rowCount")->text() : "0", c.uploadID == data ? "2" : "0");

    savedSnapshot saved;
    ASSERT_TRUE(readJSONFile(data_ + "/snapshots/" + id + ".json", saved));
    EXPECT_EQ(saved.Owner, owner);
    ASSERT_EQ(saved.Snapshot.Tables.size(), 1u);
    EXPECT_EQ(saved.Snapshot.Tables[0].Rows ? saved.Snapshot.Tables[0].Rows->size() : 0u,
              c.uploadID == data ? 2u : 0u);
  }
  // One for each of the four cases that pass.
  EXPECT_EQ(snapshots.size(), 4u);
  // A failed validation leaves the upload registered and in place.
  EXPECT_EQ(artifactName(damaged), "x.vorn");
  EXPECT_TRUE(stdfs::exists(data_ + "/files/" + damaged));
}

}  // namespace
}  // namespace vorn::workbench
