// The table of device-control codes: one row per code, with the queue that
// handles it, the buffer minimums the platform's retrieval enforces, and the
// routine that does the work. A code without a row reaches the sequential
// queue and completes with STATUS_INVALID_DEVICE_REQUEST, as an unknown code
// does.
//
// Order of checks for a row, before its handler runs:
//   1. the sequential queue: no DeviceLayout (hardware not prepared) ->
//      STATUS_INVALID_DEVICE_STATE and one event-log entry;
//   2. QB70_IOCTL_REQUIRES_DFU on a device without the DFU interface ->
//      STATUS_INVALID_DEVICE_REQUEST;
//   3. the input, when the row names a minimum (an optional input may be
//      absent: 0 bytes; 1 byte or more must reach the minimum);
//   4. the output, when the row names a minimum.
// A retrieval failure completes the request with its status and 0 bytes.
// The input is copied out of the shared buffer before the output is touched.
#pragma once

#include "device_context.h"
#include "ioctl_codes.h"

enum QB70_IOCTL_QUEUE {
  Qb70QueueParallel,    // packet services, handled at once, beside everything else
  Qb70QueueSequential,  // one request at a time per device
};

inline constexpr ULONG QB70_IOCTL_INPUT_OPTIONAL = 0x1;  // no input is fine; a short one is not
inline constexpr ULONG QB70_IOCTL_REQUIRES_DFU = 0x2;    // devices without the DFU interface refuse it
inline constexpr ULONG QB70_IOCTL_OUTPUT_ANY = 0x4;      // the output is retrieved if there is one, of any size

// Room for the input a handler reads: the largest row input.
inline constexpr ULONG QB70_IOCTL_INPUT_COPY_BYTES = 260;

// What a handler is given: the device, the request, a copy of the input (the
// system buffer holds the input and the output at once) and the output.
struct QB70_IOCTL_CALL {
  WDFDEVICE Device;
  PFDO_DATA Context;
  WDFREQUEST Request;
  ULONG Code;
  ULONG InputLength;  // bytes in Input (0: no input)
  UCHAR Input[QB70_IOCTL_INPUT_COPY_BYTES];
  PVOID Output;  // null when the row asks for none
  size_t OutputLength;
};

// A handler returns the status to complete with and sets `*information`
// (0 unless it reports bytes); QB70_IOCTL_TAKEN when it has completed or
// forwarded the request itself. It zero-fills the output up to the bytes it
// reports before it fills them: no stale byte of the system buffer ever
// reaches user mode.
inline constexpr NTSTATUS QB70_IOCTL_TAKEN = STATUS_PENDING;
using PFN_QB70_IOCTL_HANDLER = NTSTATUS (*)(QB70_IOCTL_CALL* call, ULONG_PTR* information);
// A routine that runs in the requester's thread before any queue; it
// completes the request or hands it to the queues (WdfDeviceEnqueueRequest)
// itself.
using PFN_QB70_IOCTL_CALLER_CONTEXT = void (*)(WDFDEVICE device, WDFREQUEST request);

struct QB70_IOCTL_ROW {
  ULONG Code;
  QB70_IOCTL_QUEUE Queue;
  ULONG InputMinimum;   // 0: no input is retrieved
  ULONG OutputMinimum;  // 0: no output is retrieved (unless QB70_IOCTL_OUTPUT_ANY)
  ULONG Flags;
  PFN_QB70_IOCTL_HANDLER Handler;
  PFN_QB70_IOCTL_CALLER_CONTEXT InCallerContext;  // usually null
};

// The row of a code, or null.
const QB70_IOCTL_ROW* Qb70FindIoctlRow(ULONG code);

// Handlers of the packet services (ioctl_packets.cpp).
NTSTATUS Qb70IoctlRegisterNotification(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlUnregisterNotification(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlWaitNotification(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlReadPacket(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlSendPacket(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetDisplayConnected(QB70_IOCTL_CALL* call, ULONG_PTR* information);

// Handlers of device information, records and versions (ioctl_device_info.cpp).
NTSTATUS Qb70IoctlGetBasicCaps(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetProductType(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetFirmwareVersion(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetMainBootloaderVersion(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetUpdateCount(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetInstanceStringSize(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetInstanceString(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetSerialNumber(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetBootloaderVersion(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetChecksum(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetMcuEntries(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetBulkMode(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlSetBulkMode(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetDeviceLayout(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetInterfaceVersion(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetDeviceIdentity(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetDfuIdentity(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetExtendedCaps(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlReadRegistryValue(QB70_IOCTL_CALL* call, ULONG_PTR* information);

// Handlers of the display module's codes (ioctl_display.cpp).
NTSTATUS Qb70IoctlNvdsRead(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlNvdsTagRead(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlNvdsTagWrite(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlNvdsTagErase(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlNvdsErase(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlNvdsWrite(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlNvdsReadRecordNonEmpty(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlNvdsTagReadRecord(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlNvdsReadRecord(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlDisplayUartFreq(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlDisplayBoardRevision(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlDisplayPresent(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlDisplayLinkTest(QB70_IOCTL_CALL* call, ULONG_PTR* information);

// Handlers of the USB utility codes (ioctl_usb.cpp).
NTSTATUS Qb70IoctlSendRequest24(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlControlTransferOut(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlControlTransferIn(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlGetDescriptor(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlCyclePort(QB70_IOCTL_CALL* call, ULONG_PTR* information);
NTSTATUS Qb70IoctlResetPort(QB70_IOCTL_CALL* call, ULONG_PTR* information);
