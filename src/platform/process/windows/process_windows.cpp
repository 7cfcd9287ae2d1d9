// Windows half of platform/process: CreateProcessW with a command line quoted the way
// CommandLineToArgvW reads it back, so each argument arrives as one argument.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/error/system_text.h"


#include "platform/process/process.h"

namespace vorn::platform::process {

namespace {

// One argument for CommandLineToArgvW: quoted when it holds a blank or a quote; backslashes
// are doubled only where they come before a quote.
std::wstring quoteArg(const std::wstring& a) {
  // An empty argument must go on to be quoted, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  // Counts the backslashes held back until the next character shows whether they must be doubled.
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Before a quote, the run is doubled and one more backslash escapes the quote: one backslash
    // and a quote become three backslashes and a quote.
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  // The closing quote follows, so a trailing run is doubled too; otherwise the last backslash
  // would escape that quote and the argument would run on into the next.
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// Reads the thread's last error, so it must run before another system call can overwrite it.
std::string lastError(const std::string& what) { return what + ": " + platform::SystemErrorText(GetLastError()); }

}  // namespace

Result<Process> Start(const std::string& program, const std::vector<std::string>& args,
                      const StartOptions& options) {
  if (program.empty()) return Fail(std::string("exec: no command"));
  // CreateProcessW gets no separate application name below, so it takes the program from this
  // first item of the line.
  std::wstring line = quoteArg(platform::Utf8ToWide(program));
  for (const auto& a : args) line += L" " + quoteArg(platform::Utf8ToWide(a));
  std::wstring env;
  // Each entry ends with a null and one more null closes the block: A=1 and B=2 become
  // A=1\0B=2\0\0.
  if (options.Env) {
    for (const auto& e : *options.Env) {
      env += platform::Utf8ToWide(e);
      env.push_back(L'\0');
    }
    env.push_back(L'\0');
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (options.Hidden) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  HANDLE out = INVALID_HANDLE_VALUE;
  if (options.Stdout) {
    // TRUE makes the file handle inheritable, without which the child could not use it as its
    // output.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    out = CreateFileW(platform::Utf8ToWide(*options.Stdout).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return Fail(lastError("open " + *options.Stdout));
    // This flag makes all three handles count, so input and error are filled with this process's
    // own. It is added with |= to keep the window flag of a hidden start.
    si.dwFlags |= STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  // The line is passed as a writable buffer because CreateProcessW may modify it. Inheritance is
  // on only for an output file, since it hands over every inheritable handle of this process.
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, options.Stdout ? TRUE : FALSE, flags,
                                      options.Env ? env.data() : nullptr, nullptr, &si, &pi);
  // The error text is taken before CloseHandle, which could replace the last error.
  const std::string failure = started ? "" : lastError("exec " + program);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (!started) return Fail(failure);
  // The process handle stays open and belongs to the returned Process; the thread handle has no
  // further use.
  CloseHandle(pi.hThread);
  return Process(static_cast<long long>(pi.dwProcessId), reinterpret_cast<std::intptr_t>(pi.hProcess));
}

Process::~Process() {
  if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<ExitStatus> Process::Wait() {
  if (handle_ == 0) return Fail(std::string("wait: process already waited for or released"));
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // The members are cleared before the wait, so the handle is spent even when the wait fails, and
  // the destructor does not close it a second time.
  handle_ = 0;
  pid_ = -1;
  DWORD code = 0;
  bool ok = WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code);
  std::string err = ok ? "" : lastError("wait");
  CloseHandle(h);
  if (!ok) return Fail(err);
  ExitStatus out;
  out.Code = static_cast<int>(code);
  return out;
}

Status Process::Kill() {
  if (handle_ == 0) return Fail(std::string("kill: process already waited for or released"));
  // The killed program ends with exit code 1, which a later Wait reports with Signal 0. The handle
  // stays open for that Wait.
  if (!TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1)) return Fail(lastError("kill"));
  return {};
}

ExitWatch::~ExitWatch() {
  if (handle_ != kNoHandle) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<ExitWatch> ExitWatch::Open(long long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // OpenProcess reports failure as null, unlike the -1 that marks an empty watch.
  if (h == nullptr) return Fail(lastError("OpenProcess"));
  return ExitWatch(reinterpret_cast<std::intptr_t>(h));
}

Result<bool> ExitWatch::Wait(std::chrono::milliseconds limit) {
  if (handle_ == kNoHandle) return Fail(std::string("wait: no process"));
  DWORD rc = WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), static_cast<DWORD>(limit.count()));
  if (rc == WAIT_OBJECT_0) return true;
  if (rc == WAIT_TIMEOUT) return false;
  return Fail(lastError("wait"));
}

long long CurrentPid() { return static_cast<long long>(GetCurrentProcessId()); }

Result<std::string> ExecutablePath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A result equal to the buffer size means that the path was cut off.
  if (n == 0 || n >= buf.size()) return Fail(lastError("GetModuleFileNameW"));
  buf.resize(n);
  // The final path: links and junctions resolved, the way the helper compares it.
  HANDLE h = CreateFileW(buf.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // If the file cannot be opened or its final path cannot be read, the path found so far is
  // returned.
  if (h != INVALID_HANDLE_VALUE) {
    std::wstring final(32768, L'\0');
    DWORD m = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
    CloseHandle(h);
    // For a buffer that is too small, the call returns the size needed, so only a smaller value is
    // a length.
    if (m > 0 && m < final.size()) {
      final.resize(m);
      // The UNC form is tested first because it also starts with the shorter prefix.
      // \\?\UNC\server\share\a.exe loses 8 characters and becomes \\server\share\a.exe;
      // \\?\C:\a.exe loses 4 and becomes C:\a.exe.
      if (final.rfind(L"\\\\?\\UNC\\", 0) == 0) final = L"\\\\" + final.substr(8);
      else if (final.rfind(L"\\\\?\\", 0) == 0) final = final.substr(4);
      buf = final;
    }
  }
  return platform::WideToUtf8(buf);
}

void Process::Reap() {
  // Windows keeps no zombie for a process nobody waits on; closing the handle is all it takes.
  if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  // Zero keeps the destructor from closing the handle again and makes later Wait and Kill calls
  // fail.
  handle_ = 0;
  pid_ = -1;
}

}  // namespace vorn::platform::process
