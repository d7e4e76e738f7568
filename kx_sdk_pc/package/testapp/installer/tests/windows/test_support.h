// Helper roles of the installer interface's tests: a watcher that reports
// every change it is called with, and a process that holds a library (and,
// if asked, a window).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "installer/kx_sdk_installer.h"
#include "testing/helper_process.h"
#include "testing/sdk_test_support.h"

using kxtest::BesideProgram;
using kxtest::HelperProcess;
using kxtest::InstallerExports;
using kxtest::kFailureTimeoutMs;
using kxtest::LoadInstallerExports;
using kxtest::UtcNowPlusSeconds;

// What a watching helper reports, in its mailbox's data.
struct WatchReport {
  std::uint32_t Code;
  std::uint32_t Mode;
  std::uint32_t Duration;
  kx_sdk_installer_time Start;
  std::uint32_t Seconds;
  std::uint64_t UserValue;
};

// "watch": registers a change callback with user value kWatchUserValue,
// reports every call, and ends with the result of unregistering when told to
// quit.
inline constexpr std::uint64_t kWatchUserValue = 0x1122334455667788ull;
extern const kxtest::HelperRole kWatchRole;
// "hold" <library path or "-"> <window title or "-">: loads the library, opens
// a window so titled, and stays until told to quit.
extern const kxtest::HelperRole kHoldRole;

