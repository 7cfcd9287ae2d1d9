// The walk over endpoints against scripted servers: the order of attempts, lookup failures,
// the caller's deadline, and a target session check that moves on.
#include "drovik/connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drovik/fake_server_test.h"

namespace drovik {
namespace {

using namespace drovik::fake;
using vorn::platform::Context;
using vorn::platform::ErrDeadlineExceeded;

// Drives Connector::Connect against scripted local servers and checks which endpoints are tried,
// in what order, and which error or log entries result. A test scripts its servers, parses a
// connection string that names their ports, and may replace the Config's LookupFunc, DialFunc or
// Logger before connecting. The Config stays shared and changeable, so such a replacement must be
// in place before Connect runs. Afterwards the test looks at the client's result and at what the
// servers received.
std::shared_ptr<Config> parsed(const std::string& conn) {
  auto cfg = ParseConfig(conn);
  // The streamed message is evaluated only on failure, so error() is not called on a successful
  // parse.
  EXPECT_TRUE(cfg) << cfg.error().message();
  return cfg ? *cfg : nullptr;
}

TEST(Endpoints, EachResolvedAddressInPlaceForEachVariant) {
  // Both servers answer 'N' to whatever comes first and close, so every attempt fails and the
  // walk makes all four: both addresses with TLS, then both plain.
  FakeServer first({answerSSLWithN(), closeConn()});
  // A lookup answer carries no port, so both addresses are dialled on the port from the string;
  // the second server must therefore listen on the first one's port.
  FakeServer second({answerSSLWithN(), closeConn()}, "127.0.0.2", first.port());
  ASSERT_NE(second.port(), 0) << "127.0.0.2 is not available";
  auto cfg = parsed("host=db port=" + std::to_string(first.port()) + " user=u sslmode=prefer loggerLevel=none");
  ASSERT_TRUE(cfg);
  std::vector<std::string> attempts;
  // Runs once per endpoint, and sslmode=prefer makes two of them, TLS and plain. Two lookups with
  // two addresses each give the four attempts.
  cfg->LookupFunc = [](const Context&, std::string_view host) -> vorn::platform::Result<std::vector<std::string>> {
    EXPECT_EQ(host, "db");
    return std::vector<std::string>{"127.0.0.1", "127.0.0.2"};
  };
  // The address is noted before the real dial, so an attempt counts even when nobody accepts it.
  cfg->DialFunc = [&](const Context& ctx, std::string_view network, std::string_view address) {
    attempts.emplace_back(address);
    return vorn::platform::net::Dialer{}.DialContext(ctx, network, address);
  };
  auto c = NewConnectorConfig(cfg).Connect(Context::Background());
  ASSERT_FALSE(c);  // the plain attempts find nobody answering the startup
  const std::string p = std::to_string(first.port());
  // The variant is the outer order and the address the inner one: TLS reaches both addresses
  // before the first plain attempt.
  EXPECT_EQ(attempts, (std::vector<std::string>{"127.0.0.1:" + p, "127.0.0.2:" + p, "127.0.0.1:" + p, "127.0.0.2:" + p}));
  ASSERT_TRUE(first.waitDone() && second.waitDone());
  // The four bytes are 1234 and 5679 as big-endian 16-bit numbers, PostgreSQL's SSL request code.
  // Seeing them first shows that the walk began with TLS.
  EXPECT_EQ(first.received().at(0).body, std::string("\x04\xD2\x16\x2F", 4));  // the SSL request
}

TEST(Endpoints, LookupFailures) {
  auto cfg = parsed("host=db port=5432 user=u dbname=d sslmode=disable");
  ASSERT_TRUE(cfg);
  cfg->LookupFunc = [](const Context&, std::string_view) -> vorn::platform::Result<std::vector<std::string>> {
    return vorn::platform::Fail("lookup db: no such host");
  };
  auto c = NewConnectorConfig(cfg).Connect(Context::Background());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "failed to connect to `host=db port=5432 user=u database=d`: hostname resolving error lookup db: no such host");
  // A lookup that succeeds with no addresses must fail as well; otherwise the walk would have no
  // endpoint to try and no error to return.
  cfg->LookupFunc = [](const Context&, std::string_view) -> vorn::platform::Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  c = NewConnectorConfig(cfg).Connect(Context::Background());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "failed to connect to `host=db port=5432 user=u database=d`: hostname resolving error ip addr wasn't found");

  // The copy keeps the lookup that returns nothing, so getting the ParseConfig message instead of
  // a resolving error shows that the flag is tested before any lookup.
  Config handMade = *cfg;
  handMade.createdByParseConfig = false;
  c = NewConnectorConfig(std::make_shared<Config>(handMade)).Connect(Context::Background());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "config must be created by ParseConfig");
}

TEST(Endpoints, TheCallersDeadlineBoundsASilentServer) {
  // It accepts, reads the startup packet and never answers, waiting for a message that only the
  // client's close ends; a second endpoint must not be tried.
  FakeServer silent({expect(0), expect('Q')});
  // This server would complete a startup, so a wrong second attempt would leave messages in
  // received().
  FakeServer never(startupSteps(), "127.0.0.2");
  // Hosts and ports pair up by position: the silent server is tried first, the other would be
  // second.
  auto cfg = parsed("host=127.0.0.1,127.0.0.2 port=" + std::to_string(silent.port()) + "," +
                    std::to_string(never.port()) + " user=u sslmode=disable");
  ASSERT_TRUE(cfg);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto c = NewConnectorConfig(cfg).Connect(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  // Connect returns the context's own error, not the failed read that the deadline caused.
  EXPECT_TRUE(c.error().Is(ErrDeadlineExceeded)) << c.error().message();
  EXPECT_LT(took, std::chrono::seconds(3));  // room for a loaded machine; a stall would be far longer
  // The client closed its socket: the server's read ends well before its stall would.
  ASSERT_TRUE(silent.waitDone(std::chrono::seconds(3)));
  EXPECT_TRUE(never.received().empty());
}

TEST(Endpoints, ReadWriteMovesOnFromAReadOnlyServer) {
  // Builds a server script: a normal startup, then exactly the read-only query, then a one-row
  // reply with the given value. Any other query text would not match the step.
  auto answering = [](std::string value) {
    auto steps = startupSteps();
    steps.push_back(expect('Q', [](const std::string& b) { return b == cstr("show transaction_read_only"); }));
    steps.push_back(sendBytes(rowDescription({{"transaction_read_only"}}) + dataRow({value}) +
                              commandComplete("SHOW") + readyForQuery()));
    return steps;
  };
  FakeServer readOnly(answering("on"));
  // Capitals still pass, because the check compares without regard to case.
  FakeServer readWrite(answering("OFF"));
  // Both endpoints share one address, so only the port tells them apart in the results and the
  // log.
  auto conn = [&](const FakeServer& a, const FakeServer& b) {
    return "host=127.0.0.1,127.0.0.1 port=" + std::to_string(a.port()) + "," + std::to_string(b.port()) +
           " user=u sslmode=disable target_session_attrs=read-write";
  };
  // Flattens an entry into one string of level, message and key=value pairs. The pairs follow
  // LogData's iteration order, which the expected strings below rely on.
  struct recorder : Logger {
    std::vector<std::string> entries;
    void Log(const Context&, LogLevel level, std::string_view msg, const LogData& data) override {
      if (msg.starts_with("<=BE")) return;  // the server's parameters, not the walk
      std::string e = String(level) + " " + std::string(msg);
      for (const auto& [k, v] : data) e += " " + k + "=" + v;
      entries.push_back(e);
    }
  };
  auto log = std::make_shared<recorder>();
  auto cfg = parsed(conn(readOnly, readWrite) + " loggerLevel=debug");
  cfg->Logger = log;
  auto c = NewConnectorConfig(cfg).Connect(Context::Background());
  ASSERT_TRUE(c) << c.error().message();
  // The port proves that the second server was chosen.
  EXPECT_EQ((*c)->fallbackConfig.Port, readWrite.port());
  (void)(*c)->Close();
  // The checks name the first endpoint whichever is checked; the walk names the one tried.
  const std::string first = std::to_string(readOnly.port()), second = std::to_string(readWrite.port());
  // The check itself supplies host, port, sql and target_session_attrs; the pid is added by the
  // connection's own log method.
  const std::string check = "debug Check server is transaction_read_only ? host=127.0.0.1 pid=4242 port=" + first +
                            " sql=show transaction_read_only target_session_attrs=read-write";
  EXPECT_EQ(log->entries, (std::vector<std::string>{
                              "info dialing server host=127.0.0.1 port=" + first,
                              check,
                              "debug Check server is readOnly ? host=127.0.0.1 pid=4242 port=" + first + " readOnly=on",
                              "debug connection is not read write host=127.0.0.1 port=" + first,
                              "info dialing server host=127.0.0.1 port=" + second,
                              check,
                              "debug Check server is readOnly ? host=127.0.0.1 pid=4242 port=" + first + " readOnly=OFF",
                              "debug find instance host=127.0.0.1 port=" + second,
                          }));

  // With no writable server left, the last check's error comes back as it is, without the "failed
  // to connect" text around it.
  FakeServer ro1(answering("on")), ro2(answering("on"));
  c = NewConnectorConfig(parsed(conn(ro1, ro2))).Connect(Context::Background());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "connection is not read write");
}

TEST(Endpoints, ACheckResultOfAnotherTypeFails) {
  auto steps = startupSteps();
  steps.push_back(expect('Q'));
  // Type 25 is PostgreSQL's text, so "f" arrives as Text where the check expects Bool. As a
  // boolean it would mean false and pass as primary, so only the type can cause the failure.
  steps.push_back(sendBytes(rowDescription({{"pg_is_in_recovery", 25}}) + dataRow({"f"}) + commandComplete("SELECT 1") +
                            readyForQuery()));
  FakeServer s(steps);
  auto c = NewConnectorConfig(parsed("host=127.0.0.1 port=" + std::to_string(s.port()) +
                                     " user=u sslmode=disable target_session_attrs=primary"))
               .Connect(Context::Background());
  ASSERT_FALSE(c);
  // A wrong type gives the same error as a server that really is in recovery; only the log entry
  // would tell them apart.
  EXPECT_EQ(c.error().message(), "connection is not primary instance");
}

}  // namespace
}  // namespace drovik
