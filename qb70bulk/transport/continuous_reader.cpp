// Configuring, starting and stopping the continuous reader, and what it
// does with each packet and with a failure.
#include "continuous_reader.h"

#include "core/event_log.h"
#include "core/file_objects.h"
#include "core/product_identity.h"
#include "core/trace.h"
#include "usb_requests.h"

namespace {

constexpr ULONG kEntrySize = sizeof(BULK_BUFFER_ENTRY);

// The negative value asks for a relative wait in 100 ns units: 5 ms becomes -50000. The caller
// must be able to wait.
void DelayMs(ULONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Read under BufferCountLock, the lock every change to the count takes.
LONG BuffersOutstanding(PFDO_DATA context) {
  KIRQL irql;
  KeAcquireSpinLock(&context->BufferCountLock, &irql);
  const LONG count = context->BulkBuffersOutstanding;
  KeReleaseSpinLock(&context->BufferCountLock, irql);
  return count;
}

// Frees every entry of a list (and its buffer); the entry leaves the list
// under the lock and is freed outside it, so no two locks are held together.
void EmptyList(WDFDEVICE device, PFDO_DATA context, PLIST_ENTRY list, PKSPIN_LOCK lock, volatile LONG* count) {
  // The buffer is freed before its entry. FreeBulkBuffer lowers the outstanding count that the
  // stop loop waits on.
  while (BULK_BUFFER_ENTRY* entry = TakeHeadEntry(list, lock, count)) {
    if (entry->Buffer != nullptr) FreeBulkBuffer(device, entry->Buffer);
    ExFreeToNPagedLookasideList(context->BufferEntryLookaside, entry);
  }
}

// Builds the entry lookaside and QB70_READY_ENTRY_COUNT entries, each with its own bulk buffer, at
// the tail of ReadyList. If an allocation fails part way, the entries already appended stay on the
// list for a final stop to free.
NTSTATUS FillReadyList(WDFDEVICE device, PFDO_DATA context) {
  ExInitializeNPagedLookasideList(context->BufferEntryLookaside, nullptr, nullptr, 0, kEntrySize, QB70_POOL_TAG, 0);
  InterlockedExchange(&context->BufferEntryLookasideReady, 1);
  for (ULONG i = 0; i < QB70_READY_ENTRY_COUNT; ++i) {
    auto* entry = static_cast<BULK_BUFFER_ENTRY*>(ExAllocateFromNPagedLookasideList(context->BufferEntryLookaside));
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR* buffer = nullptr;
    if (!NT_SUCCESS(AllocateBulkBuffer(device, &buffer))) {
      ExFreeToNPagedLookasideList(context->BufferEntryLookaside, entry);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->Buffer = buffer;
    entry->BufferSize = context->BulkBufferSize;
    entry->Reserved = 0;
    entry->ReceivedLength = 0;
    AppendTailEntry(&context->ReadyList, &context->ReadyListLock, &context->ReadyCount, entry);
  }
  return STATUS_SUCCESS;
}

// Capture needs a device layout that exists and allows capture reads. Every capture path checks
// this first.
bool CaptureSupported(const PFDO_DATA context) {
  const DEVICE_LAYOUT* layout = context->BasicCaps.DeviceLayout;
  return layout != nullptr && layout->CaptureReadsSupported != 0;
}

// Whether a packet starting with `first` is one the capture takes now.
bool CaptureTakes(PFDO_DATA context, UCHAR first) {
  // Reached only after CaptureSupported, so layout is non-null here.
  const DEVICE_LAYOUT* layout = context->BasicCaps.DeviceLayout;
  const auto code = static_cast<ULONG>(ReadShared(&context->TargetedCode));
  const auto code2 = static_cast<ULONG>(ReadShared(&context->TargetedCode2));
  // A packet is taken in three cases. The first code equals its first byte and is one of the four
  // layout codes. Code2 equals the layout's second capture code and its first byte. Or the first
  // code is the aux UART packet code. Zero means off, and codes above 0xFF can never match a byte.
  // Example: TargetedCode 0x42 and PacketCode1 0x42 take a packet starting 0x42 but not one
  // starting 0x43.
  if (code != 0 && code <= 0xFF && first == code &&
      (code == layout->PacketCode1 || code == layout->PacketCode2 || code == layout->CaptureCode ||
       code == layout->ProgressCode))
    return true;
  if (code2 != 0 && code2 <= 0xFF && code2 == layout->CaptureCode2 && first == code2) return true;
  const AUX_STATE* aux = context->BasicCaps.AuxState;
  return code != 0 && code <= 0xFF && aux != nullptr && code == aux->UartPacketCode && first == code;
}

// Moves one entry from ReadyList to FilledList with the packet in it, then wakes the thread
// waiting on TargetedDataEvent. With no ready entry only the capture loses the packet. The answer
// slot and pending reads still get it.
void Capture(PFDO_DATA context, const UCHAR* data, size_t n) {
  BULK_BUFFER_ENTRY* entry = TakeHeadEntry(&context->ReadyList, &context->ReadyListLock, &context->ReadyCount);
  if (entry == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_READER, "capture wanted a packet but no ready entry is left");
    return;
  }
  const ULONG maxPacket = context->BasicCaps.MaxPacket;
  RtlCopyMemory(entry->Buffer, data, n);
  // Example: a 10-byte packet with MaxPacket 64 leaves 54 zero bytes after it. n never exceeds
  // MaxPacket, because larger packets are dropped earlier.
  RtlZeroMemory(entry->Buffer + n, maxPacket - n);
  entry->ReceivedLength = n;
  AppendTailEntry(&context->FilledList, &context->FilledListLock, &context->FilledCount, entry);
  KeSetEvent(&context->TargetedDataEvent, QB70_TARGETED_DATA_BOOST, FALSE);
}

// The slot is filled only while AnswerWanted is 1. Packets arriving while it is 0 are not stored
// here.
void FillAnswerSlot(PFDO_DATA context, const UCHAR* data, size_t n) {
  // Only the completion that claims the slot fills it: two packets arriving
  // at once never both answer one command.
  if (InterlockedCompareExchange(&context->AnswerWanted, 0, 1) != 1) return;
  const ULONG maxPacket = context->BasicCaps.MaxPacket;
  KLOCK_QUEUE_HANDLE handle;
  // AnswerLock covers the bytes and the length together, so a reader taking the same lock sees a
  // matching pair.
  KeAcquireInStackQueuedSpinLock(&context->AnswerLock, &handle);
  RtlCopyMemory(context->AnswerBuffer, data, n);
  RtlZeroMemory(context->AnswerBuffer + n, maxPacket - n);
  context->AnswerLength = n;
  KeReleaseInStackQueuedSpinLock(&handle);
  // The event is set after the lock is released, so a waiter it wakes finds the copy finished.
  KeSetEvent(&context->AnswerEvent, 0, FALSE);
}

// Gives the packet to every open handle that has a read waiting, at most one read per handle per
// packet. Each read completes with MaxPacket bytes (packet plus zero fill), or with 0 bytes if its
// buffer is under MaxPacket.
void CompletePendingReads(PFDO_DATA context, const UCHAR* data, size_t n) {
  const ULONG maxPacket = context->BasicCaps.MaxPacket;
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&context->OpenFileObjectsLock, &handle);
  // The test runs before the decrement: a count of 3 visits 2, 1, 0, and a count of 0 visits none.
  for (ULONG i = WdfCollectionGetCount(context->OpenFileObjects); i-- > 0;) {
    auto file = static_cast<WDFFILEOBJECT>(WdfCollectionGetItem(context->OpenFileObjects, i));
    WDFREQUEST request = nullptr;
    const NTSTATUS status = WdfIoQueueRetrieveRequestByFileObject(context->ReadQueue, file, &request);
    // A handle with no read waiting is the normal case, not an error.
    if (status == STATUS_NO_MORE_ENTRIES) continue;
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_READER, "pending read not retrieved: 0x%x", status);
      continue;
    }
    PVOID output = nullptr;
    size_t length = 0;
    // At least n bytes are demanded. A smaller buffer completes its read with the failure status.
    const NTSTATUS bufferStatus = WdfRequestRetrieveOutputBuffer(request, n, &output, &length);
    if (!NT_SUCCESS(bufferStatus)) {
      WdfRequestCompleteWithInformation(request, bufferStatus, 0);
    } else if (length >= maxPacket) {
      RtlCopyMemory(output, data, n);
      RtlZeroMemory(static_cast<UCHAR*>(output) + n, maxPacket - n);
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, maxPacket);
    } else {
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
    }
  }
  KeReleaseInStackQueuedSpinLock(&handle);
}

// If formatting into the fixed-size text fails, the event is skipped without any trace.
void LogReaderEvent(PFDO_DATA context, const WCHAR* format, ULONG first, ULONG second) {
  WCHAR text[QB70_LOG_TEXT_CHARS];
  if (NT_SUCCESS(RtlStringCchPrintfW(text, QB70_LOG_TEXT_CHARS, format, first, second)))
    qb70utils_LogEvent(context->FunctionalDeviceObject, MSG_READER_FAILURE, text);
}

}  // namespace

// The default hook, so ReadCompleteHook is never null for products other than the display.
void EvtUsbBulkPipeReadCompleteNoHook(WDFUSBPIPE, WDFMEMORY, size_t, PVOID) {}

// Configures the continuous reader on the bulk IN pipe without starting it. Returns invalid device
// state when the IN pipe is missing, when a flash header plus its largest payload exceeds the OUT
// packet size, or when MaxPacket is 0.
NTSTATUS ConfigContReaderForBulkDevice(WDFDEVICE device, PFDO_DATA context) {
  BASIC_CAPS& caps = context->BasicCaps;
  if (context->BulkInPipe == nullptr) return STATUS_INVALID_DEVICE_STATE;
  // A flash packet (header and payload) must fit one OUT packet.
  if (caps.FlashMaxPayload + caps.FlashHeaderSize > context->BulkOutMaxPacketSize) return STATUS_INVALID_DEVICE_STATE;

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, READ_PIPE_CONTEXT);
  READ_PIPE_CONTEXT* pipeContext = nullptr;
  // The pipe's context records the device, because the failure callback receives only the pipe.
  NTSTATUS status = WdfObjectAllocateContext(context->BulkInPipe, &attributes, reinterpret_cast<PVOID*>(&pipeContext));
  if (!NT_SUCCESS(status)) return status;
  pipeContext->Device = device;

  caps.ReadCompleteHook = context->ProductType == QB70_PRODUCT_TYPE_DISPLAY
                              ? EvtUsbBulkPipeReadCompleteBtDisplayQuinticDevice
                              : EvtUsbBulkPipeReadCompleteNoHook;
  if (caps.MaxPacket == 0) return STATUS_INVALID_DEVICE_STATE;

  WDF_USB_CONTINUOUS_READER_CONFIG config;
  // Each pending read is BulkInMaxPacketSize bytes, and each completion receives the device data
  // as its context.
  WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, EvtUsbBulkPipeReadComplete, context, context->BulkInMaxPacketSize);
  config.NumPendingReads = QB70_READER_PENDING_READS;
  config.EvtUsbTargetPipeReadersFailed = EvtUsbBulkPipeReadersFailed;
  return WdfUsbTargetPipeConfigContinuousReader(context->BulkInPipe, &config);
}

// With `allocate` of 1 this builds the bulk lookaside, the answer buffer and, where capture is
// supported, the ready list, then starts the target. Any other value only restarts it. It returns
// success at once when bulk answers are unsupported or the reader is already running.
NTSTATUS StartContinuousReader(WDFDEVICE device, ULONG allocate) {
  PFDO_DATA context = FdoGetData(device);
  BASIC_CAPS& caps = context->BasicCaps;
  if (ReadShared(&context->BasicCapsValid) == 0) return STATUS_INVALID_DEVICE_STATE;
  if (caps.BulkAnswersSupported == 0 || ReadShared(&context->ReaderRunning) != 0) return STATUS_SUCCESS;

  KIRQL irql;
  KeAcquireSpinLock(&context->BufferCountLock, &irql);
  // Reading and clearing ReaderStopping under BufferCountLock keeps AllocateBulkBuffer from seeing
  // a half-changed state.
  const bool stoppedForGood = ReadShared(&context->ReaderStopping) != 0;
  // A new preparation after a final stop builds everything again.
  if (stoppedForGood && allocate == 1) InterlockedExchange(&context->ReaderStopping, 0);
  KeReleaseSpinLock(&context->BufferCountLock, irql);
  // After a final stop, a start without allocation does nothing, since the pools it would use are
  // gone.
  if (stoppedForGood && allocate != 1) return STATUS_SUCCESS;

  // The display product uses its own buffer size; every other product uses MaxPacket.
  context->BulkBufferSize = context->ProductType == QB70_PRODUCT_TYPE_DISPLAY ? QB70_DISPLAY_BULK_BUFFER_SIZE
                                                                              : caps.MaxPacket;
  if (allocate == 1) {
    ExInitializeNPagedLookasideList(context->BulkBufferLookaside, nullptr, nullptr, 0, context->BulkBufferSize,
                                    QB70_POOL_TAG, 0);
    InterlockedExchange(&context->BulkBufferLookasideReady, 1);
    context->AnswerBuffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, caps.MaxPacket, QB70_POOL_TAG));
    if (context->AnswerBuffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (CaptureSupported(context)) {
      const NTSTATUS status = FillReadyList(device, context);
      if (!NT_SUCCESS(status)) return status;
    }
  }
  return BulkStartReader(device);
}

NTSTATUS BulkStartReader(WDFDEVICE device) {
  PFDO_DATA context = FdoGetData(device);
  if (context->BasicCaps.BulkAnswersSupported == 0) return STATUS_INVALID_DEVICE_REQUEST;
  const NTSTATUS status = WdfIoTargetStart(WdfUsbTargetDeviceGetIoTarget(context->UsbDevice));
  if (NT_SUCCESS(status)) {
    InterlockedExchange(&context->ReaderRunning, 1);
    // The fixed settle delay makes this call block, so it must run where the thread can wait.
    DelayMs(QB70_READER_START_SETTLE_MS);
  }
  return status;
}

NTSTATUS BulkStopReader(WDFDEVICE device) {
  PFDO_DATA context = FdoGetData(device);
  if (context->BasicCaps.BulkAnswersSupported == 0) return STATUS_INVALID_DEVICE_REQUEST;
  // Reads already sent to the device are cancelled, not left pending.
  WdfIoTargetStop(WdfUsbTargetDeviceGetIoTarget(context->UsbDevice), WdfIoTargetCancelSentIo);
  InterlockedExchange(&context->ReaderRunning, 0);
  return STATUS_SUCCESS;
}

// A `final` of 0 only stops the target. A nonzero `final` tears everything down in order: block
// new buffers, stop the reader, empty both lists until no buffer is outstanding, delete the entry
// lookaside, then free the answer buffer and delete the bulk lookaside.
NTSTATUS StopContinuousReader(WDFDEVICE device, ULONG final) {
  PFDO_DATA context = FdoGetData(device);
  if (ReadShared(&context->BasicCapsValid) == 0) return STATUS_INVALID_DEVICE_STATE;
  if (context->BasicCaps.BulkAnswersSupported == 0) return STATUS_SUCCESS;
  KIRQL irql;
  if (final) {
    KeAcquireSpinLock(&context->BufferCountLock, &irql);
    InterlockedExchange(&context->ReaderStopping, 1);
    KeReleaseSpinLock(&context->BufferCountLock, irql);
  }
  // Only this stop status is recorded in LastReaderStopStatus and returned. The teardown below
  // never changes it.
  const NTSTATUS status = ReadShared(&context->ReaderRunning) == 1 ? BulkStopReader(device) : STATUS_SUCCESS;
  if (final) {
    if (CaptureSupported(context) && ReadShared(&context->BufferEntryLookasideReady) == 1) {
      // This repeats because a buffer still held elsewhere can return to a list after the lists
      // were emptied. Each pass frees whatever came back, then polls again.
      for (;;) {
        EmptyList(device, context, &context->ReadyList, &context->ReadyListLock, &context->ReadyCount);
        EmptyList(device, context, &context->FilledList, &context->FilledListLock, &context->FilledCount);
        if (BuffersOutstanding(context) == 0) break;
        DelayMs(QB70_READER_STOP_POLL_MS);
      }
      // The compare-exchange lets a second final stop skip the delete instead of deleting twice.
      if (InterlockedCompareExchange(&context->BufferEntryLookasideReady, 0, 1) == 1)
        ExDeleteNPagedLookasideList(context->BufferEntryLookaside);
    }
    // Buffers held by running operations come back from them.
    while (BuffersOutstanding(context) != 0) DelayMs(QB70_READER_STOP_POLL_MS);
    // The answer buffer is freed only with the bulk lookaside, once, after every bulk buffer is
    // back.
    if (InterlockedCompareExchange(&context->BulkBufferLookasideReady, 0, 1) == 1) {
      if (context->AnswerBuffer != nullptr) ExFreePoolWithTag(context->AnswerBuffer, QB70_POOL_TAG);
      context->AnswerBuffer = nullptr;
      ExDeleteNPagedLookasideList(context->BulkBufferLookaside);
    }
  }
  context->LastReaderStopStatus = status;
  return status;
}

// Per packet, in order: drop an oversized packet, run the product hook, capture it, fill the
// answer slot, complete waiting reads.
void EvtUsbBulkPipeReadComplete(WDFUSBPIPE pipe, WDFMEMORY memory, size_t byteCount, WDFCONTEXT deviceContext) {
  auto* context = static_cast<PFDO_DATA>(deviceContext);
  const ULONG maxPacket = context->BasicCaps.MaxPacket;
  size_t bufferSize = 0;
  const auto* data = static_cast<const UCHAR*>(WdfMemoryGetBuffer(memory, &bufferSize));
  // Example with MaxPacket 64: a 65-byte packet is dropped. So every later copy of byteCount bytes
  // is at most 64.
  if (byteCount > maxPacket || bufferSize < maxPacket) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_READER, "packet of %zu bytes dropped (packets are at most %u)", byteCount,
                maxPacket);
    return;
  }
  if (context->BasicCaps.ReadCompleteHook != nullptr)
    context->BasicCaps.ReadCompleteHook(pipe, memory, byteCount, deviceContext);

  // A 0-byte packet has no first byte and is never captured.
  if (byteCount > 0 && CaptureSupported(context)) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&context->TargetedLock, &handle);
    // The decision is made under TargetedLock, but the capture runs after it is released, so no
    // list lock is taken while TargetedLock is held.
    const bool taken = ReadShared(&context->TargetedCaptureEnabled) != 0 && CaptureTakes(context, data[0]);
    KeReleaseInStackQueuedSpinLock(&handle);
    if (taken) Capture(context, data, byteCount);
  }
  // Every accepted packet, captured or not, goes to the answer slot and to all waiting reads.
  FillAnswerSlot(context, data, byteCount);
  CompletePendingReads(context, data, byteCount);
}

// Logs the failure and resets the IN pipe itself only on a stall. It always returns TRUE.
BOOLEAN EvtUsbBulkPipeReadersFailed(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbStatus) {
  READ_PIPE_CONTEXT* pipeContext = ReadPipeGetContext(pipe);
  if (pipeContext == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_READER, "reader failure on a pipe without its context");
    return TRUE;
  }
  PFDO_DATA context = FdoGetData(pipeContext->Device);
  LogReaderEvent(context, u"Creader fail, status:0x%x/0x%x", static_cast<ULONG>(status),
                 static_cast<ULONG>(usbStatus));
  // The second log line carries the reset status, with 0 as its second value.
  if (usbStatus == USBD_STATUS_STALL_PID) {
    const NTSTATUS reset = ResetPipe(pipeContext->Device, 1);
    LogReaderEvent(context, u"Creader fail, reset status:0x%x", static_cast<ULONG>(reset), 0);
  }
  return TRUE;  // the framework resets the pipe and restarts the reader
}

// Always resets the bulk IN pipe; pipeIndex appears only in the trace. The URB is sent
// synchronously and freed afterwards, so the call blocks until the reset completes.
NTSTATUS ResetPipe(WDFDEVICE device, ULONG pipeIndex) {
  PFDO_DATA context = FdoGetData(device);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_READER, "resetting pipe %u", pipeIndex);
  if (context->BulkInPipe == nullptr) return STATUS_INVALID_DEVICE_STATE;
  USBD_PIPE_HANDLE pipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(context->BulkInPipe);
  if (pipeHandle == nullptr) return STATUS_INVALID_DEVICE_STATE;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(_URB_PIPE_REQUEST), QB70_POOL_TAG));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, sizeof(_URB_PIPE_REQUEST));
  urb->UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
  // The product whose pipe reset must keep the endpoint's stall state.
  urb->UrbPipeRequest.Hdr.Function =
      context->BasicCaps.ResetPipeNoClearStall ? URB_FUNCTION_SYNC_RESET_PIPE : URB_FUNCTION_RESET_PIPE;
  urb->UrbPipeRequest.PipeHandle = pipeHandle;

  const NTSTATUS status = SendInternalRequestSynchronously(context, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
  ExFreePoolWithTag(urb, QB70_POOL_TAG);
  return status;
}

// Queues a read until the next packet arrives. Its buffer must hold MaxPacket bytes, and the
// product must support bulk answers.
void PendBulkReadRequest(WDFDEVICE device, WDFREQUEST request) {
  PFDO_DATA context = FdoGetData(device);
  PVOID output = nullptr;
  NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, context->BasicCaps.MaxPacket, &output, nullptr);
  if (NT_SUCCESS(status) && context->BasicCaps.BulkAnswersSupported == 0) status = STATUS_INVALID_DEVICE_REQUEST;
  if (!NT_SUCCESS(status)) {
    WdfRequestCompleteWithInformation(request, status, 0);
    return;
  }
  // Forwarded only while the handle is open, under the lock its clean-up
  // takes: a read can never be left in the queue after its handle went.
  WDFFILEOBJECT file = WdfRequestGetFileObject(request);
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&context->OpenFileObjectsLock, &handle);
  // CompletePendingReads walks the handles under this same lock.
  status = CollectionContains(context->OpenFileObjects, file) ? WdfRequestForwardToIoQueue(request, context->ReadQueue)
                                                              : STATUS_CANCELLED;
  KeReleaseInStackQueuedSpinLock(&handle);
  if (!NT_SUCCESS(status)) WdfRequestCompleteWithInformation(request, status, 0);
}
