// The tray on a real desktop: the icon is there while the tray runs and gone after, a double
// click and the menu's two entries do what they say, and the signal context's end takes it away.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <tuple>

#include "host/tray.h"

namespace vorn::host {
namespace {

using namespace std::chrono_literals;

// What the shell and the user see of the tray's window: its class, its icon's id and callback.
const wchar_t* const kTrayClass = L"VornTrayWindow";
constexpr UINT kIconID = 1;
constexpr UINT kIconMessage = WM_APP + 1;

bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The shell accepts a change only to an icon it holds.
bool iconShown(HWND hwnd) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd;
  data.uID = kIconID;
  data.uFlags = NIF_TIP;
  const wchar_t tip[] = L"Vorn";
  std::memcpy(data.szTip, tip, sizeof tip);
  return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

HWND visibleMenu() {
  HWND menu = ::FindWindowW(L"#32768", nullptr);
  return menu && ::IsWindowVisible(menu) ? menu : nullptr;
}

// Opens the icon's menu and picks its entry `position` (0 or 1) with the keyboard.
void pickFromMenu(HWND tray, int position) {
  ASSERT_TRUE(::PostMessageW(tray, kIconMessage, kIconID, WM_RBUTTONUP));
  HWND menu = nullptr;
  ASSERT_TRUE(waitFor([&] { return (menu = visibleMenu()) != nullptr; })) << "no menu appeared";
  for (int i = 0; i <= position; ++i) ::PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
  ::PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_TRUE(waitFor([] { return visibleMenu() == nullptr; })) << "the menu stayed";
}

struct RunningTray {
  std::atomic<int> opened{0};
  std::atomic<int> stopped{0};
  platform::Context signals = platform::Context::Background();
  platform::Context::CancelFunc endSignals;
  std::future<platform::Status> result;
  HWND hwnd = nullptr;

  RunningTray() {
    std::tie(signals, endSignals) = platform::Context::WithCancel(platform::Context::Background());
    result = std::async(std::launch::async, [this] {
      return runTray(signals, [this] { ++opened; }, [this] { ++stopped; });
    });
  }
  ~RunningTray() {
    endSignals();
    if (result.valid()) result.wait();
  }
  bool Shown() {
    return waitFor([&] { return (hwnd = ::FindWindowW(kTrayClass, nullptr)) != nullptr && iconShown(hwnd); });
  }
};

TEST(TrayDesktop, TheMenuOpensAndQuitsAndTheIconGoesWithTheTray) {
  RunningTray tray;
  ASSERT_TRUE(tray.Shown()) << "no icon in the notification area";

  ASSERT_TRUE(::PostMessageW(tray.hwnd, kIconMessage, kIconID, WM_LBUTTONDBLCLK));
  EXPECT_TRUE(waitFor([&] { return tray.opened == 1; })) << "a double click opened nothing";
  pickFromMenu(tray.hwnd, 0);  // "打开 Vorn"
  EXPECT_TRUE(waitFor([&] { return tray.opened == 2; })) << "the menu's open entry opened nothing";
  EXPECT_EQ(tray.stopped, 0);

  pickFromMenu(tray.hwnd, 1);  // "退出 Vorn"
  ASSERT_EQ(tray.result.wait_for(30s), std::future_status::ready) << "quit did not end the tray";
  auto st = tray.result.get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(tray.stopped, 1);
  EXPECT_EQ(tray.opened, 2);
  EXPECT_FALSE(iconShown(tray.hwnd)) << "the icon outlived the tray";
  EXPECT_EQ(::FindWindowW(kTrayClass, nullptr), nullptr);
}

TEST(TrayDesktop, TheSignalContextsEndTakesTheIconAwayWithoutStopping) {
  RunningTray tray;
  ASSERT_TRUE(tray.Shown()) << "no icon in the notification area";
  tray.endSignals();
  ASSERT_EQ(tray.result.wait_for(30s), std::future_status::ready) << "the end of the signals did not end the tray";
  EXPECT_TRUE(tray.result.get());
  EXPECT_EQ(tray.stopped, 0);  // the stop is already under way elsewhere
  EXPECT_FALSE(iconShown(tray.hwnd));
}

}  // namespace
}  // namespace vorn::host
