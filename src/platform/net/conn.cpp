/*
 * Turns an address into a connection, leaving the socket work to detail::dialOne and name
 * resolution to detail::resolve. A dial checks the network name, puts its own timeout on the
 * caller's context, splits the address, gathers IPs and tries the fitting ones in order until one
 * connects. That one context covers the lookup and the attempts together, so the timeout limits
 * the whole dial and not each address. The address and IP formatting functions also produce the
 * target text passed to each attempt.
 */
#include "platform/net/conn.h"

#include <algorithm>
#include <charconv>

#include "platform/net/conn_internal.h"
#include "platform/net/ip.h"

namespace vorn::platform::net {

const Error ErrTimeout = Error::Sentinel("i/o timeout", ErrorKind::Timeout);
const Error ErrClosed = Error::Sentinel("use of closed network connection", ErrorKind::Closed);
const Error ErrEOF = Error::Sentinel("EOF", ErrorKind::EndOfStream);
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF", ErrorKind::UnexpectedEOF);

// The host must come without brackets: "::1" and "80" give "[::1]:80", but a host already written
// "[::1]" would get a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](const char* why) {
    return Fail(Error(std::string("address ") + std::string(hostport) + ": " + why));
  };
  // The last colon is taken because an IPv6 host has colons of its own. In "[::1]:80" it is at
  // index 5, right after the bracket at 4.
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // "[::1]" does contain a colon, so it passes the first check and its missing port is only
    // noticed here.
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The port's colon must directly follow the bracket. "[::1]:80:90" has too many colons, while
    // "[::1]x:80" counts as having no port.
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    // An unbracketed "::1:80" leaves "::1" as host and is refused, since where the port begins
    // would be ambiguous.
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  // The port may be empty or not numeric here; DialContext does the numeric check.
  std::string_view port = hostport.substr(colon + 1);
  if (port.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (port.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>{std::string(host), std::string(port)};
}

namespace detail {

// An empty local address, as when dialing, drops the arrow: "dial tcp db:5432: " and then the
// cause.
Error opError(std::string_view op, std::string_view network, std::string_view local, std::string_view remote,
              const Error& cause) {
  std::string text(op);
  text += ' ';
  text += network;
  text += ' ';
  if (!local.empty()) {
    text += local;
    text += "->";
  }
  text += remote;
  text += ": ";
  text += cause.message();
  return Error::Wrap(std::move(text), cause, ErrorKind::Network);
}

std::string formatIP(const IP& ip) {
  if (auto v4 = To4(ip))
    return std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." + std::to_string((*v4)[2]) + "." +
           std::to_string((*v4)[3]);
  // RFC 5952: lower-case hex, the longest run of two or more zero groups as "::".
  unsigned groups[8];
  // Each group joins two bytes, high byte first: 0x20 and 0x01 become 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(ip[2 * i] << 8 | ip[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison lets the first of equally long runs win. 2001:db8:0:0:1:0:0:1 has runs
    // of two at groups 2 and 5 and becomes 2001:db8::1:0:0:1.
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // One less than the run, because the loop's own increment skips the last zero group.
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon is needed.
    if (!out.empty() && out.back() != ':') out += ':';
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, groups[i], 16);
    out.append(buf, end);
  }
  return out;
}

}  // namespace detail

Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host) {
  // A literal skips the resolver but is still rewritten in canonical form.
  if (auto ip = ParseIP(host)) return std::vector<std::string>{detail::formatIP(*ip)};
  return detail::resolve(ctx, host);
}

Result<std::unique_ptr<Conn>> Dialer::DialContext(const Context& ctx, std::string_view network,
                                                  std::string_view address) const {
  auto dialError = [&](const Error& cause) {
    return Fail(detail::opError("dial", network, "", address, cause));
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6" && network != "unix")
    return dialError(Error("unknown network " + std::string(network)));

  Context dialCtx = ctx;
  Context::CancelFunc cancel;
  if (Timeout.count() > 0) std::tie(dialCtx, cancel) = Context::WithTimeout(ctx, Timeout);
  // A context that has already ended fails here, before any lookup or socket.
  if (auto e = dialCtx.err()) return dialError(*e);

  // A socket path has no port, so it must leave before the address is split.
  if (network == "unix") return detail::dialOne(dialCtx, "unix", address, nullptr, 0, *this);

  auto hp = SplitHostPort(address);
  if (!hp) return dialError(hp.error());
  const auto& [host, portText] = *hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops quietly at the first non-digit, so "80a" is caught only by comparing end. The
  // 65535 limit keeps the later cast to 16 bits lossless.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return dialError(Error("unknown port"));

  std::vector<IP> ips;
  if (auto ip = ParseIP(host)) {
    ips.push_back(*ip);
  } else {
    // An address such as ":80" dials localhost.
    auto names = LookupHost(dialCtx, host.empty() ? "localhost" : host);
    if (!names) return dialError(names.error());
    for (const auto& n : *names)
      if (auto ip = ParseIP(n)) ips.push_back(*ip);
  }
  std::optional<Error> first;
  bool tried = false;
  for (const IP& ip : ips) {
    bool v4 = To4(ip).has_value();
    // Addresses of the wrong family are skipped without counting as tried.
    if ((network == "tcp4" && !v4) || (network == "tcp6" && v4)) continue;
    tried = true;
    std::string target = JoinHostPort(detail::formatIP(ip), portText);
    auto c = detail::dialOne(dialCtx, v4 ? "tcp4" : "tcp6", target, &ip, static_cast<std::uint16_t>(port), *this);
    if (c) return c;
    // Later failures are dropped, so the error returned belongs to the first address attempted.
    if (!first) first = c.error();
    // Once the context has ended, the remaining addresses are not attempted.
    if (dialCtx.done()) break;
  }
  // Passed on as dialOne gave it, without a second "dial" prefix.
  if (first) return Fail(*first);
  // Reached, for example, when "tcp6" is asked for and the host has only IPv4 addresses.
  if (!tried) return dialError(Error("no suitable address found"));
  return dialError(Error("no such host"));
}

// A default Dialer has no timeout of its own, so only the caller's context limits this dial.
Result<std::unique_ptr<Conn>> DialContext(const Context& ctx, std::string_view network, std::string_view address) {
  return Dialer{}.DialContext(ctx, network, address);
}

}  // namespace vorn::platform::net
