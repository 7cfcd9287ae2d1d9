// Fuzzes the openGauss client's message reader and value decoder. The first byte chooses:
// even: the rest is the server's answer to a simple query, read to its end through rows.Next;
// odd: the rest is a type OID (4 bytes), a format code (1 byte) and a value for decode. Any
// input must end in a value or an error: no crash, no read outside the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drovik/codec.h"
#include "drovik/conn.h"
#include "drovik/rows.h"

namespace {

using namespace vorn::platform;

// A connection whose server is a fixed byte string.
class MemoryConn final : public net::Conn {
 public:
  explicit MemoryConn(std::string_view data) : data_(data) {}
  Result<std::size_t> ReadSome(char* into, std::size_t n) override {
    // Short reads, so framing is read across many pieces.
    std::size_t take = std::min({n, data_.size(), std::size_t{7}});
    std::memcpy(into, data_.data(), take);
    data_.remove_prefix(take);
    return take;
  }
  Status WriteAll(std::span<const std::string_view>, std::size_t* written) override {
    if (written) *written = 0;
    return {};
  }
  void SetReadDeadline(std::optional<net::Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<net::Clock::time_point>) override {}
  void Shutdown() override {}
  void CloseWrite() override {}
  std::string LocalAddress() const override { return {}; }
  std::string RemoteAddress() const override { return {}; }
  net::NativeSocket Native() const override { return 0; }

 private:
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto cfg = std::make_shared<drovik::Config>();
    cfg->MinReadBufferSize = 64;  // small, so large bodies take the other path too
    drovik::conn c(cfg, {});
    c.c = std::make_unique<MemoryConn>(in);
    auto r = c.simpleQuery("q");
    if (r && *r) {
      std::vector<sql::Value> dest(data[0] / 2 % 8);
      for (int i = 0; i < 10000; ++i) {
        auto n = (*r)->Next(dest);
        if (!n || !*n) break;
      }
      (void)(*r)->Close();
    }
    return 0;
  }
  if (in.size() < 5) return 0;
  std::uint32_t oid = 0;
  for (int i = 0; i < 4; ++i) oid = oid << 8 | static_cast<std::uint8_t>(in[i]);
  // Mostly the OIDs with rules of their own.
  static const std::uint32_t known[] = {16, 17, 18, 20, 21, 23, 25, 88, 700, 701, 1082, 1083, 1114, 1184, 1266, 2950};
  if (oid >> 16 == 0) oid = known[oid % std::size(known)];
  std::int16_t format = static_cast<std::int16_t>(in[4] % 3);
  // The value in a buffer of its own size, so a read past its end is caught.
  std::string value(in.substr(5));
  drovik::parameterStatus ps;
  ps.currentLocation = "UTC";
  sql::Value dest;
  try {
    drovik::decode(ps, value, oid, format, dest);
  } catch (const drovik::failure&) {
  }
  return 0;
}
