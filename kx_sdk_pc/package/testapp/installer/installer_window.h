// Reading the maintenance window from the registry, shared by the exported
// query and the change watcher. Windows only.
#pragma once

#include <cstdint>

#include "installer/kx_sdk_installer.h"

struct InstallWindowQuery {
  std::uint32_t Code;
  std::uint32_t Mode;
  std::uint32_t Duration;
  kx_sdk_installer_time Start;
  std::uint32_t Seconds;
};

// Reads, checks and interprets installSDKCode at the current UTC time. Every
// field but Code is zero unless the record passed its check value.
InstallWindowQuery QueryInstallWindow();
