#pragma once
// For tests only: the protocol number the startup packet announces. PostgreSQL answers the
// client's own number with NegotiateProtocolVersion, so tests against it announce 3.0. No
// setting, connection string or environment variable reaches this.
#include <cstdint>

namespace drovik::testing {

inline constexpr std::uint32_t kProtocol30 = 3u << 16;

void SetStartupProtocol(std::uint32_t version);
void ResetStartupProtocol();

}  // namespace drovik::testing
