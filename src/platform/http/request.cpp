/*
 * Implements a request's body, byte limits, context and target parsing. Body() hands out the
 * newest limiter if there is one, and that limiter reads through the older ones down to the stored
 * body. A read of 0 bytes into a non-empty buffer means the end of the body. SetBody drops the
 * limiters, so limits have to be set after it.
 */
#include <algorithm>
#include <cstring>

#include "platform/http/server.h"

namespace vorn::platform::http {
namespace {

class EmptyReader : public Reader {
 public:
  Result<std::size_t> Read(std::span<char>) override { return 0; }
};

// Delivers at most `limit` bytes; one byte more fails the read with ErrBodyTooLarge.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& inner, std::int64_t limit, std::function<void()> onHit)
      : inner_(inner), left_(limit < 0 ? 0 : limit), onHit_(std::move(onHit)) {}

  Result<std::size_t> Read(std::span<char> into) override {
    if (hit_) return Fail(ErrBodyTooLarge);
    if (into.empty()) return 0;
    // With the allowance used up, one more byte is asked for to tell an exact fit from an overrun:
    // with limit 10, a 10-byte body ends here with 0, while an 11-byte body yields a byte and
    // fails.
    if (left_ == 0) {
      char probe;
      auto n = inner_.Read(std::span<char>(&probe, 1));
      if (!n) return n;
      if (*n == 0) return 0;
      return tooLarge();
    }
    std::size_t want = into.size();
    if (static_cast<std::int64_t>(want) > left_) want = static_cast<std::size_t>(left_);
    auto n = inner_.Read(into.first(want));
    if (!n) return n;
    left_ -= static_cast<std::int64_t>(*n);
    return *n;
  }

 private:
  Result<std::size_t> tooLarge() {
    // Set before the hook runs, so later reads fail at once without touching the inner reader and
    // the hook fires at most once.
    hit_ = true;
    if (onHit_) onHit_();
    return Fail(ErrBodyTooLarge);
  }
  Reader& inner_;
  std::int64_t left_;
  std::function<void()> onHit_;
  bool hit_ = false;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> Read(std::span<char> into) override {
    std::size_t n = std::min(into.size(), s_.size() - pos_);
    std::memcpy(into.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

}  // namespace

Request::Request() : ctx_(platform::Context::Background()) {}
Request::~Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

std::optional<http::Cookie> Request::Cookie(std::string_view name) const {
  auto all = ReadCookies(Header, name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

Reader& Request::Body() {
  if (!limits_.empty()) return *limits_.back();
  if (!body_) body_ = std::make_unique<EmptyReader>();
  return *body_;
}

void Request::SetBodyLimit(std::int64_t limit) {
  Reader& current = Body();
  // The limiter refers to the reader below it, which stays put as limits_ grows because the vector
  // holds pointers. The hook is copied here, so it must be in place beforehand.
  limits_.push_back(std::make_unique<LimitedReader>(current, limit, onLimitHit_));
}

const platform::Context& Request::context() const {
  if (onContextUse_) {
    // Taken out before the call, so it runs once even if it calls context() again. A moved-from
    // std::function has no specified value, hence the explicit reset.
    auto f = std::move(onContextUse_);
    onContextUse_ = nullptr;
    f();
  }
  return ctx_;
}

void Request::SetBody(std::unique_ptr<Reader> body, std::int64_t contentLength) {
  body_ = std::move(body);
  limits_.clear();
  ContentLength = contentLength;
}

void Request::SetContext(platform::Context ctx) { ctx_ = std::move(ctx); }

void Request::SetTarget(std::string_view target) { (void)parseTarget(target); }

Status Request::parseTarget(std::string_view target) {
  RequestURI = std::string(target);
  Path.clear();
  RawQuery.clear();
  std::string_view rest = target;
  if (rest == "*") {
    Path.assign(1, '*');
    return {};
  }
  if (rest.empty()) return Fail(Error("invalid URI for request"));
  if (rest.front() != '/') {
    std::size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return Fail(Error("invalid URI for request"));
    rest.remove_prefix(scheme + 3);
    std::size_t slash = rest.find_first_of("/?");
    Host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Unescaped after the split, so an encoded %3F in the path is not taken for the start of the
  // query.
  auto path = PathUnescape(rest);
  if (!path) return Fail(path.error());
  Path = std::move(*path);
  query_ = ParseQuery(RawQuery).first;
  return {};
}

std::unique_ptr<Reader> StringBody(std::string body) { return std::make_unique<StringReader>(std::move(body)); }

}  // namespace vorn::platform::http
