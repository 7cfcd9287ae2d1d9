/*
 * Feeds a fixed multipart text through MultipartReader and compares what comes out with the
 * expected parts or error. Trickle stands in for the network and caps how many bytes one read
 * gives. readParts then drives the calls in the order the reader needs: NextPart, Read until it
 * gives 0, NextPart again, until nullptr. Errors from either call end up in the same Result, so a
 * case need not know which of the two reports it.
 */
#include "platform/http/multipart.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/http/server.h"

namespace vorn::platform::http {
namespace {

// Hands out its text a few bytes at a time, so delimiters fall across reads.
class Trickle : public Reader {
 public:
  Trickle(std::string s, std::size_t step) : s_(std::move(s)), step_(step) {}
  Result<std::size_t> Read(std::span<char> into) override {
    // The smallest of the caller's room, the step and what remains; once the text is used up this
    // is 0, which a Reader's caller takes as the end.
    std::size_t n = std::min({into.size(), step_, s_.size() - pos_});
    std::memcpy(into.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t step_, pos_ = 0;
};

// Every part as "form|file|body", read in reads of `readSize` bytes.
Result<std::vector<std::string>> readParts(MultipartReader& mr, std::size_t readSize) {
  std::vector<std::string> out;
  for (;;) {
    auto p = mr.NextPart();
    if (!p) return Fail(p.error());
    // A null part without an error is the closing delimiter, the only way out that returns the
    // collected parts; on an error they are dropped.
    if (!*p) return out;
    std::string body;
    std::vector<char> buf(readSize);
    for (;;) {
      auto n = (*p)->Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      body.append(buf.data(), *n);
    }
    out.push_back((*p)->FormName() + "|" + (*p)->FileName() + "|" + body);
  }
}

// One text for the awkward spots: a preamble and an epilogue to ignore, blanks after a delimiter,
// body lines that only begin like a delimiter, and a part with no bytes. The line end before a
// delimiter belongs to the delimiter, so the first body is "data" without "\r\n".
const std::string kBody =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"kind\"\r\n"
    "\r\n"
    "data\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\Users\\\\me\\\\pkg.vorn\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "line1\r\n--XyZnot-a-delimiter\r\n\r\n--Xy\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue";

TEST(Multipart, ReadsPartsInAnyPieces) {
  const std::vector<std::string> want = {
      "kind||data",
      "file|pkg.vorn|line1\r\n--XyZnot-a-delimiter\r\n\r\n--Xy",
      "empty||",
  };
  struct Case {
    std::size_t feed, read;
  };
  // From single bytes both ways, where a delimiter is never whole in one feed, up to 65536, where
  // the entire text arrives in one feed.
  for (auto tc : {Case{1, 1}, Case{3, 7}, Case{64, 2}, Case{1 << 16, 1 << 16}}) {
    SCOPED_TRACE(::testing::Message() << tc.feed << "/" << tc.read);
    Trickle body(kBody, tc.feed);
    MultipartReader mr(body, "XyZ");
    auto parts = readParts(mr, tc.read);
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(*parts, want);
  }
}

TEST(Multipart, SkipsUnreadPartsAndKeepsHeaders) {
  Trickle body(kBody, 5);
  MultipartReader mr(body, "XyZ");
  auto first = mr.NextPart();
  ASSERT_TRUE(first && *first);
  // This call also ends the life of the part behind `first`, so nothing may use that pointer from
  // here on.
  auto second = mr.NextPart();  // the first part's body is skipped
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->Header.Get("content-type"), "application/octet-stream");
  EXPECT_EQ((*second)->FileName(), "pkg.vorn");
  auto third = mr.NextPart();
  ASSERT_TRUE(third && *third);
  auto end = mr.NextPart();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);
}

TEST(Multipart, Errors) {
  struct Case {
    const char* name;
    std::string body;
    MultipartLimits limits;
    // Compared by address through Is, so the table holds pointers to the shared error objects.
    const Error* want;  // nullptr: any error
  };
  MultipartLimits tinyHeader;
  tinyHeader.MaxHeaderBytes = 40;
  MultipartLimits onePart;
  onePart.MaxParts = 1;
  MultipartLimits smallTotal;
  smallTotal.MaxTotalBytes = 50;
  const Case cases[] = {
      {"cut off in a body", "--b\r\n\r\nunfinished", {}, &ErrUnexpectedEOF},
      {"cut off in the header", "--b\r\nContent-Type: x", {}, &ErrUnexpectedEOF},
      {"no delimiter at all", "just text", {}, &ErrUnexpectedEOF},
      {"header too large", "--b\r\nX-Long: " + std::string(100, 'h') + "\r\n\r\nx\r\n--b--", tinyHeader,
       &ErrMultipartTooLarge},
      {"too many parts", "--b\r\n\r\n1\r\n--b\r\n\r\n2\r\n--b--", onePart, &ErrMultipartTooLarge},
      {"too many bytes", "--b\r\n\r\n" + std::string(100, 'x') + "\r\n--b--", smallTotal, &ErrMultipartTooLarge},
      {"junk after a delimiter", "--b\r\n\r\n1\r\n--b x\r\n\r\n2", {}, nullptr},
  };
  // The limits are set just low enough for their case: 108 header bytes against 40, a second part
  // against 1, a 100-byte body against 50. In the last case the blank after "--b" could be
  // padding, but the "x" behind it makes the line an error.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Trickle body(tc.body, 7);
    MultipartReader mr(body, "b", tc.limits);
    auto parts = readParts(mr, 16);
    ASSERT_FALSE(parts);
    if (tc.want) {
      EXPECT_TRUE(parts.error().Is(*tc.want)) << parts.error().message();
    }
  }
}

TEST(Multipart, BoundaryFromContentType) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"a b\"").value(), "a b");
  EXPECT_FALSE(MultipartBoundary("application/json"));
  EXPECT_FALSE(MultipartBoundary("multipart/form-data"));
}

}  // namespace
}  // namespace vorn::platform::http
