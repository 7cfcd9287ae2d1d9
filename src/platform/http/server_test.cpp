/*
 * Drives the HTTP/1 server through real connections and checks what a client sees on the wire:
 * status, framing, timing and whether the connection ends. A test hands a handler to Start, then
 * sends hand-written request bytes to addr_ with a RawClient, so broken or partial input goes out
 * exactly as spelled. Handlers run on connection threads, so promises and atomics carry their
 * findings back to the test body, and promises also hold a handler in place until the test lets it
 * go. Timing checks use a lower bound a little under the configured limit and a loose upper one.
 * The last test works on Listener alone, without a server.
 */
#include "platform/http/server.h"

#include <atomic>
#include <filesystem>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http/test_client_test.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace vorn::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::ServerFixture;
using testing::Since;
namespace json = platform::json;

class HTTPServer : public ServerFixture {};

// Sets neither status nor length: the first Write makes it a 200, and two bytes stay in the small
// buffer, so the reply goes out with its length once the handler returns.
void ok(ResponseWriter& w, Request&) { (void)w.Write("ok"); }

TEST_F(HTTPServer, ParsesTheRequest) {
  // Carries the result from the connection's thread to the test body. A promise takes one value,
  // so this handler can serve a single request.
  std::promise<std::string> seen;
  Start([&](ResponseWriter& w, Request& r) {
    auto c = r.Cookie("vorn_session");
    // One joined string lets a single comparison cover every field. Path turns "%20" into a space
    // and Query() turns "x+y%21" into "x y!", while RawQuery keeps the escapes. The peer's port is
    // not predictable, so only the prefix of RemoteAddr is tested: rfind from position 0 returns 0
    // when the string starts with it.
    std::string s = r.Method + "|" + r.Path + "|" + r.RawQuery + "|" + r.Query().Get("name") + "|" +
                    r.Header.Get("x-custom") + "|" + (c ? c->Value : "-") + "|" + r.Host + "|" +
                    std::to_string(r.RemoteAddr.rfind("127.0.0.1:", 0) == 0);
    seen.set_value(s);
    ok(w, r);
  });
  RawClient c(addr_);
  c.Send("GET /api/v1/a%20b?name=x+y%21&k=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-CUSTOM: v\r\n"
         "Cookie: other=1; vorn_session=abc\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(seen.get_future().get(), "GET|/api/v1/a b|name=x+y%21&k=1|x y!|v|abc|127.0.0.1|1");
}

TEST_F(HTTPServer, RejectsMalformedRequests) {
  // A complete, valid request placed behind a body whose end cannot be known. A server that
  // answered the first request and read on would serve this one too, and the second reply would
  // show it.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Most rows fail with 400. An expectation the server does not know gets 417, and a transfer
  // coding it does not undo gets 501 even though chunked correctly comes last.
  const Case cases[] = {
      {"no host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"garbage", "HELLO\r\n\r\n", 400},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", 417},
      // A body whose end is unknown: what follows must not be served as a request of its own.
      {"chunked not last", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled, 400},
      {"chunked not last, two fields",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, 400},
      {"no chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, 400},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"coding not undone", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
  };
  Start(ok);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(addr_);
    c.Send(tc.request);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    // Getting nothing for 300 ms is the pass here. The close is checked separately, because a
    // connection left open could still serve the leftover bytes later.
    EXPECT_FALSE(c.Read(300ms)) << "a second reply";
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
  RawClient plain(addr_);  // the one coding understood, in any letter case
  plain.Send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n");
  auto r = plain.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HTTPServer, FramesTheReply) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.Path == "/small") (void)w.Write("hello");
    if (r.Path == "/large") (void)w.Write(std::string(10000, 'x'));
    if (r.Path == "/declared") {
      // "abc" uses up the three declared bytes, so "d" would run past the length the client was
      // told. That write must fail, and the reply must still arrive whole as "abc".
      w.Header().Set("Content-Length", "3");
      (void)w.Write("abc");
      EXPECT_TRUE(w.Write("d").error().Is(ErrContentLength));
    }
    if (r.Path == "/nobody") {
      // A 304 reply never carries a body, so the write is refused rather than sent, where the
      // client would take the bytes for the start of the next reply.
      w.WriteHeader(304);
      EXPECT_TRUE(w.Write("x").error().Is(ErrBodyNotAllowed));
    }
    if (r.Path == "/split") {
      // Written out raw, the line break in the value would make "Injected: 1" a header field of
      // its own. The loop below looks for that field in each reply.
      w.Header().Set("Bad\r\nName", "x");
      w.Header().Set("X-Value", "a\r\nInjected: 1");
      (void)w.Write("s");
    }
  });
  struct Case {
    const char* path;
    int status;
    std::string body;
    bool chunked;
  };
  // Five bytes fit the buffer and go out with a length; 10000 outgrow it before the handler
  // returns, so the length is not known in time and the reply is chunked.
  const Case cases[] = {
      {"/small", 200, "hello", false},
      {"/large", 200, std::string(10000, 'x'), true},
      {"/declared", 200, "abc", false},
      {"/nobody", 304, "", false},
      {"/split", 200, "s", false},
  };
  RawClient c(addr_);  // all on one kept-alive connection
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    c.Send(std::string("GET ") + tc.path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_EQ(r->chunked, tc.chunked);
    // Persistence is the default in HTTP/1.1, so a reply that keeps the connection open needs no
    // Connection field.
    EXPECT_FALSE(r->headers.count("connection"));
    EXPECT_FALSE(r->headers.count("injected"));
    EXPECT_TRUE(r->headers.count("date"));
  }
  // The handler looks at the path, not the method, so it writes "hello" for HEAD as well. The
  // reply must declare those 5 bytes without sending them.
  c.Send("HEAD /small HTTP/1.1\r\nHost: a\r\n\r\n");
  auto head = c.Read(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers["content-length"], "5");
  c.Send("GET /small HTTP/1.1\r\nHost: a\r\n\r\n");  // nothing of the HEAD body is in between
  auto after = c.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hello");
}

TEST_F(HTTPServer, FlushSendsEarly) {
  // Holds the handler between its two events. Since the value is set only after the client has
  // seen the first event, Flush must have sent it, not the handler's return. If a failed assertion
  // leaves the test early, destroying the promise also makes the future ready, so the handler does
  // not hang.
  std::promise<void> release;
  // A shared future can be copied, which the handler needs: std::function accepts only copyable
  // callables, and a plain future is not.
  auto released = release.get_future().share();
  // The handler keeps its own copy: it still runs after the test body has returned.
  Start([released](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("event: heartbeat\n\n");
    ASSERT_TRUE(w.Flush());
    released.wait();
    (void)w.Write("event: end\n\n");
  });
  RawClient c(addr_);
  c.Send("GET /events HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got;
  auto until = std::chrono::steady_clock::now() + 3s;
  // The header and the first event may arrive in separate pieces, so the text is gathered until
  // the word shows up or 3 seconds have passed.
  while (got.find("heartbeat") == std::string::npos && std::chrono::steady_clock::now() < until) {
    auto s = c.ReadSome(100ms);
    ASSERT_TRUE(s);
    got += *s;
  }
  // At the time of the flush the full length is still unknown, so the reply has to be chunked.
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(got.find("event: heartbeat"), std::string::npos);
  release.set_value();
}

// A reply given up part way must never read as whole: a chunked body gets no last chunk and
// the connection ends; a reply still held is not sent at all.
TEST_F(HTTPServer, AbortedReplyEndsTheConnection) {
  Start([](ResponseWriter& w, Request& r) {
    (void)w.Write(std::string(r.Path == "/large" ? 10000 : 10, 'x'));
    w.Abort();
    EXPECT_FALSE(w.Write("more"));
  });
  // The two paths cover both states of a reply: 10000 bytes have outgrown the buffer, so the
  // header and some data may already be out, while 10 bytes are still held.
  for (const char* path : {"/large", "/small"}) {
    SCOPED_TRACE(path);
    RawClient c(addr_);
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string got;
    auto until = std::chrono::steady_clock::now() + 5s;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < until) {
      auto s = c.ReadSome(100ms);
      // A failed read counts as the end of the connection. A successful one, even if empty, keeps
      // the loop going until the 5 seconds are over.
      if (!s) closed = true;
      else got += *s;
    }
    EXPECT_TRUE(closed);
    // This is the last chunk. A data chunk cannot match by accident, even with a size ending in 0
    // such as 2710 (10000 in hex), because its size line is followed by data and not by an empty
    // line.
    EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos);
    EXPECT_EQ(got.find("more"), std::string::npos);
    if (std::string_view(path) == "/large") {
      EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
    } else {
      EXPECT_EQ(got, "");
    }
  }
}

// Timeouts of the server and of the handler, each checked against the time it took.
TEST_F(HTTPServer, Timeouts) {
  ServerOptions opts;
  opts.ReadHeaderTimeout = 300ms;
  opts.IdleTimeout = 400ms;
  Start(ok, opts);
  {
    SCOPED_TRACE("a header that never ends is dropped at the header timeout");
    RawClient c(addr_);
    auto t0 = std::chrono::steady_clock::now();
    c.Send("GET / HTTP/1.1\r\nHost: a\r\n");
    std::this_thread::sleep_for(150ms);
    c.Send("X-Slow: 1\r\n");  // bytes still arriving do not extend the limit
    EXPECT_TRUE(c.ClosedWithin(3s));
    // The server starts its clock at its own moment, not exactly at t0, so the lower bound sits 50
    // ms under the 300 ms limit.
    EXPECT_GE(Since(t0), 250ms);
    EXPECT_LT(Since(t0), 1500ms);
  }
  {
    SCOPED_TRACE("a kept-alive connection is closed after the idle timeout");
    RawClient c(addr_);
    c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(c.Read());
    // Taken after the reply was read, when the server may already have begun its idle wait; hence
    // 300 ms as the lower bound for a 400 ms timeout.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.ClosedWithin(3s));
    EXPECT_GE(Since(t0), 300ms);
  }
  {
    SCOPED_TRACE("an idle wait shorter than the timeout keeps the connection");
    RawClient c(addr_);
    c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(c.Read());
    std::this_thread::sleep_for(200ms);
    c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(HTTPServer, DeadlinesEndWithTheirRequest) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.Path == "/first") {
      // Both deadlines are absolute and pass 100 ms from here, long after this short reply is
      // done. Were they left on the connection, the second request would fail: its body read would
      // give 500, or its reply could not be written.
      ASSERT_TRUE(w.SetReadDeadline(Clock::now() + 100ms));
      ASSERT_TRUE(w.SetWriteDeadline(Clock::now() + 100ms));
      (void)w.Write("first");
      return;
    }
    std::this_thread::sleep_for(300ms);  // both deadlines of the first request have passed
    auto body = ReadAll(r.Body());
    if (!body) {
      w.WriteHeader(500);
      return;
    }
    (void)w.Write("second:" + *body);
  });
  RawClient c(addr_);
  c.Send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n");
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->body, "first");
  c.Send("POST /second HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n");
  // Sending the body apart from its header makes the server read it from the socket during the
  // second request, so a leftover read deadline would be hit.
  std::this_thread::sleep_for(200ms);
  c.Send("body");
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(r2->body, "second:body");
}

TEST_F(HTTPServer, HeaderCap) {
  Start(ok);
  // The header counts from the request line to the empty line that ends it.
  auto request = [](std::size_t total) {
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    // The 4 is the closing pair of line ends. The text before the padding is 32 bytes, so a total
    // of 1048576 needs 1048540 of padding. A total below 36 would wrap around, as the subtraction
    // is unsigned.
    std::size_t pad = total - head.size() - 4;
    return head + std::string(pad, 'p') + "\r\n\r\n";
  };
  struct Case {
    std::size_t size;
    int status;
    bool closed;
  };
  // Start is given no options, so the default MaxHeaderBytes of 1 << 20 applies. The cap is
  // inclusive: a header of exactly that size is served, one byte more gets 431.
  const Case cases[] = {{1 << 20, 200, false}, {(1 << 20) + 1, 431, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.size);
    RawClient c(addr_);
    std::string req = request(tc.size);
    ASSERT_EQ(req.size(), tc.size);
    c.Send(req);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.closed) {
      EXPECT_EQ(r->headers["connection"], "close");
      EXPECT_TRUE(c.ClosedWithin(2s));
    }
  }
}

// The handler caps the body at 1000 bytes and answers 413 when it is exceeded.
TEST_F(HTTPServer, BodyCap) {
  constexpr std::int64_t cap = 1000;
  Start([](ResponseWriter& w, Request& r) {
    // A chunked body has the length -1 and passes this check whatever its size, so the limit set
    // below has to catch it.
    if (r.ContentLength > cap) {  // declared too large: answered before the body is read
      w.WriteHeader(413);
      return;
    }
    r.SetBodyLimit(cap);
    auto body = ReadAll(r.Body());
    if (!body) {
      // Tells a body over the cap from one that is broken: the chunk size "zz" fails the read with
      // another error and becomes 400.
      w.WriteHeader(body.error().Is(ErrBodyTooLarge) ? 413 : 400);
      return;
    }
    (void)w.Write(std::to_string(body->size()));
  });
  // Builds a chunked body of n bytes in pieces of up to 300, with sizes in hex. For 1000 they are
  // 12c, 12c, 12c and 64; for 1001 the last is 65, so the cap is crossed inside a chunk and not at
  // its edge.
  auto chunked = [](std::size_t n) {
    std::string out;
    std::size_t left = n;
    while (left > 0) {
      std::size_t piece = std::min<std::size_t>(left, 300);
      out += fmt::format("{:x}\r\n", piece) + std::string(piece, 'c') + "\r\n";
      left -= piece;
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool closed;
  };
  const std::string lenHead = "POST /u HTTP/1.1\r\nHost: a\r\nContent-Length: ";
  const std::string chunkHead = "POST /u HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"length at the cap", lenHead + "1000\r\n\r\n" + std::string(1000, 'l'), 200, false},
      {"length one over, declared", lenHead + "1001\r\n\r\n" + std::string(1001, 'l'), 413, true},
      {"chunked at the cap", chunkHead + chunked(1000), 200, false},
      {"chunked one over", chunkHead + chunked(1001), 413, true},
      {"declared huge, body never sent", lenHead + "40000000\r\n\r\n", 413, true},
      {"bad chunk", chunkHead + "zz\r\n", 400, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(addr_);
    c.Send(tc.request);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(r->body, "1000");
    }
    if (tc.closed) {
      EXPECT_EQ(r->headers["connection"], "close");
      EXPECT_TRUE(c.ClosedWithin(2s));
    } else {
      // A GET without a body yields "0". Anything left of the previous body, even its last chunk,
      // would be read as the start of this request and spoil it.
      c.Send("GET /u HTTP/1.1\r\nHost: a\r\n\r\n");  // the connection is still in step
      auto next = c.Read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "0");
    }
  }
}

TEST_F(HTTPServer, ExpectContinue) {
  std::atomic<bool> reading{false};
  Start([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/reject") {
      w.WriteHeader(413);
      return;
    }
    std::this_thread::sleep_for(200ms);
    // Set after the pause and just before the first read. If the client gets its 100 while this is
    // still false, the server sent it on seeing the header and not on the read.
    reading = true;
    auto body = ReadAll(r.Body());
    (void)w.Write(body ? *body : "error");
  });
  {
    SCOPED_TRACE("100 Continue only once the handler reads");
    RawClient c(addr_);
    c.Send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    auto interim = c.Read(3s);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    EXPECT_TRUE(reading.load());
    c.Send("hello");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
  }
  {
    SCOPED_TRACE("a refusal sends no 100 and closes");
    RawClient c(addr_);
    c.Send("POST /reject HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    auto r = c.Read(3s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    // The five announced bytes were neither asked for nor sent, so the server cannot tell whether
    // the next bytes would be body or a new request. Closing settles that.
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
}

// A client that never reads: the handler's writes end at its deadline, or at once on Close.
TEST_F(HTTPServer, StalledClient) {
  std::promise<std::pair<Error, std::chrono::milliseconds>> outcome;
  std::atomic<bool> useDeadline{true};
  Start([&](ResponseWriter& w, Request&) {
    auto t0 = std::chrono::steady_clock::now();
    // Set once before the loop and absolute, so writes that succeed at first do not push it back.
    if (useDeadline) (void)w.SetWriteDeadline(Clock::now() + 300ms);
    // Each write adds 64 KiB that nobody reads. Early ones may succeed while the buffers along the
    // way fill up; then one blocks until the deadline ends it.
    std::string chunk(64 << 10, 'z');
    for (;;) {
      auto s = w.Write(chunk);
      if (!s) {
        outcome.set_value({s.error(), Since(t0)});
        return;
      }
    }
  });
  RawClient c(addr_, 4096);
  c.Send("GET /stall HTTP/1.1\r\nHost: a\r\n\r\n");
  auto [err, took] = outcome.get_future().get();
  EXPECT_TRUE(err.Is(net::ErrTimeout)) << err.message();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3000ms);
}

TEST_F(HTTPServer, CloseWakesBlockedHandlers) {
  struct Case {
    const char* name;
    // Blocks in one particular way and returns the message of the error that ended it. The test
    // accepts any text that is not empty, since the wording differs by case.
    std::function<std::string(ResponseWriter&, Request&)> block;
    std::string request;
  };
  const Case cases[] = {
      {"write to a client that never reads",
       [](ResponseWriter& w, Request&) {
         std::string chunk(64 << 10, 'z');
         for (;;) {
           auto s = w.Write(chunk);
           if (!s) return s.error().message();
         }
       },
       "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"read of a body that never comes",
       [](ResponseWriter&, Request& r) {
         auto b = ReadAll(r.Body());
         return b ? std::string("read") : b.error().message();
       },
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n"},
      {"wait on the request context",
       [](ResponseWriter& w, Request& r) {
         (void)w.Flush();
         r.context().wait();
         return r.context().err()->message();
       },
       "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Fresh for each row, because a promise takes only one value and every row starts a server of
    // its own.
    std::promise<void> entered;
    std::promise<std::string> woke;
    Start([&](ResponseWriter& w, Request& r) {
      entered.set_value();
      woke.set_value(tc.block(w, r));
    });
    RawClient c(addr_, 4096);
    c.Send(tc.request);
    entered.get_future().wait();
    // The handler reports before it calls block, so this pause gives it time to be truly blocked
    // when Close comes.
    std::this_thread::sleep_for(100ms);
    auto t0 = std::chrono::steady_clock::now();
    server_->Close();
    auto f = woke.get_future();
    // A bounded wait turns a handler that never wakes into a failure here, where a plain get()
    // would hang the test.
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(f.get().empty());
    EXPECT_LT(Since(t0), 1000ms);
    // Ends this row's server by hand so that the next row can start another. GoogleTest calls
    // TearDown again after the test, so the fixture must bear repeated calls.
    TearDown();
  }
}

TEST_F(HTTPServer, ContextEndsWhenTheClientLeaves) {
  std::promise<void> entered;
  std::promise<std::string> ended;
  Start([&](ResponseWriter& w, Request& r) {
    (void)w.Flush();
    entered.set_value();
    // The first call of context() starts the watch on the client, which may have left already by
    // then; the context must end either way. The 5 seconds keep a missed close from hanging the
    // test.
    if (!r.context().waitFor(5s)) {
      ended.set_value("still running");
      return;
    }
    ended.set_value(r.context().err()->message());
  });
  RawClient c(addr_);
  c.Send("GET /task-events HTTP/1.1\r\nHost: a\r\n\r\n");
  entered.get_future().wait();
  c.Close();
  EXPECT_EQ(ended.get_future().get(), "context canceled");
}

TEST_F(HTTPServer, Shutdown) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Start([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/slow") {
      entered.set_value();
      released.wait();
    }
    (void)w.Write("done");
  });
  // Has finished one request and waits for the next, which makes it idle for Shutdown, unlike the
  // connection below, whose handler is held.
  RawClient idle(addr_);
  idle.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  RawClient busy(addr_);
  busy.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  entered.get_future().wait();

  {
    SCOPED_TRACE("a request still open makes the deadline pass");
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    auto s = server_->Shutdown(ctx);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrDeadlineExceeded));
    EXPECT_TRUE(idle.ClosedWithin(1s));  // idle connections are closed at once
  }
  {
    SCOPED_TRACE("the open request finishes and the shutdown completes");
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 3s);
    // Shutdown blocks until the open request is done, and this thread must release that request,
    // so it runs on another one. That it can be called again after a failed attempt is part of the
    // test.
    auto done = std::async(std::launch::async, [&] { return server_->Shutdown(ctx); });
    std::this_thread::sleep_for(100ms);
    release.set_value();
    auto r = busy.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
    // The handler set no such field. The server adds it because it is shutting down and will not
    // take another request on this connection.
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(done.get());
  }
  RawClient late(addr_);  // nobody listens any more
  EXPECT_FALSE(late.connected());
}

// A connection that gets no thread is closed unanswered, and accepting goes on.
TEST_F(HTTPServer, ConnectionWithoutAThreadIsRefused) {
  ServerOptions opts;
  // A shift of 62 where size_t has 64 bits and of 30 where it has 32, so the stack asked for is a
  // quarter of what size_t can count.
  opts.ConnectionStackBytes = std::size_t{1} << (sizeof(std::size_t) * 8 - 2);  // no system makes that
  Start(ok, opts);
  // The second and third rounds matter most: they connect only if the accept loop outlived the
  // failure before them.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    RawClient c(addr_);
    ASSERT_TRUE(c.connected()) << "the server stopped accepting";
    c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_FALSE(c.Read(2s));
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
}

#ifdef _WIN32
// What bounds connections on Windows is sockets, which are handles, and nothing lists a
// process's own: each handle value (a multiple of four) is asked whether it is a socket.
long openDescriptors() {
  long n = 0;
  // Tries the values 4, 8, 12 and so on. Handles that are not sockets make the call fail and are
  // passed over, and a socket at 0x40000 or above would not be counted.
  for (std::uintptr_t h = 4; h < 0x40000; h += 4) {
    int type = 0;
    int len = sizeof type;
    if (::getsockopt(static_cast<SOCKET>(h), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0) ++n;
  }
  return n;
}
// The server's socket, the two sockets of its waker (Winsock waits on sockets only), and the
// client's end.
constexpr long kPerConnection = 4;
#else
// Counts the entries of /proc/self/fd. Reading the directory takes a descriptor too, but each call
// counts its own, so it cancels out in a difference. Where /proc is missing, ec is set, the loop
// never starts and the result is 0, which makes the test skip.
long openDescriptors() {
  long n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}
// The server's socket and one more for waking it, and the client's end.
constexpr long kPerConnection = 3;
#endif

// Descriptors bound how many connections a process holds: each costs a fixed few of them.
TEST_F(HTTPServer, ConnectionCostsTwoDescriptors) {
#ifndef _WIN32
  if (openDescriptors() == 0) GTEST_SKIP() << "no /proc here";
#endif
  Start(ok);
  constexpr int n = 50;
  // Taken after Start, so the listener's own descriptors are in both counts and drop out of the
  // difference.
  const long before = openDescriptors();
  // Keeps every client open until the count is taken. Client and server share this process, so
  // both ends are counted: 50 connections add 150 descriptors, or 200 on Windows.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<RawClient>(addr_));
    clients.back()->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  for (auto& c : clients) ASSERT_TRUE(c->Read());  // every one accepted and kept alive
  EXPECT_EQ(openDescriptors() - before, kPerConnection * n);
}

// Handlers run on the connection's own small stack; the deepest work of the API, a JSON body
// nested as deep as the reader allows, read, written and freed, fits on it.
TEST_F(HTTPServer, HandlersFitTheConnectionStack) {
  Start([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.Body());
    auto v = json::Parse(*body);
    if (!v) {
      w.WriteHeader(400);
      return;
    }
    auto text = json::Write(*v);
    (void)w.Write(text ? std::to_string(text->size()) : "unwritable");
  });
  // Taken from the parser's own default, so the test follows when that limit changes. Depth 3
  // would give "[[[]]]"; with no spaces to lose, the text written back has the same size as the
  // text read. A stack too small would crash the whole test program rather than fail one check.
  const std::size_t depth = json::ParseOptions{}.maxDepth;
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  RawClient c(addr_);
  c.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(nested.size()) + "\r\n\r\n" + nested);
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(nested.size()));
}

TEST(HTTPListener, AddressesAndErrors) {
  // Port 0 lets the system pick a free port. Addr must then report the port that was picked, since
  // callers have no other way here to learn where to connect.
  auto v4 = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ((*v4)->Addr().rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE((*v4)->Addr(), "127.0.0.1:0");
  auto v6 = Listener::Listen("[::1]:0");
  // A machine may have no IPv6, so a failure to listen there is accepted and only the form of the
  // address is checked.
  if (v6) {
    EXPECT_EQ((*v6)->Addr().rfind("[::1]:", 0), 0u);
  }
  // The first listener is still open on this very address, so a second one must fail, and its
  // message must name the step that did.
  auto taken = Listener::Listen((*v4)->Addr());
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("bind"), std::string::npos);
  EXPECT_FALSE(Listener::Listen("127.0.0.1"));
}

}  // namespace
}  // namespace vorn::platform::http
