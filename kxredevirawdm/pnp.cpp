// Plug-and-play requests: start, stop and removal with their queries and
// cancellations, surprise removal, capabilities; the count of requests in
// progress that stop and removal wait for.
#include "redevira.h"
#include "trace.h"

// OutstandingIo rests at 1, the base count. Reaching exactly 2 means a first request is in
// progress, so StopEvent is cleared until the count falls back to 1.
LONG IncrementIoCount(PRedevIraExtension Extension) {
  const LONG count = InterlockedIncrement(&Extension->OutstandingIo);
  if (count == 2) KeClearEvent(&Extension->StopEvent);
  return count;
}

// At 1 only the base count is left, so StopEvent is set. At 0, removal has dropped the base count
// as well, so RemoveEvent is set.
LONG DecrementIoCount(PRedevIraExtension Extension) {
  const LONG count = InterlockedDecrement(&Extension->OutstandingIo);
  if (count == 1) KeSetEvent(&Extension->StopEvent, IO_NO_INCREMENT, FALSE);
  if (count == 0) KeSetEvent(&Extension->RemoveEvent, IO_NO_INCREMENT, FALSE);
  return count;
}

namespace {

// Signals the waiting sender once the lower drivers completed a request
// they had answered with pending; the request stays the sender's.
NTSTATUS SignalWhenPendingCompleted(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
  // Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here so the sender can read the
  // status and complete the request itself. The event matters only when IoCallDriver returned
  // pending, since that is the only case in which the sender waits.
  if (Irp->PendingReturned) KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Drops the count this request took at dispatch, after it is completed.
NTSTATUS CompleteRequest(PRedevIraExtension extension, PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  DecrementIoCount(extension);
  return status;
}

// No completion routine is set, so the request is no longer this driver's once it is passed. The
// count is dropped whether or not it is still pending below.
NTSTATUS PassDown(PRedevIraExtension extension, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  const NTSTATUS status = IoCallDriver(extension->LowerDeviceObject, irp);
  DecrementIoCount(extension);
  return status;
}

void DisableInterface(PRedevIraExtension extension) {
  // The exchange from 1 to 0 lets only one caller, surprise removal or removal, disable the
  // interface. A later call, or one before the interface was enabled, returns at once.
  if (InterlockedCompareExchange(&extension->InterfaceEnabled, 0, 1) != 1) return;
  const NTSTATUS status = IoSetDeviceInterfaceState(&extension->InterfaceName, FALSE);
  if (!NT_SUCCESS(status)) RedevIraTraceError("interface not disabled: status %x", static_cast<unsigned>(status));
}

// Query stop and query remove: no request of this driver may be in
// progress any more when the lower drivers are asked.
NTSTATUS HandleQuery(PRedevIraExtension extension, PIRP irp, RedevIraPnpState pending) {
  // This request's own count is dropped first. The wait then ends only when the count is back at
  // the base 1, that is, when every other request in progress here has finished.
  RedevIraSetPnpState(extension, pending);
  DecrementIoCount(extension);
  KeWaitForSingleObject(&extension->StopEvent, Executive, KernelMode, FALSE, nullptr);
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(extension->LowerDeviceObject, irp);
}

NTSTATUS HandleCancel(PRedevIraExtension extension, PIRP irp, RedevIraPnpState pending) {
  const NTSTATUS status = ForwardIrpSynchronously(extension->LowerDeviceObject, irp);
  // The state is restored only when the lower drivers succeeded and the state is still the one the
  // query set. For example, a cancel after a surprise removal leaves SurpriseRemoved.
  if (NT_SUCCESS(status) && RedevIraPnpStateOf(extension) == pending) RedevIraRestorePnpState(extension);
  return CompleteRequest(extension, irp, status);
}

NTSTATUS HandleStart(PRedevIraExtension extension, PIRP irp) {
  const NTSTATUS status = ForwardIrpSynchronously(extension->LowerDeviceObject, irp);
  if (!NT_SUCCESS(status)) {
    // The start is marked handled even when the lower drivers failed it, so the mode worker's poll
    // can end early.
    InterlockedExchange(&extension->StartComplete, 1);
    return CompleteRequest(extension, irp, status);
  }
  // ForwardIrpSynchronously returns only after the lower drivers have finished the start, so
  // RedevIraStartDevice runs on a device they have already started.
  return CompleteRequest(extension, irp, RedevIraStartDevice(extension, irp));
}

// The record must be one this driver knows before the lower drivers fill it.
NTSTATUS HandleCapabilities(PRedevIraExtension extension, PIRP irp) {
  const PDEVICE_CAPABILITIES capabilities =
      IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  // A record whose version is not 1, or that is smaller than this driver's DEVICE_CAPABILITIES, is
  // failed here without going down.
  if (capabilities == nullptr || capabilities->Version != 1 || capabilities->Size < sizeof(DEVICE_CAPABILITIES))
    return CompleteRequest(extension, irp, STATUS_UNSUCCESSFUL);
  return CompleteRequest(extension, irp, ForwardIrpSynchronously(extension->LowerDeviceObject, irp));
}

NTSTATUS HandleRemove(PRedevIraExtension extension, PIRP irp) {
  // From now on, dispatch completes every plug-and-play request with STATUS_NO_SUCH_DEVICE, and
  // the power path does the same for power requests.
  RedevIraSetPnpState(extension, Removed);
  DisableInterface(extension);
  if (extension->InterfaceName.Buffer != nullptr) RtlFreeUnicodeString(&extension->InterfaceName);

  // No work item can be queued from here on; the one running is waited for.
  KIRQL irql;
  KeAcquireSpinLock(&extension->WorkItemLock, &irql);
  extension->WorkItemsAllowed = 0;
  KeReleaseSpinLock(&extension->WorkItemLock, irql);
  LARGE_INTEGER pause;
  pause.QuadPart = REDEVIRA_REMOVE_POLL_INTERVAL;
  // Polls every 100 ms until the mode worker has dropped its count, so the descriptors freed below
  // are no longer in use.
  while (InterlockedCompareExchange(&extension->PendingWorkItems, 0, 0) != 0)
    KeDelayExecutionThread(KernelMode, FALSE, &pause);

  if (extension->ConfigurationDescriptor != nullptr) {
    ExFreePoolWithTag(extension->ConfigurationDescriptor, REDEVIRA_POOL_TAG);
    extension->ConfigurationDescriptor = nullptr;
  }
  if (extension->InterfaceInformation != nullptr) {
    ExFreePoolWithTag(extension->InterfaceInformation, REDEVIRA_POOL_TAG);
    extension->InterfaceInformation = nullptr;
  }

  // This request's count and the base count: then only requests in
  // progress keep it above 0.
  DecrementIoCount(extension);
  // Worked example: with one other request in progress, the count goes 3, 2, 1 here. That
  // request's completion then brings it to 0, which sets RemoveEvent.
  DecrementIoCount(extension);
  KeWaitForSingleObject(&extension->RemoveEvent, Executive, KernelMode, FALSE, nullptr);

  irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  // Both pointers are copied out of the extension, which lives in the device object that
  // IoDeleteDevice frees.
  PDEVICE_OBJECT lower = extension->LowerDeviceObject;
  PDEVICE_OBJECT fdo = extension->FunctionalDeviceObject;
  const NTSTATUS status = IoCallDriver(lower, irp);
  IoDetachDevice(lower);
  IoDeleteDevice(fdo);
  RedevIraTraceInfo("removed");
  return status;
}

}  // namespace

// The copied stack location gives the lower driver the same parameters. The routine is called on
// success, error and cancel, and the wait happens only on pending. The caller still owns the
// request and must complete it.
NTSTATUS ForwardIrpSynchronously(PDEVICE_OBJECT LowerDeviceObject, PIRP Irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, SignalWhenPendingCompleted, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(LowerDeviceObject, Irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return Irp->IoStatus.Status;
}

NTSTATUS RedevIraDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PRedevIraExtension extension = RedevIraExtensionOf(DeviceObject);
  const UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
  RedevIraTraceEntry("%s in state %u", PnpMinorName(minor), static_cast<unsigned>(RedevIraPnpStateOf(extension)));
  // Counted before the Removed check, so a refused request also leaves through CompleteRequest,
  // which drops the count.
  IncrementIoCount(extension);
  if (RedevIraPnpStateOf(extension) == Removed) return CompleteRequest(extension, Irp, STATUS_NO_SUCH_DEVICE);

  switch (minor) {
    case IRP_MN_START_DEVICE:
      return HandleStart(extension, Irp);
    case IRP_MN_QUERY_STOP_DEVICE:
      return HandleQuery(extension, Irp, PendingStop);
    case IRP_MN_CANCEL_STOP_DEVICE:
      return HandleCancel(extension, Irp, PendingStop);
    case IRP_MN_STOP_DEVICE:
      // Stop and surprise removal report success and go down without waiting for them to finish.
      RedevIraSetPnpState(extension, Stopped);
      Irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(extension, Irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return HandleQuery(extension, Irp, PendingRemove);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return HandleCancel(extension, Irp, PendingRemove);
    case IRP_MN_SURPRISE_REMOVAL:
      RedevIraSetPnpState(extension, SurpriseRemoved);
      DisableInterface(extension);
      Irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(extension, Irp);
    case IRP_MN_REMOVE_DEVICE:
      return HandleRemove(extension, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
      return HandleCapabilities(extension, Irp);
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
      // Forwarded synchronously, then completed here with the status the lower drivers gave.
      return CompleteRequest(extension, Irp, ForwardIrpSynchronously(extension->LowerDeviceObject, Irp));
    default:
      return PassDown(extension, Irp);
  }
}
