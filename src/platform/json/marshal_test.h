#pragma once
// Record JSON in tests: a failure to write or read fails the test, with the error's text, and
// yields an empty text or a default record so the test can go on to its comparisons.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/record.h"

namespace vorn::platform::json::fixture {

template <class T>
std::string marshal(const T& v) {
  auto text = json::Marshal(v);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message());
  return text.value_or("");
}

template <class T>
T unmarshal(std::string_view text) {
  auto v = json::Unmarshal<T>(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message());
  return v.value_or(T{});
}

}  // namespace vorn::platform::json::fixture
