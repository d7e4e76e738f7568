// Dump files of NVDS images, for diagnosis.
#pragma once

#include "core/device_context.h"

// Writes `image` to "\GLOBAL??\C:\NVDS_<operation>_Op_<local time>.bin"
// (year, month, day, hour, minute, second), only when the setting
// NvdsDumpFilesAllowed permits dump files. Failures are traced only.
void DumpNvdsImage(WDFDEVICE device, PCWSTR operation, const UCHAR* image, ULONG length);
