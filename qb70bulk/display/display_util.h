// Small helpers the display routines share: virtual-clock sleeps and time
// stamps, the device-gone test, the link record, mutexes and the three bulk
// buffers most operations work with.
#pragma once

#include <initializer_list>

#include "core/device_context.h"
#include "core/driver.h"
#include "topboard_link.h"
#include "transport/continuous_reader.h"

namespace btdisplay {

inline void SleepMs(ULONG ms) {
  if (ms == 0) return;
  LARGE_INTEGER interval;
  interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Milliseconds since boot, on the interrupt-time clock.
inline ULONGLONG NowMs() { return KeQueryInterruptTime() / 10000; }
inline ULONGLONG ElapsedMs(ULONGLONG startMs) { return NowMs() - startMs; }

// The two statuses by which the USB stack says the device has gone: every
// loop of the display link stops on them at once.
inline bool DeviceGone(NTSTATUS status) {
  return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE;
}

// How the display operations end with a result code: sets it, returns the status.
inline NTSTATUS Report(ULONG* resultCode, ULONG code, NTSTATUS status) {
  *resultCode = code;
  return status;
}

inline AUX_STATE& Aux(PFDO_DATA context) { return *context->BasicCaps.AuxState; }

inline void LockMutex(PKMUTEX mutex) { KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr); }
inline void UnlockMutex(PKMUTEX mutex) { KeReleaseMutex(mutex, FALSE); }

// Half the link's poll delay, the pause between polls; never 0, so a wait
// always lets time pass.
inline ULONG HalfPollMs(const AUX_STATE& aux) { return aux.PollDelayMs / 2 != 0 ? aux.PollDelayMs / 2 : 1; }

// True when the bridge says no module is fitted (bridge request 0x4D
// answering 0); a failing request says nothing, so it counts as present.
inline bool ModuleAbsent(WDFDEVICE device, NTSTATUS* status) {
  UCHAR presence[2] = {};
  *status = BTDisplayQNBridgeRead(device, BTDISPLAY_BRIDGE_PRESENCE, presence, sizeof presence);
  return NT_SUCCESS(*status) && presence[0] == 0 && presence[1] == 0;
}

// tx, rx and expected: three bulk buffers of BulkBufferSize bytes, returned
// to the pool when the holder goes.
struct LinkBuffers {
  WDFDEVICE Device = nullptr;
  UCHAR* Tx = nullptr;
  UCHAR* Rx = nullptr;
  UCHAR* Expected = nullptr;
  ULONG Size = 0;

  explicit LinkBuffers(WDFDEVICE device) : Device(device), Size(FdoGetData(device)->BulkBufferSize) {}
  ~LinkBuffers() {
    for (UCHAR* b : {Tx, Rx, Expected})
      if (b != nullptr) FreeBulkBuffer(Device, b);
  }
  LinkBuffers(const LinkBuffers&) = delete;
  LinkBuffers& operator=(const LinkBuffers&) = delete;

  NTSTATUS Take() {
    NTSTATUS status = AllocateBulkBuffer(Device, &Tx);
    if (NT_SUCCESS(status)) status = AllocateBulkBuffer(Device, &Rx);
    if (NT_SUCCESS(status)) status = AllocateBulkBuffer(Device, &Expected);
    return status;
  }
};

// Connects the link with the holder's buffers.
inline NTSTATUS ConnectWith(LinkBuffers& b, ULONG uartFreqMHz, ULONG initialBaud, ULONG targetBaud) {
  return BTDisplayQNConnectToTopboard(b.Device, initialBaud, targetBaud, uartFreqMHz, b.Tx, b.Size, b.Rx, b.Size,
                                      b.Expected, b.Size);
}

// A chip command whose payload is one 32-bit value, answered by the
// acknowledge (and 0x03 when `done`).
inline NTSTATUS ChipWordCommand(LinkBuffers& b, ULONG timeoutMs, UCHAR command, ULONG value, BOOLEAN done) {
  const UCHAR payload[4] = {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
                            static_cast<UCHAR>(value >> 24)};
  ULONG received = 0;
  return BTDisplayQNSendCommandAndReadResponse(b.Device, timeoutMs, command, payload, sizeof payload, FALSE, FALSE, 0,
                                               done, b.Tx, b.Size, b.Rx, b.Size, &received, b.Expected, b.Size);
}

// The system timer at its finest resolution while the holder lives.
struct FineTimer {
  FineTimer() { AcquireTimerResolution(); }
  ~FineTimer() { ReleaseTimerResolution(); }
  FineTimer(const FineTimer&) = delete;
  FineTimer& operator=(const FineTimer&) = delete;
};

}  // namespace btdisplay
