// The mode command: queued by the start as a system work item, sent at
// passive level once the start has finished (or half a second later at
// most). Removal waits for a queued item to finish.
#include "redevira.h"
#include "trace.h"

// Queues the mode command as an I/O work item and runs it. AllocateAndQueueWorkItem counts an item
// in PendingWorkItems only while WorkItemsAllowed is nonzero, then allocates a non-paged context
// and a work item and queues Routine on the delayed queue. ResetDeviceHIDMinWorker, when queued
// this way, waits for StartComplete, reads the status answer for the trace, sends
// DeviceCodeToSend, and then drops the count and frees the work item and the context.
NTSTATUS AllocateAndQueueWorkItem(PDEVICE_OBJECT DeviceObject, PIO_WORKITEM_ROUTINE Routine, ULONG Value) {
  PRedevIraExtension extension = RedevIraExtensionOf(DeviceObject);
  // Queuing and the start of removal exclude each other.
  KIRQL irql;
  KeAcquireSpinLock(&extension->WorkItemLock, &irql);
  if (extension->WorkItemsAllowed == 0) {
    KeReleaseSpinLock(&extension->WorkItemLock, irql);
    return STATUS_INVALID_DEVICE_STATE;
  }
  // The count is taken inside the lock. Once removal has cleared WorkItemsAllowed, every item that
  // passed the check is already in PendingWorkItems, which removal then polls down to 0.
  InterlockedIncrement(&extension->PendingWorkItems);
  KeReleaseSpinLock(&extension->WorkItemLock, irql);

  auto* context = static_cast<RedevIraWorkContext*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(RedevIraWorkContext), REDEVIRA_POOL_TAG));
  PIO_WORKITEM item = context != nullptr ? IoAllocateWorkItem(DeviceObject) : nullptr;
  if (item == nullptr) {
    if (context != nullptr) ExFreePoolWithTag(context, REDEVIRA_POOL_TAG);
    // No worker will run for this item to give the count back, so removal would otherwise poll
    // forever.
    InterlockedDecrement(&extension->PendingWorkItems);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  context->WorkItem = item;
  context->DeviceObject = DeviceObject;
  context->Value = Value;
  IoQueueWorkItem(item, Routine, DelayedWorkQueue, context);
  return STATUS_SUCCESS;
}

void ResetDeviceHIDMinWorker(PDEVICE_OBJECT, PVOID Context) {
  auto* context = static_cast<RedevIraWorkContext*>(Context);
  if (context == nullptr || context->DeviceObject == nullptr) {
    RedevIraTraceError("mode command worker without its device");
    return;
  }
  PDEVICE_OBJECT deviceObject = context->DeviceObject;
  PRedevIraExtension extension = RedevIraExtensionOf(deviceObject);

  LARGE_INTEGER pause;
  pause.QuadPart = REDEVIRA_START_POLL_INTERVAL;
  // The worst case is 51 pauses of 10 ms, about half a second. The command is sent afterwards even
  // if StartComplete is still 0.
  for (ULONG pauses = 0;
       InterlockedCompareExchange(&extension->StartComplete, 0, 0) == 0 && pauses < REDEVIRA_START_POLL_LIMIT; ++pauses)
    KeDelayExecutionThread(KernelMode, FALSE, &pause);

  UCHAR status[REDEVIRA_ANSWER_LENGTH] = {};
  const ULONG bytes = GetVendorData(deviceObject, REDEVIRA_REQUEST_STATUS, 0, 0, status, sizeof status);
  RedevIraTraceInfo("status read: %u bytes, value %x", static_cast<unsigned>(bytes),
                    static_cast<unsigned>(status[1] | status[2] << 8));

  const NTSTATUS sent = SetDeviceDeviceCode(deviceObject, extension->DeviceCodeToSend);
  RedevIraTraceInfo("mode command %u: status %x", static_cast<unsigned>(extension->DeviceCodeToSend),
                    static_cast<unsigned>(sent));

  InterlockedDecrement(&extension->PendingWorkItems);
  IoFreeWorkItem(context->WorkItem);
  ExFreePoolWithTag(context, REDEVIRA_POOL_TAG);
}
