/*
 * Runs ServeContent behind a server with raw requests, and checks the media type and HTTP date
 * functions directly against tables. The server test sends conditions and ranges against ten bytes
 * of content with a fixed modification time, then compares status, body and headers. The
 * formatting tests pin exact output, and the parsing ones include input that must be refused.
 */
#include "platform/http/serve_content.h"

#include <gtest/gtest.h>

#include "platform/http/mime.h"
#include "platform/http/test_client_test.h"

namespace vorn::platform::http {
namespace {

using testing::RawClient;

class ServeContentTest : public testing::ServerFixture {};

TEST_F(ServeContentTest, ConditionsAndRanges) {
  const SysTime modtime = SysTime(std::chrono::seconds(1704164645));  // Tue, 02 Jan 2024 03:04:05 GMT
  const std::string lastModified = "Tue, 02 Jan 2024 03:04:05 GMT";
  const std::string earlier = "Tue, 02 Jan 2024 03:04:04 GMT";
  Start([&](ResponseWriter& w, Request& r) {
    StringContent content("0123456789");
    w.Header().Set("Content-Type", "application/octet-stream");
    // The extra 700 ms are finer than a Last-Modified date can hold. The "not modified since" and
    // "if-range matches" cases would fail if the comparison kept that fraction.
    ServeContent(w, r, "a.vorn", modtime + std::chrono::milliseconds(700), content);
  });
  struct Case {
    const char* name;
    std::string headers;
    int status;
    std::string body;
    std::string contentRange;
  };
  // The content has offsets 0 to 9, so "8-" gives two bytes and "10-" starts just past the end. A
  // malformed range gets 416 without a Content-Range, while one past the end names the size.
  const Case cases[] = {
      {"whole", "", 200, "0123456789", ""},
      {"one range", "Range: bytes=2-4\r\n", 206, "234", "bytes 2-4/10"},
      {"suffix", "Range: bytes=-3\r\n", 206, "789", "bytes 7-9/10"},
      {"open end", "Range: bytes=8-\r\n", 206, "89", "bytes 8-9/10"},
      {"end past the size", "Range: bytes=5-99\r\n", 206, "56789", "bytes 5-9/10"},
      {"start past the size", "Range: bytes=10-\r\n", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"another unit", "Range: items=1-2\r\n", 416, "invalid range\n", ""},
      {"reversed", "Range: bytes=4-2\r\n", 416, "invalid range\n", ""},
      {"several ranges are served whole", "Range: bytes=0-1,3-4\r\n", 200, "0123456789", ""},
      {"not modified since", "If-Modified-Since: " + lastModified + "\r\n", 304, "", ""},
      {"modified since", "If-Modified-Since: " + earlier + "\r\n", 200, "0123456789", ""},
      {"unparsable date is ignored", "If-Modified-Since: yesterday\r\n", 200, "0123456789", ""},
      {"modified after the condition", "If-Unmodified-Since: " + earlier + "\r\n", 412, "", ""},
      {"unmodified", "If-Unmodified-Since: " + lastModified + "\r\n", 200, "0123456789", ""},
      {"if-range matches", "Range: bytes=0-0\r\nIf-Range: " + lastModified + "\r\n", 206, "0", "bytes 0-0/10"},
      {"if-range differs", "Range: bytes=0-0\r\nIf-Range: " + earlier + "\r\n", 200, "0123456789", ""},
  };
  RawClient c(addr_);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.Send("GET /f HTTP/1.1\r\nHost: a\r\n" + tc.headers + "\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_EQ(r->headers["content-range"], tc.contentRange);
    // The length must be that of the part sent, so 3 for bytes 2-4 and not 10.
    if (tc.status == 200 || tc.status == 206) {
      EXPECT_EQ(r->headers["last-modified"], lastModified);
      EXPECT_EQ(r->headers["content-length"], std::to_string(tc.body.size()));
      EXPECT_EQ(r->headers["content-type"], "application/octet-stream");
      EXPECT_EQ(r->headers["accept-ranges"], "bytes");
    }
  }
}

TEST(ContentDisposition, FormatMediaType) {
  struct Case {
    const char* type;
    MediaParams params;
    const char* want;
  };
  // A plain token goes unquoted, a space or quote brings quoting with backslashes, and non-ASCII
  // or control characters bring the percent-encoded UTF-8 form, where ', * and % are escaped too.
  // 'C' (0x43) sorts before 'a' (0x61), so charset comes first. A bad type or parameter name gives
  // an empty string.
  const Case cases[] = {
      {"attachment", {{"filename", "report.vorn"}}, "attachment; filename=report.vorn"},
      {"attachment", {{"filename", "my report.vorn"}}, "attachment; filename=\"my report.vorn\""},
      {"attachment", {{"filename", "a\"b\\c.vorn"}}, "attachment; filename=\"a\\\"b\\\\c.vorn\""},
      {"attachment", {{"filename", "版本 1.vorn"}}, "attachment; filename*=utf-8''%E7%89%88%E6%9C%AC%201.vorn"},
      {"attachment", {{"filename", "a'b*%.vorn\x01"}}, "attachment; filename*=utf-8''a%27b%2A%25.vorn%01"},
      // Parameters go in byte order of the names as given, then are lower-cased.
      {"Text/HTML", {{"Charset", "utf-8"}, {"a", "1"}}, "text/html; charset=utf-8; a=1"},
      {"bad type", {}, ""},
      {"attachment", {{"bad name", "x"}}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(FormatMediaType(tc.type, tc.params), tc.want);
  }
}

TEST(ContentDisposition, ParseMediaTypeReadsWhatFormatWrites) {
  for (std::string name : {"report.vorn", "my \"x\" report.vorn", "版本 1.vorn"}) {
    SCOPED_TRACE(name);
    auto mt = ParseMediaType(FormatMediaType("attachment", {{"filename", name}}));
    ASSERT_TRUE(mt) << mt.error().message();
    EXPECT_EQ(mt->Type, "attachment");
    EXPECT_EQ(mt->Params["filename"], name);
  }
  // The numbered pieces join into one value: piece 0 is percent-encoded UTF-8, piece 1 a plain
  // quoted string.
  auto joined = ParseMediaType("form-data; name=f; filename*0*=utf-8''%E7%89%88; filename*1=\".vorn\"");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Params["filename"], "版.vorn");
  EXPECT_FALSE(ParseMediaType("form-data; name=a; name=b"));
  EXPECT_FALSE(ParseMediaType("; x=1"));
}

TEST(HTTPTime, FormatsAndParses) {
  const SysTime t = SysTime(std::chrono::seconds(1704164645));
  // The fraction is cut, not rounded, so 999 ms stay in second 05. The next two cover a time
  // before the epoch and the leap day of 2000.
  EXPECT_EQ(FormatHTTPTime(t + std::chrono::milliseconds(999)), "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_EQ(FormatHTTPTime(SysTime(std::chrono::seconds(-86400))), "Wed, 31 Dec 1969 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPTime(SysTime(std::chrono::seconds(951782400))), "Tue, 29 Feb 2000 00:00:00 GMT");
  // The three date forms HTTP accepts: the usual one, the one with a two-digit year, and the C
  // asctime form with its day padded by a space. They must give the same instant.
  for (const char* s : {"Tue, 02 Jan 2024 03:04:05 GMT", "Tuesday, 02-Jan-24 03:04:05 GMT", "Tue Jan  2 03:04:05 2024"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(ParseHTTPTime(s), t);
  }
  // Refused for having no text, a zone other than GMT, a day April lacks, and a format HTTP does
  // not use.
  for (const char* s : {"", "Tue, 02 Jan 2024 03:04:05 UTC", "Tue, 31 Apr 2024 03:04:05 GMT", "2024-01-02T03:04:05Z"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(ParseHTTPTime(s));
  }
}

}  // namespace
}  // namespace vorn::platform::http
