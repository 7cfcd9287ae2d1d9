#pragma once
// The reply and error form shared by every API handler: one JSON value per reply, errors as
// {"code", "message", "retryable"}, request bodies of one JSON value of at most 2 MiB.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/server.h"
#include "platform/json/record.h"

namespace vorn::workbench {

inline constexpr std::size_t maxRequestBody = 2 << 20;  // 2 MiB

// The error body. "retryable" is true only for the temporary refusal answered with 503.
struct problemBody {
  std::string Code;
  std::string Message;
  bool Retryable = false;
};

// The answer of a save or delete that has nothing else to say: {"saved": true}.
struct savedReply {
  bool Saved = true;
};

namespace detail {
// The header of a JSON reply, and its status.
void startReply(platform::http::ResponseWriter& w, int status);
void writeReply(platform::http::ResponseWriter& w, int status, platform::Result<std::string> json);
// The request body, at most maxRequestBody bytes; nullopt after answering 400 when it could not
// be read whole.
std::optional<std::string> readRequestBody(platform::http::ResponseWriter& w, platform::http::Request& r);
void invalidRequest(platform::http::ResponseWriter& w);
}  // namespace detail

// Answers `value` as one JSON text and a line end: "application/json; charset=utf-8",
// "no-store", "<", ">" and "&" escaped inside strings, map members sorted by key. A failure to
// write is ignored.
template <class T>
void respond(platform::http::ResponseWriter& w, int status, const T& value) {
  platform::json::WriteOptions options;
  options.escapeHTML = true;
  options.sortKeys = true;
  detail::writeReply(w, status, platform::json::Marshal(value, options));
}

// Answers the error body with `status`; "retryable" is set for 503 alone.
void problem(platform::http::ResponseWriter& w, int status, std::string_view code, std::string_view message);

// Reads the body into `into`: exactly one JSON value (white space may follow), members the
// record does not know ignored. On any failure it answers 400 "INVALID_REQUEST" and returns
// false; the caller then writes nothing more.
template <class T>
bool decode(platform::http::ResponseWriter& w, platform::http::Request& r, T& into) {
  auto body = detail::readRequestBody(w, r);
  if (!body) return false;
  if (!platform::json::Unmarshal(*body, into)) {
    detail::invalidRequest(w);
    return false;
  }
  return true;
}

}  // namespace vorn::workbench

template <>
struct vorn::platform::json::Record<vorn::workbench::problemBody> {
  using T = vorn::workbench::problemBody;
  static constexpr std::string_view name = "problemBody";
  static constexpr auto fields = std::make_tuple(Field("code", &T::Code), Field("message", &T::Message),
                                                 Field("retryable", &T::Retryable));
};

template <>
struct vorn::platform::json::Record<vorn::workbench::savedReply> {
  using T = vorn::workbench::savedReply;
  static constexpr std::string_view name = "savedReply";
  static constexpr auto fields = std::make_tuple(Field("saved", &T::Saved));
};
