// The tray on Windows: a notification-area icon owned by a hidden top-level window (so that it
// hears TaskbarCreated when Explorer restarts), with a two-entry popup menu. Everything runs on
// the calling thread, which owns the window and its messages.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#ifndef _WIN32_WINNT
// Windows 7 is the lowest system the headers are asked to cover, unless the build has already
// chosen another level.
#define _WIN32_WINNT 0x0601
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "host/tray.h"
#include "platform/error/system_text.h"

namespace vorn::host {

using platform::Error;
using platform::Status;

namespace {

constexpr UINT kIconMessage = WM_APP + 1;  // 0x8001, the icon's callback
constexpr UINT kStopMessage = WM_APP + 2;  // 0x8002, the stop request
constexpr UINT kIconID = 1;
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMillis = 1000;
constexpr DWORD kNotifyIconDataSize = 956;  // the layout with guidItem and hBalloonIcon
// The sum is 0x100 + 0x80 + 0x02. The first flag makes TrackPopupMenu return the chosen command,
// so the window procedure needs no WM_COMMAND case.
constexpr UINT kMenuFlags = 0x182;          // TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON
// Ids start at 1 because TrackPopupMenu returns 0 when the user picks nothing.
constexpr UINT_PTR kOpenCommand = 1, kQuitCommand = 2;
const wchar_t* const kClassName = L"VornTrayWindow";

#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(NOTIFYICONDATAW) == kNotifyIconDataSize);
#endif

// A system procedure looked up in its library on first use, as the program names them at start.
template <class F>
class Proc {
 public:
  Proc(const wchar_t* library, const char* name) : library_(library), name_(name) {}
  // The lookup is tried once, even when it fails: a null result is kept and not tried again. The
  // library is never freed, so the pointer stays valid for the life of the process.
  F get() {
    std::call_once(once_, [this] {
      if (HMODULE m = LoadLibraryW(library_)) fn_ = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name_)));
    });
    return fn_;
  }
  const char* name() const { return name_; }

 private:
  const wchar_t* library_;
  const char* name_;
  std::once_flag once_;
  F fn_ = nullptr;
};

// The pointer's type comes from the SDK declaration, so a wrong argument still fails to compile.
// VORN_PROC(L"user32.dll", SetTimer) declares a member pSetTimer that looks up "SetTimer" in
// user32.dll.
#define VORN_PROC(library, fn) Proc<decltype(&::fn)> p##fn{library, #fn};
struct Procs {
  VORN_PROC(L"kernel32.dll", GetModuleHandleW)
  VORN_PROC(L"shell32.dll", Shell_NotifyIconW)
  VORN_PROC(L"user32.dll", RegisterClassW)
  VORN_PROC(L"user32.dll", UnregisterClassW)
  VORN_PROC(L"user32.dll", RegisterWindowMessageW)
  VORN_PROC(L"user32.dll", CreateWindowExW)
  VORN_PROC(L"user32.dll", DestroyWindow)
  VORN_PROC(L"user32.dll", DefWindowProcW)
  VORN_PROC(L"user32.dll", GetMessageW)
  VORN_PROC(L"user32.dll", DispatchMessageW)
  VORN_PROC(L"user32.dll", PostMessageW)
  VORN_PROC(L"user32.dll", SendNotifyMessageW)
  VORN_PROC(L"user32.dll", GetSystemMetrics)
  VORN_PROC(L"user32.dll", LoadImageW)
  VORN_PROC(L"user32.dll", LoadIconW)
  VORN_PROC(L"user32.dll", DestroyIcon)
  VORN_PROC(L"user32.dll", SetTimer)
  VORN_PROC(L"user32.dll", KillTimer)
  VORN_PROC(L"user32.dll", CreatePopupMenu)
  VORN_PROC(L"user32.dll", DestroyMenu)
  VORN_PROC(L"user32.dll", AppendMenuW)
  VORN_PROC(L"user32.dll", GetCursorPos)
  VORN_PROC(L"user32.dll", SetForegroundWindow)
  VORN_PROC(L"user32.dll", TrackPopupMenu)
  VORN_PROC(L"user32.dll", EndMenu)
};
#undef VORN_PROC

Procs& procs() {
  static Procs p;
  return p;
}

// Calls the procedure, or answers `missing` when the system lacks it.
template <class F, class R, class... A>
R callOr(Proc<F>& p, R missing, A... args) {
  F fn = p.get();
  // Callers that check the result pass the procedure's own failure value here, so one test covers
  // both a failed call and a lacking procedure: a null handle for CreateWindowExW, -1 for
  // GetMessageW.
  if (!fn) return missing;
  return fn(args...);
}

// Call this directly after the failing call, since the next system call on the thread may
// overwrite the code. It is empty when the system recorded no error.
std::optional<Error> lastError() {
  DWORD code = GetLastError();
  if (code == 0) return std::nullopt;
  return Error(platform::SystemErrorText(code));
}

// State shared by the message loop in runTray and the window procedure. Both run on the thread
// that owns the window, so the flags need no lock.
struct TrayWindow {
  NOTIFYICONDATAW iconData{};
  UINT taskbarCreated = 0;
  std::function<void()> open;
  TrayTasks* tasks = nullptr;
  bool stopping = false;
  // True only while TrackPopupMenu runs. That call pumps messages itself, so the window procedure
  // can be entered again in the meantime.
  bool menuActive = false;
  // Tells a quit chosen in the menu, which must call the host's stop function, from a stop that
  // came from outside.
  bool exitRequested = false;
};

// The window procedure reaches its tray through this map, entered before the icon is shown.
std::mutex windowsMu;
std::unordered_map<HWND, TrayWindow*>& windows() {
  static std::unordered_map<HWND, TrayWindow*> m;
  return m;
}

// Null for messages that arrive while CreateWindowExW is still running, or after the entry was
// erased; the window procedure then falls back to the default handling.
TrayWindow* find(HWND hwnd) {
  std::lock_guard lock(windowsMu);
  auto it = windows().find(hwnd);
  return it == windows().end() ? nullptr : it->second;
}

void showIcon(TrayWindow& t) {
  auto& p = procs();
  HWND hwnd = t.iconData.hWnd;
  // Adding fails when the icon is already registered, so a failed add is followed by a modify.
  // Only when both fail is the icon really absent. Setting the timer again under the same id
  // replaces it, so repeated failures do not pile up timers.
  if (callOr(p.pShell_NotifyIconW, FALSE, static_cast<DWORD>(NIM_ADD), &t.iconData) ||
      callOr(p.pShell_NotifyIconW, FALSE, static_cast<DWORD>(NIM_MODIFY), &t.iconData)) {
    callOr(p.pKillTimer, FALSE, hwnd, kRetryTimer);
    return;
  }
  // The notification area is not there yet: try again every second.
  callOr(p.pSetTimer, UINT_PTR{0}, hwnd, kRetryTimer, kRetryMillis, static_cast<TIMERPROC>(nullptr));
}

void showMenu(TrayWindow& t) {
  auto& p = procs();
  // A second right click can get here through the open menu's own message loop; it must not open a
  // menu inside the menu.
  if (t.menuActive) return;
  HMENU menu = callOr(p.pCreatePopupMenu, static_cast<HMENU>(nullptr));
  if (!menu) return;
  HWND hwnd = t.iconData.hWnd;
  UINT_PTR command = 0;
  POINT at{};
  if (callOr(p.pAppendMenuW, FALSE, menu, static_cast<UINT>(MF_STRING), kOpenCommand, L"打开 Vorn") &&
      callOr(p.pAppendMenuW, FALSE, menu, static_cast<UINT>(MF_STRING), kQuitCommand, L"退出 Vorn") &&
      callOr(p.pGetCursorPos, FALSE, &at)) {
    // Without the foreground, the menu would stay open when the user clicks elsewhere.
    callOr(p.pSetForegroundWindow, FALSE, hwnd);
    t.menuActive = true;
    // Blocks until the menu closes, while the window procedure goes on receiving messages. The
    // result is the chosen id, or 0 when the menu was dismissed or ended by EndMenu.
    command = static_cast<UINT_PTR>(callOr(p.pTrackPopupMenu, FALSE, menu, kMenuFlags, static_cast<int>(at.x),
                                           static_cast<int>(at.y), 0, hwnd, static_cast<const RECT*>(nullptr)));
    t.menuActive = false;
    // The usual companion of SetForegroundWindow for notification icons: an empty message that
    // gets the window's queue moving, so that the next menu does not vanish as soon as it opens.
    callOr(p.pPostMessageW, FALSE, hwnd, static_cast<UINT>(WM_NULL), WPARAM{0}, LPARAM{0});
    // A stop that arrived while the menu was open wins over whatever was chosen.
    if (!t.stopping) {
      if (command == kOpenCommand) {
        t.tasks->Start(t.open);
      } else if (command == kQuitCommand) {
        t.exitRequested = true;
        // Ends the loop in runTray once the current message has been dispatched.
        t.stopping = true;
      }
    }
  }
  // Reached also when an entry could not be added or the cursor not read, so the menu is freed on
  // each path.
  callOr(p.pDestroyMenu, FALSE, menu);
}

LRESULT CALLBACK trayWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto& p = procs();
  TrayWindow* t = find(hwnd);
  if (!t) return callOr(p.pDefWindowProcW, LRESULT{0}, hwnd, message, wParam, lParam);
  // The number is assigned at run time, so it cannot be a case label. runTray refuses 0, which
  // would otherwise match the WM_NULL that showMenu posts.
  if (message == t->taskbarCreated) {
    showIcon(*t);
    return 0;
  }
  switch (message) {
    case WM_DESTROY:
    case WM_CLOSE:
    case kStopMessage:
      // WM_CLOSE is not passed on, because the default handling would destroy the window here;
      // that is left to the undo step in runTray. Ending the menu lets TrackPopupMenu return, so
      // control gets back to the main loop.
      t->stopping = true;
      if (t->menuActive) callOr(p.pEndMenu, FALSE);
      return 0;
    case WM_TIMER:
      if (wParam != kRetryTimer) break;
      showIcon(*t);
      return 0;
    case kIconMessage:
      // For the icon's callback, wParam carries the icon id and the low word of lParam the mouse
      // message.
      if (t->stopping || wParam != kIconID) return 0;
      if (LOWORD(lParam) == WM_LBUTTONDBLCLK) {
        t->tasks->Start(t->open);
      } else if (LOWORD(lParam) == WM_RBUTTONUP) {
        showMenu(*t);
      }
      return 0;
    default:
      break;
  }
  return callOr(p.pDefWindowProcW, LRESULT{0}, hwnd, message, wParam, lParam);
}

// Undoes, in reverse, what the set-up has done so far.
class Undo {
 public:
  // Running in the destructor covers each way out of runTray. If LoadIconW fails, for instance,
  // the window is destroyed first and its class unregistered after it, since a class cannot go
  // while a window uses it.
  ~Undo() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

Status runTray(const platform::Context& signals, std::function<void()> open, std::function<void()> stop) {
  if (signals.done()) return {};
  auto& p = procs();
  // The host runs this on a thread of its own, which the window and its messages belong to.
  TrayTasks tasks;
  TrayWindow tray;  // outlives the undo steps, which still use its icon data
  Undo undo;

  HMODULE module = callOr(p.pGetModuleHandleW, static_cast<HMODULE>(nullptr), static_cast<LPCWSTR>(nullptr));
  if (!module) return platform::Fail(trayError("GetModuleHandleW", lastError()));
  // The same name yields the same number in each process of the session, which is how Explorer's
  // broadcast is recognised.
  UINT taskbarCreated = callOr(p.pRegisterWindowMessageW, UINT{0}, L"TaskbarCreated");
  if (!taskbarCreated) return platform::Fail(trayError("RegisterWindowMessageW", lastError()));

  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = trayWindowProc;
  windowClass.hInstance = module;
  windowClass.lpszClassName = kClassName;
  ATOM atom = callOr(p.pRegisterClassW, ATOM{0}, static_cast<const WNDCLASSW*>(&windowClass));
  if (!atom) return platform::Fail(trayError("RegisterClassW", lastError()));
  undo.add([&p, atom, module] { callOr(p.pUnregisterClassW, FALSE, MAKEINTRESOURCEW(atom), static_cast<HINSTANCE>(module)); });

  // No WS_VISIBLE style and no size keep the window hidden; the null parent makes it top-level.
  // The atom stands in for the class name.
  HWND hwnd = callOr(p.pCreateWindowExW, static_cast<HWND>(nullptr), DWORD{0}, MAKEINTRESOURCEW(atom), kClassName, DWORD{0},
                     0, 0, 0, 0, static_cast<HWND>(nullptr), static_cast<HMENU>(nullptr),
                     static_cast<HINSTANCE>(module), static_cast<LPVOID>(nullptr));
  if (!hwnd) return platform::Fail(trayError("CreateWindowExW", lastError()));
  undo.add([&p, hwnd] { callOr(p.pDestroyWindow, FALSE, hwnd); });

  // If the small-icon size cannot be had, both are 0 and LoadImageW takes the resource's own size.
  int cx = callOr(p.pGetSystemMetrics, 0, SM_CXSMICON), cy = callOr(p.pGetSystemMetrics, 0, SM_CYSMICON);
  HICON icon = static_cast<HICON>(callOr(p.pLoadImageW, static_cast<HANDLE>(nullptr), static_cast<HINSTANCE>(module),
                                         MAKEINTRESOURCEW(1), static_cast<UINT>(IMAGE_ICON), cx, cy, UINT{0}));
  // Loaded without LR_SHARED, so this icon is ours to destroy.
  if (icon) {
    undo.add([&p, icon] { callOr(p.pDestroyIcon, FALSE, icon); });
  } else {
    // The system's own icon (IDI_APPLICATION) is shared and never destroyed.
    icon = callOr(p.pLoadIconW, static_cast<HICON>(nullptr), static_cast<HINSTANCE>(nullptr), MAKEINTRESOURCEW(32512));
    if (!icon) return platform::Fail(trayError("LoadIconW", lastError()));
  }

  tray.iconData.cbSize = kNotifyIconDataSize;
  tray.iconData.hWnd = hwnd;
  tray.iconData.uID = kIconID;
  // Tells the shell which members hold values: the callback message, the icon and the tip.
  tray.iconData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  tray.iconData.uCallbackMessage = kIconMessage;
  tray.iconData.hIcon = icon;
  const wchar_t tip[] = L"Vorn";
  // Five characters with the terminating zero, well within the 128 of szTip.
  std::memcpy(tray.iconData.szTip, tip, sizeof tip);
  tray.taskbarCreated = taskbarCreated;
  tray.open = std::move(open);
  tray.tasks = &tasks;
  {
    std::lock_guard lock(windowsMu);
    windows()[hwnd] = &tray;
  }
  // Runs before DestroyWindow, so the WM_DESTROY it causes finds no tray and gets the default
  // handling.
  undo.add([hwnd] {
    std::lock_guard lock(windowsMu);
    windows().erase(hwnd);
  });
  undo.add([&p, hwnd, &tray] {
    callOr(p.pKillTimer, FALSE, hwnd, kRetryTimer);
    callOr(p.pShell_NotifyIconW, FALSE, static_cast<DWORD>(NIM_DELETE), &tray.iconData);
  });

  showIcon(tray);

  // The stop message goes twice: sent, so that it reaches the window even inside the popup
  // menu's own loop, and posted, so that the waiting GetMessageW returns.
  TrayStopWatcher watcher(signals, [&p, hwnd] {
    callOr(p.pSendNotifyMessageW, FALSE, hwnd, kStopMessage, WPARAM{0}, LPARAM{0});
    callOr(p.pPostMessageW, FALSE, hwnd, kStopMessage, WPARAM{0}, LPARAM{0});
  });
  undo.add([&watcher] { watcher.Finish(); });

  MSG message{};
  while (!tray.stopping) {
    // The null window takes every message of the thread. A lacking GetMessageW counts as -1, so
    // the loop ends with an error instead of spinning.
    BOOL got = callOr(p.pGetMessageW, BOOL{-1}, &message, static_cast<HWND>(nullptr), UINT{0}, UINT{0});
    if (got == -1) return platform::Fail(trayError("GetMessageW", lastError()));
    // WM_QUIT ends the tray without an error and without calling stop.
    if (got == 0) return {};
    callOr(p.pDispatchMessageW, LRESULT{0}, static_cast<const MSG*>(&message));
  }
  // Only the menu's quit entry asks the host to stop; the call is made while the window still
  // exists.
  if (tray.exitRequested) stop();
  return {};
}

}  // namespace vorn::host
