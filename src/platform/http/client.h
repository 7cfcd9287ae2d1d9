#pragma once
// The HTTP client on libcurl, apart from the server: GET requests whose bodies are read as a
// stream, under the caller's context and an overall deadline. The bytes arrive exactly as the
// server sent them: no cookie engine, no transparent decoding. Redirects are never followed by
// curl itself; the client's policy judges each hop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/header.h"
#include "platform/http/io.h"

namespace vorn::platform::http {

// An absolute URL as the client reads it. Parts are kept as written (escapes included), except
// the scheme, which is lower case.
struct URL {
  std::string Scheme;
  bool HasUserInfo = false;  // "user@" or "user:password@", even an empty user
  std::string Host;          // name or address as written; an IPv6 address in brackets
  std::string Port;          // "" when the URL names none
  std::string Path;          // "/" at least
  std::optional<std::string> Query;     // nullopt: no "?" at all; "" for a bare "?"
  std::optional<std::string> Fragment;  // nullopt: no fragment

  // Host, with ":" and the port when one is named.
  std::string HostPort() const;
  // The URL without user information.
  std::string String() const;
};

// Parses an absolute URL with an authority ("scheme://host..."); anything else fails with
// ErrInvalidURL.
Result<URL> ParseURL(std::string_view text);
extern const Error ErrInvalidURL;  // "invalid URL"

struct ClientSettings {
  // Bounds each exchange from the request to the end of the body; zero means no bound beyond
  // the context's.
  std::chrono::milliseconds Timeout{0};
  // Bounds the connect and TLS handshake of each request; zero leaves curl's default.
  std::chrono::milliseconds ConnectTimeout{0};
  // A PEM file of trusted certificates; empty uses the system's store.
  std::string CAFile;
  // curl's connect-to overrides, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT", so that a test
  // reaches a fixed name through a loopback port.
  std::vector<std::string> ConnectTo;
};

// Judges one redirect before it is followed: `location` is the resolved target, `via` the URLs
// requested so far, oldest first. An error ends the exchange with that error.
using RedirectPolicy = std::function<Status(const URL& location, const std::vector<URL>& via)>;

struct ClientRequest {
  std::string URL;
  http::Header Header;
};

// A response whose headers have arrived; the body is read through Read. Destroying it closes
// the transfer at once.
class Response final : public Reader {
 public:
  int Status = 0;
  std::optional<std::int64_t> ContentLength;  // nullopt when the response announced none
  http::Header Header;
  std::string URL;  // the URL that answered, after any redirects

  ~Response() override;
  Result<std::size_t> Read(std::span<char> into) override;

  struct Transfer;  // opaque
  explicit Response(std::unique_ptr<Transfer> t);

 private:
  std::unique_ptr<Transfer> transfer_;
};

class Client {
 public:
  ClientSettings Settings;
  // Without a policy no redirect is followed: the redirect response itself is returned.
  RedirectPolicy CheckRedirect;

  // Sends a GET and waits for the response headers. Transport failures read like
  // `Get "URL": reason`; the context's end and a passed deadline stay recognisable
  // (ErrCanceled, ErrDeadlineExceeded).
  Result<std::unique_ptr<Response>> Get(const Context& ctx, const ClientRequest& request) const;
};

}  // namespace vorn::platform::http
