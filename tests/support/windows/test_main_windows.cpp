// The main of every test program of the Windows build: GoogleTest's own, and before the program
// ends it waits until each of its threads has got through its start-up.
//
// Why: a thread that ExitProcess ends while Wine (8.0) is still starting it takes the whole
// process down with a Unix SIGSEGV (the thread is signalled before its signal handling is set
// up). GoogleTest starts such threads itself: on Windows the first SCOPED_TRACE or failure in a
// thread starts a watcher thread for it, and a short test then exits a millisecond later; under
// a busy Wine server the watcher has often not started by then. Killing a thread that has
// started is sound, so waiting for the start is enough.
#include "platform/os/windows/win32.h"
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// The threads of this process that have started: the loader runs the program's TLS callbacks
// in a new thread once the thread is set up, before the thread's own code. Plain data only:
// the first callback runs before the C++ run-time is initialised.
constexpr std::size_t maxThreads = 1024;
SRWLOCK startedLock = SRWLOCK_INIT;
DWORD started[maxThreads];

void NTAPI onThread(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_ATTACH && reason != DLL_THREAD_DETACH) return;
  // A slot is empty when 0, which is no thread's id.
  const DWORD from = reason == DLL_THREAD_ATTACH ? 0 : ::GetCurrentThreadId();
  const DWORD to = reason == DLL_THREAD_ATTACH ? ::GetCurrentThreadId() : 0;
  ::AcquireSRWLockExclusive(&startedLock);
  for (DWORD& slot : started) {
    if (slot == from) {
      slot = to;
      break;
    }
  }
  ::ReleaseSRWLockExclusive(&startedLock);
}

bool hasStarted(DWORD thread) {
  ::AcquireSRWLockShared(&startedLock);
  bool found = false;
  for (DWORD slot : started) found = found || slot == thread;
  ::ReleaseSRWLockShared(&startedLock);
  return found;
}

// Whether every other thread of this process has started (a thread that has ended is no
// longer listed).
bool allStarted() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;
  const DWORD process = ::GetCurrentProcessId();
  const DWORD self = ::GetCurrentThreadId();
  bool all = true;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more && all; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self) all = hasStarted(entry.th32ThreadID);
    entry.dwSize = sizeof entry;
  }
  ::CloseHandle(snapshot);
  return all;
}

}  // namespace

// Called in every thread after the run-time's own callbacks (the linker sorts them by section).
extern "C" __attribute__((section(".CRT$XLV"), used)) const PIMAGE_TLS_CALLBACK vornThreadStarted = onThread;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // Ten seconds at most: a thread created suspended and never resumed never starts.
  const ULONGLONG until = ::GetTickCount64() + 10000;
  while (!allStarted() && ::GetTickCount64() < until) ::Sleep(1);
  return status;
}
