// The application's platform table over Win32: the tick count, the local
// time, the debugger, message boxes, the breakpoint test; and the user's
// display access code.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "app/access_code.h"
#include "app/app_win.h"

namespace kxapp {
namespace {

uint32_t NowMs(void*) { return timeGetTime(); }

LocalTime Local(void*) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

void DebugOutput(void*, const wchar_t* line) { OutputDebugStringW(line); }

void ShowMessage(void* context, const wchar_t* title, const wchar_t* text) {
  MessageBoxW(static_cast<WinPlatformContext*>(context)->Owner, text, title, MB_OK | MB_ICONINFORMATION);
}

void SuspendOthers(void*, uint32_t ms) { SuspendOtherThreadsFor(ms); }

// The other threads of this process, opened for suspension.
std::vector<HANDLE> OpenOtherThreads() {
  std::vector<HANDLE> threads;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return threads;
  const DWORD process = GetCurrentProcessId(), self = GetCurrentThreadId();
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    // The snapshot lists the threads of every process.
    if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
    if (thread != nullptr) threads.push_back(thread);
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snapshot);
  return threads;
}

}  // namespace

void SuspendOtherThreadsFor(uint32_t ms) {
  std::vector<HANDLE> threads = OpenOtherThreads();
  // While they stand still nothing here allocates, locks or writes a line: a
  // suspended thread may hold the heap's or the debugger's lock.
  std::vector<char> suspended(threads.size(), 0);
  for (size_t i = 0; i < threads.size(); ++i) suspended[i] = SuspendThread(threads[i]) != static_cast<DWORD>(-1);
  Sleep(ms);
  for (size_t i = 0; i < threads.size(); ++i) {
    if (suspended[i]) ResumeThread(threads[i]);
  }
  for (HANDLE thread : threads) CloseHandle(thread);
}

AppPlatform WinPlatform(WinPlatformContext* context) {
  return {context, NowMs, Local, DebugOutput, ShowMessage, SuspendOthers};
}

void ReadDisplayAccessCode(char* code, size_t size) {
  std::snprintf(code, size, "%s", kDefaultDisplayAccessCode);
  wchar_t value[128];
  DWORD bytes = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kAccessCodeKey, kAccessCodeValue, RRF_RT_REG_SZ, nullptr, value, &bytes) !=
      ERROR_SUCCESS) {
    return;
  }
  const int n = WideCharToMultiByte(CP_UTF8, 0, value, -1, code, static_cast<int>(size), nullptr, nullptr);
  if (n <= 0) std::snprintf(code, size, "%s", kDefaultDisplayAccessCode);
}

}  // namespace kxapp
