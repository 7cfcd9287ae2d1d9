// The libcurl client against a scripted loopback server.
#include "platform/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/crypto/hash.h"
#include "support/channel_server.h"
#include "support/servers.h"

namespace vorn::platform::http {
namespace {

using testsupport::ChannelServer;
using testsupport::Script;

// Drives the HTTP client against a scripted server on the loopback address and checks bodies, ways
// of ending, redirects and URL parsing. A request test registers a script for each path and then
// calls Get, which can succeed before the body has arrived. The body is then pulled by readAll in
// pieces of at most `chunk` bytes: a read of 0 bytes ends it, and an error discards what was
// gathered. `chunk` must be above 0, since an empty buffer could not be told from the end of the
// body.
Result<std::string> readAll(Response& r, std::size_t chunk) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(Client, BodiesLargerThanTheHoldBufferArriveExactly) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ChannelServer s(tls);
    // The size, 3145735 bytes, is no multiple of the 1000-byte read buffer, so the end of the body
    // falls inside a buffer. Random bytes make lost or swapped pieces show.
    const std::string body = crypto::RandomBytes(3 * 1024 * 1024 + 7);
    Script withLength;
    withLength.Body = body;
    Script noLength = withLength;
    noLength.NoLength = true;
    s.On("/with", withLength);
    s.On("/without", noLength);
    Client c;
    // The TLS round needs the server's own authority here, or its certificate would not be
    // accepted.
    c.Settings.CAFile = s.CAFile();
    for (const char* path : {"/with", "/without"}) {
      SCOPED_TRACE(path);
      auto r = c.Get(Context::Background(), {s.Origin() + path, {}});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ((*r)->Status, 200);
      // The conversion makes this compare text; two char pointers would be compared by address.
      if (std::string(path) == "/with") {
        EXPECT_EQ((*r)->ContentLength, static_cast<std::int64_t>(body.size()));
      } else {
        EXPECT_FALSE((*r)->ContentLength.has_value());
      }
      auto got = readAll(**r, 1000);
      ASSERT_TRUE(got) << got.error().message();
      // Comparing digests keeps a failure message to 64 characters a side instead of megabytes of
      // binary data.
      EXPECT_EQ(crypto::SHA256Hex(*got), crypto::SHA256Hex(body));
    }
  }
}

TEST(Client, EndsOnTheContextOrItsOwnTimeout) {
  ChannelServer s;
  Script slow;
  slow.Body = std::string(512 * 1024, 'x');
  // The script announces 1 GiB, sends 512 KiB and keeps the connection open, so the read can end
  // neither with a full body nor with a close.
  slow.Length = 1 << 30;
  slow.HoldOpen = true;
  s.On("/slow", slow);
  Script stall;
  stall.Stall = true;
  s.On("/stall", stall);

  // Cancelled while the body is being read.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Client c;
  auto r = c.Get(ctx, {s.Origin() + "/slow", {}});
  ASSERT_TRUE(r) << r.error().message();
  // The cancel comes from another thread while readAll is waiting for data. The thread is declared
  // after `cancel`, so it is joined before that goes away.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto got = readAll(**r, 65536);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled)) << got.error().message();

  // The client's own bound while no answer comes.
  Client bounded;
  // The background context never ends, so the 200 ms set here are what must stop the request.
  bounded.Settings.Timeout = std::chrono::milliseconds(200);
  auto timedOut = bounded.Get(Context::Background(), {s.Origin() + "/stall", {}});
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(ErrorKind::Timeout)) << timedOut.error().message();
  EXPECT_THAT(timedOut.error().message(), ::testing::StartsWith("Get \"" + s.Origin() + "/stall\": "));

  // Nobody listening.
  auto refused = c.Get(Context::Background(), {"http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/", {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::Network)) << refused.error().message();
}

TEST(Client, RedirectsOnlyThroughThePolicyAndWithoutCookies) {
  ChannelServer s;
  Script hop;
  hop.Status = 302;
  hop.Location = "/b?x=1";
  hop.Headers = {{"Set-Cookie", "session=1; Path=/"}};
  s.On("/a", hop);
  Script end;
  end.Body = "done";
  s.On("/b", end);

  // Without a CheckRedirect the 302 itself is the answer, and /b is never asked for.
  Client none;
  auto r = none.Get(Context::Background(), {s.Origin() + "/a", {}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->Status, 302);
  EXPECT_EQ((*r)->Header.Get("Location"), "/b?x=1");
  EXPECT_EQ(s.Requests("/b"), 0);

  std::vector<std::string> judged;
  Client follow;
  // The policy gets the resolved target and the URLs visited so far. An empty Status lets the
  // redirect go on, and an error ends the request.
  follow.CheckRedirect = [&](const URL& to, const std::vector<URL>& via) -> Status {
    judged.push_back(to.String() + " after " + std::to_string(via.size()));
    return {};
  };
  Header h;
  h.Set("X-Probe", "kept");
  auto f = follow.Get(Context::Background(), {s.Origin() + "/a", h});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ((*f)->Status, 200);
  EXPECT_EQ((*f)->URL, s.Origin() + "/b?x=1");
  EXPECT_EQ(readAll(**f, 16).value(), "done");
  EXPECT_THAT(judged, ::testing::ElementsAre(s.Origin() + "/b?x=1 after 1"));
  auto seen = s.SeenRequests();
  // The three are /a from the first client, then /a and /b from the second, so index 2 is the
  // followed request.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].Target, "/b?x=1");
  EXPECT_EQ(seen[2].Headers["x-probe"], "kept");
  // The redirect set a cookie for the whole site, yet the next request must not carry it, while
  // the caller's own header is passed on.
  EXPECT_EQ(seen[2].Headers.count("cookie"), 0u);
  EXPECT_EQ(seen[2].Headers.count("accept-encoding"), 0u);

  follow.CheckRedirect = [](const URL&, const std::vector<URL>&) -> Status { return Fail(Error("no further")); };
  auto refused = follow.Get(Context::Background(), {s.Origin() + "/a", {}});
  ASSERT_FALSE(refused);
  // The message names the target that was refused, not the URL first asked for.
  EXPECT_EQ(refused.error().message(), "Get \"" + s.Origin() + "/b?x=1\": no further");
}

TEST(ParseURL, PartsAsWritten) {
  struct Row {
    std::string text;
    std::string want;  // scheme|userinfo|host|port|path|query|fragment, or "invalid"
  };
  // The scheme is lowered, but the host keeps its case and the path its dot segments and escapes.
  // A missing path becomes "/". A "-" marks an absent query or fragment, so "/p?" gives an empty
  // query and "/p" none.
  const std::vector<Row> rows = {
      {"HTTPS://Host.Example:8443/a/../b%2F?q=1#f", "https||Host.Example|8443|/a/../b%2F|q=1|f"},
      {"http://h.example", "http||h.example||/|-|-"},
      {"http://h.example/p?", "http||h.example||/p||-"},
      {"http://@h.example/p", "http|user|h.example||/p|-|-"},
      {"https://u:p@h.example/p", "https|user|h.example||/p|-|-"},
      {"https://[::1]:9/p", "https||[::1]|9|/p|-|-"},
      {"http:///x", "invalid"},
      {"/only/a/path", "invalid"},
      {"h.example/p", "invalid"},
      {"http://h.example/a b", "invalid"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto u = ParseURL(r.text);
    std::string got = "invalid";
    if (u) {
      got = u->Scheme + "|" + (u->HasUserInfo ? "user" : "") + "|" + u->Host + "|" + u->Port + "|" + u->Path + "|" +
            u->Query.value_or("-") + "|" + u->Fragment.value_or("-");
    } else {
      // Failed rows must also carry this one error, so a caller can test for it.
      EXPECT_TRUE(u.error().Is(ErrInvalidURL));
    }
    EXPECT_EQ(got, r.want);
  }
}

}  // namespace
}  // namespace vorn::platform::http
