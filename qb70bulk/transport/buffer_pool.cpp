// The pool of bulk buffers and the move of captured entries back to ReadyList.
#include "continuous_reader.h"
#include "core/trace.h"

NTSTATUS AllocateBulkBuffer(WDFDEVICE device, UCHAR** buffer) {
  PFDO_DATA context = FdoGetData(device);
  *buffer = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&context->BufferCountLock, &irql);
  if (ReadShared(&context->ReaderStopping) != 0) {
    KeReleaseSpinLock(&context->BufferCountLock, irql);
    return STATUS_INVALID_DEVICE_STATE;
  }
  ++context->BulkBuffersOutstanding;
  KeReleaseSpinLock(&context->BufferCountLock, irql);

  NTSTATUS status = STATUS_SUCCESS;
  UCHAR* block = nullptr;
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

NTSTATUS FreeBulkBuffer(WDFDEVICE device, UCHAR* buffer) {
  PFDO_DATA context = FdoGetData(device);
  if (buffer == nullptr) return STATUS_SUCCESS;
  if (ReadShared(&context->BulkBufferLookasideReady) != 1) return STATUS_INVALID_DEVICE_STATE;
  ExFreeToNPagedLookasideList(context->BulkBufferLookaside, buffer);
  KIRQL irql;
  KeAcquireSpinLock(&context->BufferCountLock, &irql);
  if (context->BulkBuffersOutstanding > 0) --context->BulkBuffersOutstanding;
  KeReleaseSpinLock(&context->BufferCountLock, irql);
  return STATUS_SUCCESS;
}

void TransferAllFilledTargetedBulkBuffersToReadyList(WDFDEVICE device) {
  PFDO_DATA context = FdoGetData(device);
  for (;;) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&context->FilledListLock, &handle);
    if (IsListEmpty(&context->FilledList)) {
      KeReleaseInStackQueuedSpinLock(&handle);
      return;
    }
    PLIST_ENTRY entry = RemoveHeadList(&context->FilledList);
    InterlockedDecrement(&context->FilledCount);
    KeReleaseInStackQueuedSpinLock(&handle);

    KeAcquireInStackQueuedSpinLock(&context->ReadyListLock, &handle);
    InsertTailList(&context->ReadyList, entry);
    InterlockedIncrement(&context->ReadyCount);
    KeReleaseInStackQueuedSpinLock(&handle);
  }
}
