// Handles: each open handle's file object is in OpenFileObjects (the reader
// hands every packet to one pending read of each), and may be registered
// for notification. Clean-up cancels what the handle still has pending.
#include "driver.h"
#include "file_objects.h"
#include "trace.h"

// Linear scan over the collection, comparing handles.
bool CollectionContains(WDFCOLLECTION collection, WDFOBJECT item) {
  for (ULONG i = 0; i < WdfCollectionGetCount(collection); ++i)
    if (WdfCollectionGetItem(collection, i) == item) return true;
  return false;
}

// If the add fails, the failure is only traced and the handle still opens, but the reader then
// never delivers packets to it. Every create also acquires one timer-resolution reference, which
// the matching close releases.
void QB70BulkDeviceEvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT fileObject) {
  PFDO_DATA context = FdoGetData(device);
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&context->OpenFileObjectsLock, &handle);
  const NTSTATUS status = WdfCollectionAdd(context->OpenFileObjects, fileObject);
  KeReleaseInStackQueuedSpinLock(&handle);
  if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_IOCTL, "file object not recorded: 0x%x", status);
  AcquireTimerResolution();
  WdfRequestComplete(request, STATUS_SUCCESS);
  InterlockedIncrement(&context->OpenHandleCount);
}

void QB70BulkDeviceEvtFileCleanup(WDFFILEOBJECT fileObject) {
  PFDO_DATA context = FdoGetData(WdfFileObjectGetDevice(fileObject));
  // Under the lock the reader takes to hand out packets: once this returns,
  // no packet reaches this handle.
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&context->OpenFileObjectsLock, &handle);
  WDFREQUEST request = nullptr;
  // Pending reads of this handle are cancelled before it leaves the collection, both under the
  // same lock.
  while (NT_SUCCESS(WdfIoQueueRetrieveRequestByFileObject(context->ReadQueue, fileObject, &request)))
    WdfRequestCompleteWithInformation(request, STATUS_CANCELLED, 0);
  // Checked first because the add at create may have failed.
  if (CollectionContains(context->OpenFileObjects, fileObject))
    WdfCollectionRemove(context->OpenFileObjects, fileObject);
  KeReleaseInStackQueuedSpinLock(&handle);
  // Notification requests are completed before the registration is dropped.
  CompleteNotificationRequests(context->NotificationQueue, fileObject);
  kxutilskmdf_RemoveWdfFileObjectFromNotificationCollection(context->NotificationFileObjects,
                                                            &context->NotificationLock, fileObject);
  InterlockedDecrement(&context->OpenHandleCount);
}

// Matches the AcquireTimerResolution taken in create.
void QB70BulkDeviceEvtFileClose(WDFFILEOBJECT) { ReleaseTimerResolution(); }

// Drains the handle's requests until retrieval fails, usually because none are left, so the
// returned status is normally that retrieval failure. A request whose output buffer is smaller
// than the record is completed with the buffer error and the loop goes on.
NTSTATUS CompleteNotificationRequests(WDFQUEUE queue, WDFFILEOBJECT fileObject) {
  NTSTATUS status;
  WDFREQUEST request = nullptr;
  while (NT_SUCCESS(status = WdfIoQueueRetrieveRequestByFileObject(queue, fileObject, &request))) {
    PVOID output = nullptr;
    const NTSTATUS bufferStatus = WdfRequestRetrieveOutputBuffer(request, QB70_NOTIFICATION_RECORD_SIZE, &output, nullptr);
    if (!NT_SUCCESS(bufferStatus)) {
      WdfRequestCompleteWithInformation(request, bufferStatus, 0);
      status = bufferStatus;
      continue;
    }
    static_cast<QB70_NOTIFICATION_RECORD*>(output)->Signalled = 1;  // the handle let it go
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, QB70_NOTIFICATION_RECORD_SIZE);
  }
  return status;
}

// A duplicate registration is refused with STATUS_UNSUCCESSFUL, so each file object appears at
// most once.
NTSTATUS kxutilskmdf_AddWdfFileObjectToNotificationCollection(WDFCOLLECTION collection, PKSPIN_LOCK lock,
                                                              WDFFILEOBJECT fileObject) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(lock, &handle);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (!CollectionContains(collection, fileObject)) status = WdfCollectionAdd(collection, fileObject);
  KeReleaseInStackQueuedSpinLock(&handle);
  return status;
}

void kxutilskmdf_RemoveWdfFileObjectFromNotificationCollection(WDFCOLLECTION collection, PKSPIN_LOCK lock,
                                                               WDFFILEOBJECT fileObject) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(lock, &handle);
  if (CollectionContains(collection, fileObject)) WdfCollectionRemove(collection, fileObject);
  KeReleaseInStackQueuedSpinLock(&handle);
}

// Takes the lock only for the lookup; the answer can change as soon as it returns.
bool IsRegisteredForNotification(PFDO_DATA context, WDFFILEOBJECT fileObject) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&context->NotificationLock, &handle);
  const bool registered = CollectionContains(context->NotificationFileObjects, fileObject);
  KeReleaseInStackQueuedSpinLock(&handle);
  return registered;
}
