// The message layer against the scripted server: framing, the sticky state, startup, errors.
#include "drovik/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drovik/connect.h"
#include "drovik/fake_server_test.h"
#include "drovik/rows.h"

namespace drovik {
namespace {

using namespace drovik::fake;
using vorn::platform::Context;
using vorn::platform::ErrBadConn;
using vorn::platform::ErrorKind;
using vorn::platform::sql::Value;

// The scratch argument becomes MinReadBufferSize, from which conn sizes its scratch buffer (at
// least 16), so a small value pushes bodies into the large buffer.
std::shared_ptr<Config> fakeConfig(const FakeServer& s, std::size_t scratch = 8192) {
  auto cfg = std::make_shared<Config>();
  cfg->Host = "127.0.0.1";
  cfg->Port = s.port();
  cfg->User = "u";
  cfg->Database = "d";
  cfg->MinReadBufferSize = scratch;
  return cfg;
}

// Connects through the real connect path, so the script must begin with the startup steps. A
// failure is recorded without stopping the test and answered with null, which is why callers
// assert on the result.
std::unique_ptr<conn> connectTo(const FakeServer& s, std::size_t scratch = 8192) {
  auto cfg = fakeConfig(s, scratch);
  auto c = connectFallbackConfig(Context::Background(), cfg, FallbackConfig{cfg->Host, cfg->Port});
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// The startup exchange runs first, so the startup packet is the first entry in what the server
// received.
std::vector<Step> withStartup(std::vector<Step> rest) {
  auto steps = startupSteps();
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

// Runs a query and reads its rows; the text values seen and the first error.
struct Outcome {
  // Values and an error can both be set: rows read before a failure are kept.
  std::vector<std::string> values;
  std::optional<vorn::platform::Error> err;
};
Outcome runQuery(conn& c, std::size_t columns = 1) {
  Outcome o;
  // The text hardly matters, since the scripted server answers from its steps and not from the
  // query.
  auto r = c.simpleQuery("SELECT x");
  if (!r) {
    o.err = r.error();
    return o;
  }
  // A success without a rows object gives an empty outcome with no error.
  if (!*r) return o;
  // One set of values serves each row, so the texts are copied out before the next call.
  std::vector<Value> dest(columns);
  for (;;) {
    auto n = (*r)->Next(dest);
    if (!n) {
      o.err = n.error();
      return o;
    }
    // Next has three answers: an error, true for a row, and false once the rows are finished.
    if (!*n) break;
    // Values that are neither null nor text become "?", so an unexpected kind shows up as a
    // mismatch.
    for (const auto& v : dest) o.values.push_back(v.isNull() ? "<null>" : v.kind() == Value::Kind::Text ? v.text() : "?");
  }
  return o;
}

// A DataRow whose body is exactly `n` bytes: 2 (count) + 4 (length) + the value.
std::string rowOfBodySize(std::size_t n) { return std::string(n - 6, 'v'); }

TEST(Framing, MessagesAndTheirFaults) {
  // Small enough to test both sides of the buffer limit: a 58-byte value makes a body of 64 that
  // still fits, and 59 makes 65, which goes to the large buffer.
  constexpr std::size_t kScratch = 64;
  struct Case {
    std::string name;
    std::string reply;             // what the server sends after the query
    bool shutClientWrite = false;  // the client's own side is closed before the query
    std::vector<std::string> values;
    std::string error;  // expected text (prefix match); empty: no error
    // Whether the connection must be marked afterwards. It is separate from badConnError, because
    // a marked connection can still report a detailed error for the call that failed.
    bool bad = false;
    bool badConnError = false;
  };
  const std::string desc = rowDescription({{"x", 25}});
  // The script closes after each reply, so an empty reply ends the stream between messages, while
  // the shortened description ends it within a body and adds "unexpected EOF". A length of 3
  // cannot cover its own field. The missing NUL is raised by errorf as a plain failure, so the
  // connection stays unmarked, unlike the protocol violations beside it.
  const Case cases[] = {
      {"body of exactly the scratch size", desc + dataRow({rowOfBodySize(kScratch)}) + commandComplete("SELECT 1") +
                                               readyForQuery(),
       false, {rowOfBodySize(kScratch)}, "", false, false},
      {"body one byte larger", desc + dataRow({rowOfBodySize(kScratch + 1)}) + commandComplete("SELECT 1") +
                                   readyForQuery(),
       false, {rowOfBodySize(kScratch + 1)}, "", false, false},
      {"length 3", std::string("Z") + be32(3), false, {}, "drovik: protocol violation", true, false},
      {"a value past the end of its row", desc + message('D', be16(1) + be32(100) + "short"), false, {},
       "drovik: protocol violation", true, false},
      {"a string without NUL", message('C', "SELECT 1"), false, {},
       "drovik: invalid message format; expected string terminator", false, false},
      {"the end of the stream after the query", "", false, {}, "drovik: the server closed the connection", true,
       false},
      {"the end of the stream inside a message", desc.substr(0, desc.size() - 3), false, {},
       "drovik: the server closed the connection: unexpected EOF", true, false},
      {"a FATAL error", serverError("FATAL", "57P01", "terminating connection"), false, {},
       "drovik: terminating connection", true, false},
      {"an ERROR keeps the connection", serverError("ERROR", "42601", "syntax error") + readyForQuery(), false, {},
       "drovik: syntax error", false, false},
      {"a write that sends nothing", "", true, {}, "driver: bad connection", true, true},
      {"an unknown message in a simple query", message('?', ""), false, {},
       "drovik: unknown response for simple query: '?'", true, false},
      {"a DataRow before its description", dataRow({"v"}), false, {},
       "drovik: unexpected DataRow in simple query execution", true, false},
      {"a DataRow after an error", desc + dataRow({"v"}) + serverError("ERROR", "22012", "division by zero") +
                                       dataRow({"w"}),
       false, {"v"}, "drovik: unexpected DataRow after error drovik: division by zero", true, false},
      {"an unknown message among the rows", desc + dataRow({"v"}) + message('G', ""), false, {"v"},
       "drovik: unexpected message after execute: 'G'", false, false},
      {"a NULL", desc + dataRow({std::nullopt}) + commandComplete("SELECT 1") + readyForQuery(), false, {"<null>"}, "",
       false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Step> rest;
    // With the client's write side closed no query can arrive, so the script must not wait for
    // one.
    if (!tc.shutClientWrite) rest.push_back(expect('Q'));
    rest.push_back(sendBytes(tc.reply));
    rest.push_back(closeConn());
    FakeServer s(withStartup(rest));
    auto c = connectTo(s, kScratch);
    ASSERT_TRUE(c);
    if (tc.shutClientWrite) {
      // Waits until the script has run to its end, so that the write side is closed only after
      // startup and the order is the same in each run.
      ASSERT_TRUE(s.waitDone());
      // The query's write then fails before its first byte, which conn::send raises as safeRetry
      // and errRecover answers with ErrBadConn.
      c->c->CloseWrite();
    }
    Outcome o = runQuery(*c);
    // Checked for failing cases too: rows delivered before the fault must not be lost.
    EXPECT_EQ(o.values, tc.values);
    if (tc.error.empty()) {
      EXPECT_FALSE(o.err) << o.err->message();
    } else {
      // Asserted rather than expected, because the lines below dereference the error.
      ASSERT_TRUE(o.err);
      // Only the start is compared, since some messages go on with the cause.
      EXPECT_THAT(o.err->message(), ::testing::StartsWith(tc.error));
      EXPECT_EQ(o.err->Is(ErrBadConn), tc.badConnError) << o.err->message();
    }
    // Looks at the stored failure, which the returned error alone does not reveal.
    EXPECT_EQ(c->isBad(), tc.bad);
    (void)c->Close();
  }
}

TEST(Framing, EndOfStreamAndTimeoutCarryTheNetworkMarks) {
  // The server takes the query and closes without answering, so the stream ends after the request
  // has left.
  FakeServer s(withStartup({expect('Q'), closeConn()}));
  auto c = connectTo(s);
  ASSERT_TRUE(c);
  Outcome o = runQuery(*c);
  ASSERT_TRUE(o.err);
  // errRecover wraps the cause and adds the Network kind, while EndOfStream still has to be found
  // through the wrapped error.
  EXPECT_TRUE(o.err->Is(ErrorKind::Network));
  EXPECT_TRUE(o.err->Is(ErrorKind::EndOfStream));
  // The query may have run on the server, so the error must not invite a retry on another
  // connection.
  EXPECT_FALSE(o.err->Is(ErrBadConn));
  // Once marked, the next operation answers the bad-connection error without sending.
  auto again = c->Begin();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrBadConn));

  // The stall of 2000 ms is far longer than the 50 ms deadline set below, so the read ends by
  // timeout and not by the server's doing.
  FakeServer slow(withStartup({expect('Q'), stall(std::chrono::milliseconds(2000))}));
  auto d = connectTo(slow);
  ASSERT_TRUE(d);
  // Set after connecting, so that it bounds the query and not the startup exchange.
  d->c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  Outcome t = runQuery(*d);
  ASSERT_TRUE(t.err);
  EXPECT_TRUE(t.err->Is(ErrorKind::Timeout)) << t.err->message();
  EXPECT_TRUE(t.err->Is(ErrorKind::Network));
  // A late answer would otherwise be read as the reply to the next request, so a timeout must mark
  // the connection.
  EXPECT_TRUE(d->isBad());
}

TEST(Framing, ASecondSavedMessageMarksTheConnection) {
  FakeServer s(withStartup({}));
  auto c = connectTo(s);
  ASSERT_TRUE(c);
  // readBuf is only a view, so the bytes must outlive both calls.
  char body[] = "x";
  // Fills the single slot; nothing reads a message in between, so it is still full for the next
  // call.
  c->saveMessage('D', readBuf(body, 1));
  // saveMessage raises, and guard turns that into a returned status just as the entry points do.
  auto st = c->guard<vorn::platform::Status>([&]() -> vorn::platform::Status {
    c->saveMessage('D', readBuf(body, 1));
    return {};
  });
  ASSERT_FALSE(st);
  // 68 is the code of 'D', the type already in the slot, printed as a number.
  EXPECT_EQ(st.error().message(), "drovik: unexpected saveMessageType 68");
  EXPECT_TRUE(c->isBad());
}

TEST(Errors, ServerErrorKeepsEveryField) {
  // 'Y' stands for a code without a field of its own: parseError must read past its value and
  // still reach the end of the list.
  FakeServer s(withStartup({expect('Q'), sendBytes(errorResponse({{'S', "ERROR"},
                                                                  {'C', "23505"},
                                                                  {'M', "duplicate key"},
                                                                  {'D', "Key (id)=(1) already exists."},
                                                                  {'t', "items"},
                                                                  {'n', "items_pkey"},
                                                                  {'L', "664"},
                                                                  {'Y', "ignored"}}) +
                                                   readyForQuery())}));
  auto c = connectTo(s);
  ASSERT_TRUE(c);
  auto r = c->simpleQuery("INSERT ...");
  ASSERT_FALSE(r);
  const auto* server = r.error().server();
  // The structured server error must survive the conversion to the platform's error type; asserted
  // because it is dereferenced next.
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->Engine, "opengauss");
  EXPECT_EQ(server->SQLState, "23505");
  EXPECT_EQ(r.error().message(), "drovik: duplicate key");
  // Gets the driver's own error back out of the platform error, with the fields that the short
  // message leaves out.
  auto e = AsError(r.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code.Name(), "unique_violation");
  EXPECT_EQ(e->Detail, "Key (id)=(1) already exists.");
  EXPECT_EQ(e->Table, "items");
  EXPECT_EQ(e->Constraint, "items_pkey");
  // The line number stays text, as it came.
  EXPECT_EQ(e->Line, "664");
  // An ordinary ERROR does not end the session, so the connection stays usable.
  EXPECT_FALSE(c->isBad());
}

TEST(ErrorCodes, TheConditionNameTable) {
  // Pins the size of the table, so that an entry lost or added by accident is noticed.
  EXPECT_EQ(errorCodeCount(), 233u);
  // 01004 and 22001 share one name, so a name does not identify a code. An unknown code gives an
  // empty name, not an error.
  const std::pair<std::string, std::string> cases[] = {
      {"00000", "successful_completion"}, {"01004", "string_data_right_truncation"},
      {"22001", "string_data_right_truncation"}, {"38003", "prohibited_sql_statement_attempted"},
      {"XX002", "index_corrupted"},       {"99999", ""},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(ErrorCode(code).Name(), name) << code;
}

TEST(Tags, ParseComplete) {
  struct Case {
    std::string tag;
    std::int64_t affected;
    std::string command;
    bool bad;
  };
  // "CREATE TABLE" has no count and comes back whole with 0 rows. "INSERT 3" has two parts where
  // three are needed, and the "x" of "DELETE x" is no number.
  const Case cases[] = {
      {"INSERT 0 3", 3, "INSERT", false},  {"UPDATE 7", 7, "UPDATE", false},
      {"SELECT 0", 0, "SELECT", false},    {"COPY 12", 12, "COPY", false},
      {"CREATE TABLE", 0, "CREATE TABLE", false}, {"INSERT 3", 0, "", true},
      {"DELETE x", 0, "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tag);
    bool bad = false;
    auto [res, command] = parseCompleteTag(tc.tag, bad);
    EXPECT_EQ(bad, tc.bad);
    // For a bad tag the second value is an error text, which is compared after the loop.
    if (tc.bad) continue;
    EXPECT_EQ(command, tc.command);
    EXPECT_EQ(res.RowsAffected().value(), tc.affected);
  }
  bool bad = false;
  // bad can be used again without a reset, since parseCompleteTag clears it on entry.
  EXPECT_EQ(parseCompleteTag("INSERT 3", bad).second, "unexpected INSERT command tag INSERT 3");
  EXPECT_EQ(parseCompleteTag("DELETE x", bad).second,
            "could not parse commandTag: strconv.ParseInt: parsing \"x\": invalid syntax");
}

// The platform knows regional zone names from the system's zone folder, which Windows lacks:
// there a region's name is not taken (the built-in Etc/ names are, on both).
#ifdef _WIN32
const std::optional<std::string> kShanghai = std::nullopt;
#else
const std::optional<std::string> kShanghai = "Asia/Shanghai";
#endif

TEST(ParameterStatus, VersionAndTimeZone) {
  auto cfg = std::make_shared<Config>();
  struct Case {
    std::string name, value;
    std::int32_t version;
    std::optional<std::string> location;
  };
  // A version needs three numbers with dots between them: "10.1" ends too early, and "15.5
  // (Debian" has a blank where the second dot should be. Zones that are not known, path-like names
  // included, must leave no location.
  const Case cases[] = {
      {"server_version", "9.2.4", 90200, std::nullopt},
      {"server_version", "10.1", 0, std::nullopt},
      {"server_version", "9.2devel", 0, std::nullopt},
      {"server_version", "15.5 (Debian 15.5-1.pgdg120+1)", 0, std::nullopt},
      {"TimeZone", "Asia/Shanghai", 0, kShanghai},
      {"TimeZone", "Etc/UTC", 0, "Etc/UTC"},
      {"TimeZone", "Etc/GMT-8", 0, "Etc/GMT-8"},
      {"TimeZone", "Mars/Olympus_Mons", 0, std::nullopt},
      {"TimeZone", "../../etc/passwd", 0, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    // A new connection for each case, so a version taken in earlier cannot hide a failed parse. No
    // socket is needed, since the parameter is handed over as bytes.
    conn c(cfg, {});
    // A value set beforehand shows that an unknown zone clears the location and does not merely
    // leave it empty.
    c.parameterStatus_.currentLocation = "before";
    std::string body = cstr(tc.name) + cstr(tc.value);
    readBuf r(body.data(), body.size());
    c.processParameterStatus(r);
    EXPECT_EQ(c.parameterStatus_.serverVersion, tc.version);
    // The version cases do not touch the location, so there is nothing to compare for them.
    if (tc.name == "TimeZone") {
      EXPECT_EQ(c.parameterStatus_.currentLocation, tc.location);
    }
  }
}

TEST(Startup, PacketBytesAndTheMessageLoop) {
  FakeServer s(withStartup({}));
  auto c = connectTo(s);
  ASSERT_TRUE(c);
  // The process number, key and parameters come from the scripted startup steps and must all be
  // stored by the time the connect returns.
  EXPECT_EQ(c->processID, 4242);
  EXPECT_EQ(c->secretKey, 7);
  EXPECT_EQ(c->txnStatus, 'I');
  EXPECT_EQ(c->parameterStatus_.serverVersion, 90200);
  EXPECT_EQ(c->parameterStatus_.clientEncoding, "UTF8");
  (void)c->Close();
  // The received messages are read only once the script is done, so that Terminate is among them.
  ASSERT_TRUE(s.waitDone());
  auto got = s.received();
  ASSERT_EQ(got.size(), 2u);
  // 00 00 00 1B, 00 03 00 33, "database" 00 "d" 00, "user" 00 "u" 00, 00 (length removed).
  EXPECT_EQ(got[0].body, std::string("\x00\x03\x00\x33", 4) + cstr("database") + cstr("d") + cstr("user") + cstr("u") +
                             std::string(1, '\0'));
  // The body takes 4 bytes of protocol number, 9 + 2 for the database, 5 + 2 for the user and 1
  // closing zero, 23 in all; the length field makes it 27, or 0x1B.
  EXPECT_EQ(got[0].body.size() + 4, 27u);
  EXPECT_EQ(got[1].type, 'X');
}

TEST(Startup, RuntimeParamsInKeyOrderAndAnEmptyUser) {
  FakeServer s(withStartup({}));
  auto cfg = fakeConfig(s);
  cfg->User = "";
  cfg->Database = "";
  // Given out of order on purpose: application_name must come before search_path in the packet.
  cfg->RuntimeParams = {{"search_path", "a"}, {"application_name", "vorn"}};
  auto c = connectFallbackConfig(Context::Background(), cfg, FallbackConfig{cfg->Host, cfg->Port});
  ASSERT_TRUE(c);
  (void)(*c)->Close();
  ASSERT_TRUE(s.waitDone());
  // An empty database is left out, but an empty user is still sent. Of the last two zeros one ends
  // the empty user and the other ends the packet.
  EXPECT_EQ(s.received().at(0).body, std::string("\x00\x03\x00\x33", 4) + cstr("application_name") + cstr("vorn") +
                                         cstr("search_path") + cstr("a") + cstr("user") + std::string(2, '\0'));
}

TEST(Startup, FailuresOfTheExchange) {
  struct Case {
    std::string name;
    std::string reply;
    std::string error;
    // Set for the case that must also carry the server's own error, with its SQLSTATE.
    bool server = false;
  };
  // A stream that ends during startup becomes the plain bad-connection error, because no request
  // has been sent that a retry could repeat.
  const Case cases[] = {
      {"an unknown authentication request", message('R', be32(99)), "drovik: unknown authentication response: 99"},
      {"an unknown message", message('Q', ""), "drovik: unknown response for startup: 'Q'"},
      {"a server error", serverError("FATAL", "28P01", "password authentication failed"),
       "failed to connect to `host=127.0.0.1 port=", true},
      {"the end of the stream", "", "driver: bad connection"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The startup packet has no type byte, so the script expects type 0. The full startup steps
    // are left out, as each case replaces them with its own reply.
    FakeServer s({expect(0), sendBytes(tc.reply), closeConn()});
    auto cfg = fakeConfig(s);
    auto c = connectFallbackConfig(Context::Background(), cfg, FallbackConfig{cfg->Host, cfg->Port});
    ASSERT_FALSE(c);
    // The server's port differs between runs, so the expected text stops at "port=" and the check
    // of the ending covers what follows the number.
    EXPECT_THAT(c.error().message(), ::testing::StartsWith(tc.error));
    if (tc.server) {
      auto e = AsError(c.error());
      ASSERT_TRUE(e);
      EXPECT_EQ(e->SQLState(), "28P01");
      EXPECT_THAT(c.error().message(), ::testing::EndsWith("user=u database=d`: server error drovik: password "
                                                           "authentication failed"));
    }
  }
}

TEST(Startup, NetworkAddressOfAnEndpoint) {
  EXPECT_EQ(NetworkAddress("/var/run/og", 26000), std::make_pair(std::string("unix"), std::string("/var/run/og/.s.PGSQL.26000")));
  EXPECT_EQ(NetworkAddress("/tmp/", 5432), std::make_pair(std::string("unix"), std::string("/tmp/.s.PGSQL.5432")));
  // An IPv6 address contains colons, so it needs brackets to keep the port apart.
  EXPECT_EQ(NetworkAddress("fe80::1", 5432), std::make_pair(std::string("tcp"), std::string("[fe80::1]:5432")));
  EXPECT_EQ(NetworkAddress("db", 5432), std::make_pair(std::string("tcp"), std::string("db:5432")));
}

TEST(Startup, DialFailureIsAConnectError) {
  auto cfg = std::make_shared<Config>();
  cfg->Host = "127.0.0.1";
  // Relies on nothing listening on port 1 of the local host, so that the dial is refused.
  cfg->Port = 1;
  cfg->User = "u";
  auto c = connectFallbackConfig(Context::Background(), cfg, FallbackConfig{cfg->Host, cfg->Port});
  ASSERT_FALSE(c);
  // The dialer's own error follows whole; its words for the refusal are the system's.
  auto direct = vorn::platform::net::DialContext(Context::Background(), "tcp", "127.0.0.1:1");
  ASSERT_FALSE(direct);
  EXPECT_THAT(direct.error().message(), ::testing::StartsWith("dial tcp 127.0.0.1:1: connect: "));
  // An empty database still appears in the text, as "database=" with nothing after it.
  EXPECT_THAT(c.error().message(), ::testing::StartsWith("failed to connect to `host=127.0.0.1 port=1 user=u database=`: "
                                                         "dial error " + direct.error().message()));
  EXPECT_TRUE(c.error().Is(ErrorKind::Network));
}

TEST(Transactions, AMarkedConnectionSendsNothing) {
  FakeServer s(withStartup({}));
  auto c = connectTo(s);
  ASSERT_TRUE(c);
  // Marked without any network fault, so the socket still works and only the stored error can hold
  // the calls back.
  c->markBad(vorn::platform::Error("earlier failure"));
  // The four calls all run while the list is built, before the first status is checked.
  for (auto st : {c->Begin(), c->Commit(), c->Rollback(),
                  c->BeginTx(Context::Background(), {vorn::platform::sql::IsolationLevel::Serializable, true})}) {
    ASSERT_FALSE(st);
    // Callers get the general bad-connection error, not the stored "earlier failure".
    EXPECT_TRUE(st.error().Is(ErrBadConn));
  }
  (void)c->Close();
  ASSERT_TRUE(s.waitDone());
  auto got = s.received();
  ASSERT_EQ(got.size(), 2u);  // the startup packet and Terminate
  EXPECT_EQ(got[1].type, 'X');
}

TEST(Transactions, WrongTagsAndStatusAfterBegin) {
  struct Case {
    std::string name, reply, error;
    bool bad;
  };
  // BEGIN must bring both its own tag and the status 'T'; each case breaks one of the two. '?' has
  // the code 63, which transactionStatusName prints for bytes it does not know.
  const Case cases[] = {
      {"tag", commandComplete("SET") + readyForQuery('T'), "unexpected command tag SET", true},
      {"status", commandComplete("BEGIN") + readyForQuery('I'), "unexpected transaction status idle", true},
      {"an unknown status byte", commandComplete("BEGIN") + readyForQuery('?'),
       "unexpected transaction status unknown transactionStatus 63", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer s(withStartup({expect('Q'), sendBytes(tc.reply)}));
    auto c = connectTo(s);
    ASSERT_TRUE(c);
    auto st = c->Begin();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), tc.error);
    // After a wrong answer to BEGIN the client cannot tell whether a transaction is open, so the
    // connection must not be used again.
    EXPECT_EQ(c->isBad(), tc.bad);
    (void)c->Close();
  }
}

TEST(Ping, AnswersAndServerErrors) {
  // The first ping must send exactly ";" as its query text; the check on the body reports a
  // mismatch through problems().
  FakeServer s(withStartup({expect('Q', [](const std::string& b) { return b == cstr(";"); }),
                            sendBytes(emptyQuery() + readyForQuery()), expect('Q'),
                            sendBytes(serverError("ERROR", "XX000", "no") + readyForQuery())}));
  auto c = connectTo(s);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Ping(Context::Background()));
  auto st = c->Ping(Context::Background());
  ASSERT_FALSE(st);
  // A server error during a ping is answered as a bad connection, yet the connection itself is not
  // marked, as the next check shows.
  EXPECT_TRUE(st.error().Is(ErrBadConn));
  EXPECT_FALSE(c->isBad());
  (void)c->Close();
  ASSERT_TRUE(s.waitDone());
  // Read after waitDone, when the script has finished and its list of problems is complete.
  EXPECT_TRUE(s.problems().empty());
}

TEST(Rows, CloseOnAMarkedConnectionRunsTheFinisher) {
  // The script stops after one row, without a command tag or ReadyForQuery, so the rows are still
  // open when the connection is marked.
  FakeServer s(withStartup({expect('Q'), sendBytes(rowDescription({{"x", 25}}) + dataRow({"v"}))}));
  auto c = connectTo(s);
  ASSERT_TRUE(c);
  auto r = c->simpleQuery("SELECT x");
  ASSERT_TRUE(r && *r);
  int finished = 0;
  (*r)->finish = [&] { ++finished; };
  // Marked before the first Next, so the row that has already been sent must not be delivered.
  c->markBad(vorn::platform::Error("context canceled"));
  std::vector<Value> dest(1);
  auto n = (*r)->Next(dest);
  ASSERT_FALSE(n);
  // Rows report the stored error in its own words, where Begin and the other entry points answer
  // ErrBadConn.
  EXPECT_EQ(n.error().message(), "context canceled");
  auto st = (*r)->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  // Next and Close both fail, but the finisher must run exactly once.
  EXPECT_EQ(finished, 1);
}

TEST(Close, ReturnsTheTerminateWriteFailure) {
  FakeServer s(withStartup({}));
  auto c = connectTo(s);
  ASSERT_TRUE(c);
  // With the write side closed, the Terminate message cannot be sent.
  c->c->CloseWrite();
  auto st = c->Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::Network)) << st.error().message();
  // The socket is released even though the write failed, so a second Close would have nothing left
  // to do.
  EXPECT_FALSE(c->c);
}

TEST(WriteBuf, ChainedMessagesAndGrowingPastTheScratch) {
  std::string scratch(8, '\0');
  writeBuf w(scratch.data(), scratch.size(), 'P');
  // The five header bytes and "s1" with its NUL fill the 8 bytes exactly, so the int16 that
  // follows is the first write to outgrow the scratch.
  w.string("s1");
  w.int16(1);
  w.next('S');
  w.bytes(std::string(20, 'x'));  // past the 8-byte scratch
  std::string_view all = w.wrap();
  // Each message carries its own length: 4 + 3 + 2 = 9 for the first and 4 + 20 = 24 for the
  // second. next() must fill in the first length before it starts the second message.
  EXPECT_EQ(all, std::string("P") + be32(4 + 3 + 2) + cstr("s1") + be16(1) + "S" + be32(4 + 20) + std::string(20, 'x'));
  EXPECT_EQ(scratch.size(), 8u);
  // The result lies in the writer's own memory, so it is valid only as long as w is.
  EXPECT_NE(all.data(), scratch.data());
}

TEST(Errors, ConnectParseAndUnexpectedTexts) {
  Config cfg;
  cfg.Host = "db.example";
  cfg.Port = 5432;
  cfg.User = "alice";
  cfg.Database = "sales";
  FallbackConfig endpoint{"10.0.0.7", 26000};
  auto cause = vorn::platform::Error("dial tcp 10.0.0.7:26000: connect: connection refused", ErrorKind::Network);
  // Host and port come from the endpoint that was tried, user and database from the configuration.
  auto e = connectError(cfg, &endpoint, "dial error", cause);
  EXPECT_EQ(e.message(), "failed to connect to `host=10.0.0.7 port=26000 user=alice database=sales`: dial error "
                         "dial tcp 10.0.0.7:26000: connect: connection refused");
  EXPECT_TRUE(e.Is(ErrorKind::Network));
  // Without an endpoint the configured host and port are named. Without a cause the text still
  // ends in the blank that would come before it.
  EXPECT_EQ(connectError(cfg, nullptr, "hostname resolving error", std::nullopt).message(),
            "failed to connect to `host=db.example port=5432 user=alice database=sales`: hostname resolving error ");
  EXPECT_EQ(parseConfigError("host=x password=xxxxx", "invalid port", std::nullopt).message(),
            "cannot parse `host=x password=xxxxx`: invalid port");
  // A cause is added in parentheses; without one, as above, no empty pair is left behind.
  EXPECT_EQ(parseConfigError("port=z", "invalid port", vorn::platform::Error("bad digit")).message(),
            "cannot parse `port=z`: invalid port (bad digit)");

  using St = vorn::platform::Status;
  // errorf throws, so the lambda needs no return; its text passes through unchanged.
  auto thrown = errRecoverNoErrBadConn<St>([]() -> St { errorf("unknown response for startup: %q", 'x'); });
  EXPECT_EQ(thrown.error().message(), "drovik: unknown response for startup: 'x'");
  // An exception that is not the driver's own gets the words "unexpected error" before its text.
  auto other = errRecoverNoErrBadConn<St>([]() -> St { throw std::runtime_error("boom"); });
  EXPECT_EQ(other.error().message(), "drovik: unexpected error: boom");
}

}  // namespace
}  // namespace drovik
