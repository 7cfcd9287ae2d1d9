#pragma once
// Tests only: writes ZIP archives byte by byte, with any name, mode, method, flags, sizes and
// CRC, so that readers can be shown archives no honest writer produces.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::platform::zip::testing {

struct BuilderEntry {
  std::string name{};
  std::string data{};        // the entry's bytes as stored (compressed already, if so declared)
  std::uint16_t method = 0;  // 0 stored
  std::uint16_t flags = 0;   // general purpose flags; bit 0 marks encryption
  std::optional<std::uint32_t> crc{};           // default: CRC-32 of data
  std::optional<std::uint32_t> size{};          // declared uncompressed size; default data.size()
  std::optional<std::uint32_t> compressedSize{};  // default data.size()
  std::uint8_t creator = 3;                     // 3 Unix, 0 DOS, 10 NTFS
  std::uint32_t external = 0100644u << 16;      // external attributes
};

inline std::uint32_t Crc32(std::string_view data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

namespace detail {
inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
inline void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}
}  // namespace detail

// Writes the entries in order, then the central directory (with the ZIP64 end records when
// there are more than 65535 entries).
inline std::string BuildArchive(const std::vector<BuilderEntry>& entries) {
  using namespace detail;
  std::string out;
  std::vector<std::uint32_t> offsets;
  offsets.reserve(entries.size());
  for (const BuilderEntry& e : entries) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);  // time
    put16(out, 0);  // date
    put32(out, e.crc.value_or(Crc32(e.data)));
    put32(out, e.compressedSize.value_or(static_cast<std::uint32_t>(e.data.size())));
    put32(out, e.size.value_or(static_cast<std::uint32_t>(e.data.size())));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.data;
  }
  std::uint64_t directoryStart = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const BuilderEntry& e = entries[i];
    put32(out, 0x02014b50);
    put16(out, (std::uint32_t{e.creator} << 8) | 20);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0);
    put32(out, e.crc.value_or(Crc32(e.data)));
    put32(out, e.compressedSize.value_or(static_cast<std::uint32_t>(e.data.size())));
    put32(out, e.size.value_or(static_cast<std::uint32_t>(e.data.size())));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);  // extra
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, e.external);
    put32(out, offsets[i]);
    out += e.name;
  }
  std::uint64_t directorySize = out.size() - directoryStart;
  bool zip64 = entries.size() > 0xFFFF;
  if (zip64) {
    std::uint64_t recordStart = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, directorySize);
    put64(out, directoryStart);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, recordStart);
    put32(out, 1);
  }
  std::uint32_t count = zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, static_cast<std::uint32_t>(directorySize));
  put32(out, static_cast<std::uint32_t>(directoryStart));
  put16(out, 0);
  return out;
}

// The fields of every entry as both of its headers record them, read from the central
// directory (archives of fewer than 65536 entries).
struct RawHeader {
  std::string name{};
  std::uint16_t method = 0, time = 0, date = 0;
  std::uint16_t localMethod = 0, localTime = 0, localDate = 0;
};

inline std::vector<RawHeader> ReadHeaders(const std::string& archive) {
  auto get16 = [&](std::size_t at) -> std::uint16_t {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(archive.at(at)) |
                                      (static_cast<unsigned char>(archive.at(at + 1)) << 8));
  };
  auto get32 = [&](std::size_t at) -> std::uint32_t {
    return get16(at) | (static_cast<std::uint32_t>(get16(at + 2)) << 16);
  };
  std::size_t end = archive.rfind(std::string("PK\x05\x06", 4));
  std::vector<RawHeader> out;
  if (end == std::string::npos) return out;
  std::size_t count = get16(end + 10);
  std::size_t at = get32(end + 16);
  for (std::size_t i = 0; i < count; ++i) {
    RawHeader h;
    h.method = get16(at + 10);
    h.time = get16(at + 12);
    h.date = get16(at + 14);
    std::size_t nameLength = get16(at + 28), extra = get16(at + 30), comment = get16(at + 32);
    std::size_t local = get32(at + 42);
    h.name = archive.substr(at + 46, nameLength);
    h.localMethod = get16(local + 8);
    h.localTime = get16(local + 10);
    h.localDate = get16(local + 12);
    out.push_back(std::move(h));
    at += 46 + nameLength + extra + comment;
  }
  return out;
}

}  // namespace vorn::platform::zip::testing
