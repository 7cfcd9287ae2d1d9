// Windows half of platform/os.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdint>

#include "platform/os/os.h"

namespace vorn::platform::os {

namespace {

// RTL_OSVERSIONINFOW, declared here so that no driver-kit header is needed.
struct versionInfo {
  std::uint32_t Size;
  std::uint32_t Major;
  std::uint32_t Minor;
  std::uint32_t Build;
  std::uint32_t PlatformID;
  wchar_t ServicePack[128];
};
static_assert(sizeof(versionInfo) == 276);

using RtlGetVersionFn = long(WINAPI*)(versionInfo*);

}  // namespace

std::string SystemVersion() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return {};
  auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return {};
  versionInfo info{};
  info.Size = sizeof(info);
  if (fn(&info) != 0) return {};
  return std::to_string(info.Major) + "." + std::to_string(info.Minor) + "." + std::to_string(info.Build);
}

// The process heap gives large blocks back as they are freed.
void ReleaseFreedMemory() {}

}  // namespace vorn::platform::os
