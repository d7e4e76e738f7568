// The continuous reader on the bulk IN pipe, the bulk-buffer pool and the
// capture lists. Every packet from the pipe goes, in this order, to the
// product's read hook, the targeted capture, the answer slot, and one
// pending read of every open handle.
#pragma once

#include "core/device_context.h"

// Context of the bulk IN pipe: the device it belongs to.
struct READ_PIPE_CONTEXT {
  WDFDEVICE Device;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(READ_PIPE_CONTEXT, ReadPipeGetContext)

inline constexpr UCHAR QB70_READER_PENDING_READS = 10;
inline constexpr ULONG QB70_READY_ENTRY_COUNT = 8200;
inline constexpr ULONG QB70_DISPLAY_BULK_BUFFER_SIZE = 4096;
inline constexpr ULONG QB70_READER_START_SETTLE_MS = 100;
inline constexpr ULONG QB70_READER_STOP_POLL_MS = 100;
inline constexpr KPRIORITY QB70_TARGETED_DATA_BOOST = 8;

NTSTATUS ConfigContReaderForBulkDevice(WDFDEVICE device, PFDO_DATA deviceContext);
NTSTATUS StartContinuousReader(WDFDEVICE device, ULONG allocate);
NTSTATUS StopContinuousReader(WDFDEVICE device, ULONG final);
NTSTATUS BulkStartReader(WDFDEVICE device);
NTSTATUS BulkStopReader(WDFDEVICE device);
void EvtUsbBulkPipeReadComplete(WDFUSBPIPE pipe, WDFMEMORY memory, size_t byteCount, WDFCONTEXT deviceContext);
BOOLEAN EvtUsbBulkPipeReadersFailed(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbStatus);
NTSTATUS ResetPipe(WDFDEVICE device, ULONG pipeIndex);

NTSTATUS AllocateBulkBuffer(WDFDEVICE device, UCHAR** buffer);
NTSTATUS FreeBulkBuffer(WDFDEVICE device, UCHAR* buffer);
// One step on a capture list (ReadyList or FilledList with its lock and
// count), under that list's lock alone: take the head entry (null when the
// list is empty), or append an entry at the tail.
BULK_BUFFER_ENTRY* TakeHeadEntry(PLIST_ENTRY list, PKSPIN_LOCK lock, volatile LONG* count);
void AppendTailEntry(PLIST_ENTRY list, PKSPIN_LOCK lock, volatile LONG* count, BULK_BUFFER_ENTRY* entry);
// Moves every captured entry back to the tail of ReadyList, one at a time.
void TransferAllFilledTargetedBulkBuffersToReadyList(WDFDEVICE device);
// Sets what the targeted capture takes (TargetedCode, TargetedCode2) and
// whether it runs, under TargetedLock, the way the reader tests them.
void SetTargetedCapture(PFDO_DATA context, LONG code, LONG code2, LONG enabled);
// Takes the head of FilledList (null when empty) / returns an entry to the
// tail of ReadyList.
BULK_BUFFER_ENTRY* TakeFilledEntry(PFDO_DATA context);
void ReturnReadyEntry(PFDO_DATA context, BULK_BUFFER_ENTRY* entry);

// The pending-read service: a read request (output at least MaxPacket) is
// held in ReadQueue until the next packet arrives. It is queued only while
// its handle is open; a handle already cleaned up gets STATUS_CANCELLED.
void PendBulkReadRequest(WDFDEVICE device, WDFREQUEST request);

// Hooks of the reader: the display product traces its packets, the others
// do nothing.
void EvtUsbBulkPipeReadCompleteBtDisplayQuinticDevice(WDFUSBPIPE pipe, WDFMEMORY memory, size_t length,
                                                       PVOID deviceContext);
void EvtUsbBulkPipeReadCompleteNoHook(WDFUSBPIPE pipe, WDFMEMORY memory, size_t length, PVOID deviceContext);

// A shared flag or counter read the way the driver reads them: atomically.
inline LONG ReadShared(volatile LONG* value) { return InterlockedCompareExchange(value, 0, 0); }
