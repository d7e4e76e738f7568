// The device write exchange of the vendor-protocol products, shared by the
// update, the erase and the sector writes: request 13 opens a write at an
// address, the data go out on the bulk OUT pipe (the device programs them
// and reports its progress), request 1 closes the write. Request 0x24 asks
// the device to restart.
#pragma once

#include "core/device_context.h"
#include "vendor_flash.h"

inline constexpr UCHAR QB70_REQUEST_OPEN_WRITE = 13;
inline constexpr UCHAR QB70_REQUEST_CLOSE_WRITE = 1;
inline constexpr UCHAR QB70_REQUEST_RESTART = 0x24;
inline constexpr ULONG QB70_CLOSE_WRITE_TIMEOUT_MS = 500;

// Request 13 at `address`: its low 16 bits in the value and, with
// `highBits`, bits 16..31 in the index (else index 0).
NTSTATUS Qb70OpenFlashWrite(WDFDEVICE device, ULONG address, bool highBits, ULONG timeoutMs);
// Request 1.
NTSTATUS Qb70CloseFlashWrite(WDFDEVICE device);
// Request 0x24; its outcome is only traced.
void Qb70RestartDevice(WDFDEVICE device);

// Whether `length` bytes at `address` lie in the flash a write may change:
// from WriteLow (and ReadLow) to High and the extra area when it counts, in
// 64-bit arithmetic. A part whose writes carry no high address bits takes
// no write that reaches past 0xFFFF (it would land at the bottom of flash).
NTSTATUS Qb70CheckWriteWindow(const QB70_MCU_FLASH& f, ULONG address, ULONG64 length);
