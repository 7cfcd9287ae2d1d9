#pragma once
// IP address texts, read without the system's resolver so the same rules hold on every platform.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::platform::net {

// A 16-byte address; an IPv4 address is held in its IPv4-mapped form (::ffff:a.b.c.d).
using IP = std::array<std::uint8_t, 16>;

// Reads dotted-decimal IPv4 ("192.0.2.1": four fields of 0 to 255, no leading zeros) or IPv6
// text ("fe80::1", "::ffff:192.0.2.1"; no zone, no brackets). Anything else gives nothing.
std::optional<IP> ParseIP(std::string_view text);

// The IPv4 address of an IPv4 or IPv4-mapped address.
std::optional<std::array<std::uint8_t, 4>> To4(const IP& ip);

// 127.0.0.0/8 (IPv4-mapped included) or ::1.
bool IsLoopback(const IP& ip);

}  // namespace vorn::platform::net
