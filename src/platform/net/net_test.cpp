/*
 * Checks address parsing, the loopback rule and the choice of tunnel peers with tables of input
 * and expected result. The v6 and mapped helpers build the expected 16 bytes by hand, so the
 * parser is not tested against itself. An absent optional in a table means that the input must be
 * refused.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/net/ip.h"
#include "platform/net/tunnel.h"

namespace vorn::platform::net {
namespace {

// Fills from the front and leaves the rest zero, so v6({0, 1}) is "1::". The list must hold no
// more than 16 bytes, as the index is not checked.
IP v6(std::initializer_list<int> bytes) {
  IP ip{};
  int i = 0;
  for (int b : bytes) ip[i++] = static_cast<std::uint8_t>(b);
  return ip;
}

IP mapped(int a, int b, int c, int d) { return v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}); }

TEST(ParseIP, ReadsIPv4AndIPv6Text) {
  const std::pair<std::string, std::optional<IP>> cases[] = {
      {"192.0.2.1", mapped(192, 0, 2, 1)},
      {"0.0.0.0", mapped(0, 0, 0, 0)},
      {"255.255.255.255", mapped(255, 255, 255, 255)},
      {"::", v6({})},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"fe80::1", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", v6({0, 1})},
      {"1:2:3:4:5:6:7:8", v6({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8})},
      {"::ffff:10.0.0.1", mapped(10, 0, 0, 1)},
      {"::FFFF:0a00:0001", mapped(10, 0, 0, 1)},
      {"0:0:0:0:0:ffff:1.2.3.4", mapped(1, 2, 3, 4)},
      // refused
      {"", std::nullopt},
      {"db.example", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7::8", std::nullopt},  // "::" must stand for a group
      {"1:2:3:4:5:6:7:8::", std::nullopt},
      {"1::2::3", std::nullopt},
      {"12345::", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"[::1]", std::nullopt},
      {"1::2:", std::nullopt},
      {":1", std::nullopt},
      {"1:2:3:4:5:6:1.2.3.4:7", std::nullopt},
      {"fe80::zz", std::nullopt},
  };
  // Comparing whole optionals covers both outcomes: a refusal must give nothing, and a success
  // must match in all 16 bytes.
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(ParseIP(text), want) << text;
  }
}

TEST(ParseIP, LoopbackIsAllOf127AndOnlyTheOneIPv6Address) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},     {"127.255.0.9", true},  {"::ffff:127.1.2.3", true}, {"::1", true},
      {"128.0.0.1", false},    {"0.0.0.0", false},     {"::", false},              {"::2", false},
      {"::127.0.0.1", false},  {"1::1", false},        {"::ffff:10.0.0.1", false},
  };
  for (const auto& [text, want] : cases) {
    auto ip = ParseIP(text);
    // Stops the test here on a failed parse, since the next line dereferences the result.
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(IsLoopback(*ip), want) << text;
  }
}

TEST(TunnelPeer, ConsidersOnlyNonLoopbackIPv4OverTCP4) {
  using Peer = std::optional<std::pair<IPv4, int>>;
  // The network must be exactly "tcp4": the same address under "tcp" or "tcp6" gives no peer.
  // Mapped IPv6 text counts as IPv4, for loopback too, and 65536 is one more than a port can hold.
  const std::tuple<std::string, std::string, Peer> cases[] = {
      {"tcp4", "10.1.2.3:5432", std::pair{IPv4{10, 1, 2, 3}, 5432}},
      {"tcp4", "[::ffff:10.1.2.3]:2881", std::pair{IPv4{10, 1, 2, 3}, 2881}},
      {"tcp4", "127.0.0.1:5432", std::nullopt},
      {"tcp4", "127.200.0.9:5432", std::nullopt},
      {"tcp4", "[::ffff:127.0.0.1]:5432", std::nullopt},
      {"tcp6", "10.1.2.3:5432", std::nullopt},
      {"tcp", "10.1.2.3:5432", std::nullopt},
      {"tcp4", "[fe80::1]:5432", std::nullopt},
      {"tcp4", "db.example:5432", std::nullopt},
      {"tcp4", "10.1.2.3", std::nullopt},
      {"tcp4", "10.1.2.3:", std::nullopt},
      {"tcp4", "10.1.2.3:65536", std::nullopt},
      {"tcp4", "::ffff:10.1.2.3:5432", std::nullopt},  // an IPv6 host needs brackets
  };
  for (const auto& [network, address, want] : cases) {
    SCOPED_TRACE(network + " " + address);
    auto got = tunnelPeer(network, address);
    // Presence is compared first and ends the test on a mismatch, so the expected value can be
    // dereferenced below whenever there is a result.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(got->IP, want->first);
      EXPECT_EQ(got->Port, want->second);
    }
  }
}

}  // namespace
}  // namespace vorn::platform::net
