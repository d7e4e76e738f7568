// The pool of bulk buffers and the move of captured entries back to ReadyList.
#include "continuous_reader.h"
#include "core/trace.h"

// Hands out one zeroed block of BulkBufferSize bytes from the bulk lookaside and counts it in
// BulkBuffersOutstanding. The count rises before the block is taken, so a final stop that waits
// for the count to reach zero already sees a block that is about to exist. On any failure *buffer
// stays null and the count is taken back down.
NTSTATUS AllocateBulkBuffer(WDFDEVICE device, UCHAR** buffer) {
  PFDO_DATA context = FdoGetData(device);
  *buffer = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&context->BufferCountLock, &irql);
  // ReaderStopping is read under BufferCountLock, the lock StopContinuousReader holds while
  // setting it, so no buffer is counted once a final stop has begun.
  if (ReadShared(&context->ReaderStopping) != 0) {
    KeReleaseSpinLock(&context->BufferCountLock, irql);
    return STATUS_INVALID_DEVICE_STATE;
  }
  ++context->BulkBuffersOutstanding;
  KeReleaseSpinLock(&context->BufferCountLock, irql);

  NTSTATUS status = STATUS_SUCCESS;
  UCHAR* block = nullptr;
  // The flag is 1 only between the lookaside's initialisation in StartContinuousReader and its
  // deletion in a final stop.
  if (ReadShared(&context->BulkBufferLookasideReady) != 1) {
    status = STATUS_INVALID_DEVICE_STATE;
  } else {
    block = static_cast<UCHAR*>(ExAllocateFromNPagedLookasideList(context->BulkBufferLookaside));
    if (block == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!NT_SUCCESS(status)) {
    KeAcquireSpinLock(&context->BufferCountLock, &irql);
    --context->BulkBuffersOutstanding;
    KeReleaseSpinLock(&context->BufferCountLock, irql);
    return status;
  }
  RtlZeroMemory(block, context->BulkBufferSize);
  *buffer = block;
  return STATUS_SUCCESS;
}

// Returns a block to the lookaside and lowers the outstanding count. A null buffer is accepted and
// does nothing, which lets EmptyList pass entries that never got a buffer.
NTSTATUS FreeBulkBuffer(WDFDEVICE device, UCHAR* buffer) {
  PFDO_DATA context = FdoGetData(device);
  if (buffer == nullptr) return STATUS_SUCCESS;
  if (ReadShared(&context->BulkBufferLookasideReady) != 1) return STATUS_INVALID_DEVICE_STATE;
  ExFreeToNPagedLookasideList(context->BulkBufferLookaside, buffer);
  KIRQL irql;
  KeAcquireSpinLock(&context->BufferCountLock, &irql);
  // Guarded so the count never goes below zero.
  if (context->BulkBuffersOutstanding > 0) --context->BulkBuffersOutstanding;
  KeReleaseSpinLock(&context->BufferCountLock, irql);
  return STATUS_SUCCESS;
}

// Pops the head entry and lowers the list's counter in the same critical section, so the counter
// always matches the list. Returns null on an empty list.
BULK_BUFFER_ENTRY* TakeHeadEntry(PLIST_ENTRY list, PKSPIN_LOCK lock, volatile LONG* count) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(lock, &handle);
  PLIST_ENTRY link = nullptr;
  if (!IsListEmpty(list)) {
    link = RemoveHeadList(list);
    InterlockedDecrement(count);
  }
  KeReleaseInStackQueuedSpinLock(&handle);
  return link != nullptr ? CONTAINING_RECORD(link, BULK_BUFFER_ENTRY, Links) : nullptr;
}

void AppendTailEntry(PLIST_ENTRY list, PKSPIN_LOCK lock, volatile LONG* count, BULK_BUFFER_ENTRY* entry) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(lock, &handle);
  InsertTailList(list, &entry->Links);
  InterlockedIncrement(count);
  KeReleaseInStackQueuedSpinLock(&handle);
}

BULK_BUFFER_ENTRY* TakeFilledEntry(PFDO_DATA context) {
  return TakeHeadEntry(&context->FilledList, &context->FilledListLock, &context->FilledCount);
}

void ReturnReadyEntry(PFDO_DATA context, BULK_BUFFER_ENTRY* entry) {
  AppendTailEntry(&context->ReadyList, &context->ReadyListLock, &context->ReadyCount, entry);
}

// Each entry leaves FilledList under one lock and joins ReadyList under another, so the two list
// locks are never held together.
void TransferAllFilledTargetedBulkBuffersToReadyList(WDFDEVICE device) {
  PFDO_DATA context = FdoGetData(device);
  while (BULK_BUFFER_ENTRY* entry = TakeFilledEntry(context)) ReturnReadyEntry(context, entry);
}

// The three values change together under TargetedLock, which EvtUsbBulkPipeReadComplete also takes
// while testing them, so a packet is judged against one consistent set of code, code2 and enabled.
void SetTargetedCapture(PFDO_DATA context, LONG code, LONG code2, LONG enabled) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&context->TargetedLock, &handle);
  InterlockedExchange(&context->TargetedCode, code);
  InterlockedExchange(&context->TargetedCode2, code2);
  InterlockedExchange(&context->TargetedCaptureEnabled, enabled);
  KeReleaseInStackQueuedSpinLock(&handle);
}
