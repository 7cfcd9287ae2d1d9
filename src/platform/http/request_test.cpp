/*
 * Checks that stacked body limits stop a read at the smallest one, and that a hand-built request
 * and a recorder show the parsed target and the headers as they stood when the reply began.
 */
#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace vorn::platform::http {
namespace {

TEST(Request, BodyLimit) {
  struct Case {
    std::size_t size;
    std::vector<std::int64_t> limits;  // applied in order; the smallest wins
    bool tooLarge;
  };
  // Sizes sit at the limit and one past it. In the last case the newer limit of 20 still has room
  // after ten bytes, but the older one below it fails the read and the error passes up.
  const Case cases[] = {
      {10, {10}, false}, {11, {10}, true}, {0, {0}, false}, {1, {0}, true},
      {10, {20, 10}, false}, {11, {10, 20}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.size << " bytes");
    Request r = NewTestRequest("POST", "/api/v1/uploads?name=a.vorn", std::string(tc.size, 'b'));
    for (auto l : tc.limits) r.SetBodyLimit(l);
    auto body = ReadAll(r.Body());
    if (tc.tooLarge) {
      ASSERT_FALSE(body);
      EXPECT_TRUE(body.error().Is(ErrBodyTooLarge));
      char buf[4];
      auto again = r.Body().Read(buf);
      EXPECT_FALSE(again);  // the failure stays
    } else {
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(body->size(), tc.size);
    }
  }
}

TEST(Request, HandMadeRequestAndRecorder) {
  Request r = NewTestRequest("GET", "/api/v1/task-events?after=7");
  EXPECT_EQ(r.Path, "/api/v1/task-events");
  EXPECT_EQ(r.Query().Get("after"), "7");
  ResponseRecorder w;
  w.Header().Set("Content-Type", "text/event-stream");
  ASSERT_TRUE(w.Write("data: 1\n\n"));
  ASSERT_TRUE(w.Flush());
  w.Header().Set("Late", "x");  // after the status: not part of the reply
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/event-stream");
  EXPECT_FALSE(w.SentHeader.Has("Late"));
  EXPECT_EQ(w.Body, "data: 1\n\n");
  EXPECT_EQ(w.Flushes, 1);
}

}  // namespace
}  // namespace vorn::platform::http
