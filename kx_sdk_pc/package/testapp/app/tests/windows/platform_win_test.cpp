// The shell's platform under Wine: the breakpoint test stops the program's
// other threads for its time and lets them go again; the display access code
// comes from the user's registry setting or the default.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "app/access_code.h"
#include "app/app_win.h"

namespace {

using namespace kxapp;

uint64_t CounterMs() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<uint64_t>(now.QuadPart) * 1000 / static_cast<uint64_t>(frequency.QuadPart);
}

TEST(WinPlatform, BreakpointTestStopsTheOtherThreadsAndResumesThem) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> turns{0}, longestGapMs{0};
  std::thread worker([&] {
    uint64_t last = CounterMs();
    while (!stop.load()) {
      const uint64_t now = CounterMs();
      if (now - last > longestGapMs.load()) longestGapMs.store(now - last);
      last = now;
      turns.fetch_add(1);
    }
  });
  while (turns.load() == 0) SwitchToThread();
  longestGapMs.store(0);
  SuspendOtherThreadsFor(300);
  // The worker stood still for the whole time (it cannot run while suspended,
  // however busy the machine), and runs again afterwards.
  const uint64_t after = turns.load();
  while (turns.load() == after) SwitchToThread();
  EXPECT_GE(longestGapMs.load(), 290u);
  stop.store(true);
  worker.join();
}

TEST(WinPlatform, DisplayAccessCodeIsTheUsersSettingOrTheDefault) {
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kAccessCodeKey, kAccessCodeValue);
  char code[128];
  ReadDisplayAccessCode(code, sizeof code);
  EXPECT_STREQ(code, kDefaultDisplayAccessCode);

  const wchar_t mine[] = L"MY-OWN-CODE-42";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kAccessCodeKey, kAccessCodeValue, REG_SZ, mine, sizeof mine),
            ERROR_SUCCESS);
  ReadDisplayAccessCode(code, sizeof code);
  EXPECT_STREQ(code, "MY-OWN-CODE-42");

  const DWORD number = 7;  // not a string: the default
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kAccessCodeKey, kAccessCodeValue, REG_DWORD, &number, sizeof number),
            ERROR_SUCCESS);
  ReadDisplayAccessCode(code, sizeof code);
  EXPECT_STREQ(code, kDefaultDisplayAccessCode);
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kAccessCodeKey, kAccessCodeValue);
}

}  // namespace
