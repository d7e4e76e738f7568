/*
 * Handles power requests for the device. RedevIraDispatchPower counts each request, refuses it on
 * a removed device, and passes it straight down while the device is not started. A system request
 * goes down with a completion routine, which asks for a matching device request and parks the
 * system request in PendingSystemIrp. It stays there until that device request's callback, or an
 * earlier D0 set, completes it. A device request that keeps or lowers power does its bookkeeping
 * in a work item before going down; raising power goes down first and does the bookkeeping
 * afterwards. RedevIraFinalizeDevicePowerIrp ends most device paths and drops the dispatch count.
 */
#include "power.h"

#include "trace.h"

namespace {

PRedevIraExtension ExtensionOf(PDEVICE_OBJECT deviceObject) { return RedevIraExtensionOf(deviceObject); }

DEVICE_POWER_STATE CurrentDeviceState(PRedevIraExtension extension) {
  // A compare-exchange of 0 with 0 reads the value atomically without changing it.
  return static_cast<DEVICE_POWER_STATE>(InterlockedCompareExchange(&extension->DevicePowerState, 0, 0));
}

// The slot is viewed as a volatile pointer so the pointer-sized interlocked calls can act on it.
PVOID volatile* PendingSystemIrpSlot(PRedevIraExtension extension) {
  return reinterpret_cast<PVOID volatile*>(&extension->PendingSystemIrp);
}

// Completes a system power request that waited for its device request.
void CompleteSystemIrp(PRedevIraExtension extension, PIRP systemIrp, NTSTATUS status) {
  systemIrp->IoStatus.Status = status;
  // This system request's dispatch count stayed held while it waited, and it is dropped only now,
  // after completion.
  PoStartNextPowerIrp(systemIrp);
  IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
  DecrementIoCount(extension);
}

// Copies the stack location, sets `routine`, marks the request pending and
// passes it down; the routine decides how it ends.
NTSTATUS ForwardWithCompletion(PRedevIraExtension extension, PIRP irp, PIO_COMPLETION_ROUTINE routine) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, routine, extension, TRUE, TRUE, TRUE);
  // The request is marked pending because STATUS_PENDING is returned whatever PoCallDriver
  // returns. The completion routine receives the extension as its context.
  IoMarkIrpPending(irp);
  PoCallDriver(extension->LowerDeviceObject, irp);
  return STATUS_PENDING;
}

}  // namespace

NTSTATUS PassPowerIrpDown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  // The next power request is started before this one is reused below. The caller still owns the
  // count that dispatch took.
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(ExtensionOf(DeviceObject)->LowerDeviceObject, Irp);
}

void SystemToDeviceState(PIRP SystemIrp, DEVICE_POWER_STATE* DeviceState) {
  // The working state maps to D0, and sleep, hibernate, shutdown or any other state maps to D3.
  // For example, PowerSystemSleeping3 gives PowerDeviceD3.
  const SYSTEM_POWER_STATE state = IoGetCurrentIrpStackLocation(SystemIrp)->Parameters.Power.State.SystemState;
  *DeviceState = state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
}

NTSTATUS RedevIraDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PRedevIraExtension extension = ExtensionOf(DeviceObject);
  const IO_STACK_LOCATION& stack = *IoGetCurrentIrpStackLocation(Irp);
  RedevIraTraceEntry("%s %s", PowerMinorName(stack.MinorFunction),
                     stack.Parameters.Power.Type == SystemPowerState
                         ? SystemPowerStateName(stack.Parameters.Power.State.SystemState)
                         : DevicePowerStateName(stack.Parameters.Power.State.DeviceState));
  IncrementIoCount(extension);
  // The state is read once, so the two checks below see the same value.
  const LONG pnpState = RedevIraPnpStateOf(extension);
  if (pnpState == Removed) {
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    DecrementIoCount(extension);
    return STATUS_NO_SUCH_DEVICE;
  }
  // Before the start, the driver keeps no power state, so the request only passes through.
  if (pnpState == NotStarted) {
    const NTSTATUS status = PassPowerIrpDown(DeviceObject, Irp);
    DecrementIoCount(extension);
    return status;
  }
  // The set and query paths release the count when their handling ends.
  switch (stack.MinorFunction) {
    case IRP_MN_SET_POWER:
      return RedevIraDispatchSetPowerState(DeviceObject, Irp);
    case IRP_MN_QUERY_POWER:
      return RedevIraDispatchQueryPowerState(DeviceObject, Irp);
    default: {
      const NTSTATUS status = PassPowerIrpDown(DeviceObject, Irp);
      DecrementIoCount(extension);
      return status;
    }
  }
}

NTSTATUS RedevIraDispatchSetPowerState(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.Type == SystemPowerState)
    return RedevIraDispatchSystemPowerIrp(DeviceObject, Irp);
  return RedevIraDispatchDeviceSetPower(DeviceObject, Irp);
}

NTSTATUS RedevIraDispatchQueryPowerState(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.Type == SystemPowerState)
    return RedevIraDispatchSystemPowerIrp(DeviceObject, Irp);
  return RedevIraDispatchDeviceQueryPower(DeviceObject, Irp);
}

// A system request goes down first; its device request follows once the
// lower drivers have completed it.
NTSTATUS RedevIraDispatchSystemPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PRedevIraExtension extension = ExtensionOf(DeviceObject);
  const IO_STACK_LOCATION& stack = *IoGetCurrentIrpStackLocation(Irp);
  // Only a set records SystemPowerState; a query goes down without touching it.
  if (stack.MinorFunction == IRP_MN_SET_POWER)
    InterlockedExchange(&extension->SystemPowerState, stack.Parameters.Power.State.SystemState);
  return ForwardWithCompletion(extension, Irp, RedevIraCompletionSystemPowerUp);
}

NTSTATUS RedevIraCompletionSystemPowerUp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  auto* extension = static_cast<PRedevIraExtension>(Context);
  // Returning STATUS_SUCCESS lets the failed request keep completing upward. No device request
  // follows, so the count is dropped here.
  if (!NT_SUCCESS(Irp->IoStatus.Status)) {
    RedevIraTraceError("system power request failed below: status %x", static_cast<unsigned>(Irp->IoStatus.Status));
    PoStartNextPowerIrp(Irp);
    DecrementIoCount(extension);
    return STATUS_SUCCESS;
  }
  // The system request is held, because of the return below, until CompleteSystemIrp finishes it.
  RedevIraQueueCorrespondingDeviceIrp(Irp, DeviceObject);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void RedevIraQueueCorrespondingDeviceIrp(PIRP SystemIrp, PDEVICE_OBJECT DeviceObject) {
  PRedevIraExtension extension = ExtensionOf(DeviceObject);
  POWER_STATE state;
  SystemToDeviceState(SystemIrp, &state.DeviceState);
  const UCHAR minor = IoGetCurrentIrpStackLocation(SystemIrp)->MinorFunction;

  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  auto* context = static_cast<RedevIraDeviceIrpContext*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(RedevIraDeviceIrpContext), REDEVIRA_POOL_TAG));
  if (context != nullptr) {
    context->Extension = extension;
    context->SystemIrp = SystemIrp;
    // The slot is filled before the device request is asked for. Its completion, or a D0 set, can
    // run before PoRequestPowerIrp returns, and both look for the system request here.
    InterlockedExchangePointer(PendingSystemIrpSlot(extension), SystemIrp);
    status = PoRequestPowerIrp(extension->PhysicalDeviceObject, minor, state, RedevIraCompletionOnFinalizedDeviceIrp,
                               context, nullptr);
    if (NT_SUCCESS(status)) return;  // the system request waits for its device request
    // The slot is cleared only if it still holds this request, then the system request is
    // completed below with the failure status.
    InterlockedCompareExchangePointer(PendingSystemIrpSlot(extension), nullptr, SystemIrp);
    ExFreePoolWithTag(context, REDEVIRA_POOL_TAG);
  }
  RedevIraTraceError("device power request not made: status %x", static_cast<unsigned>(status));
  // Also reached when the context could not be allocated; status then still holds
  // STATUS_INSUFFICIENT_RESOURCES.
  CompleteSystemIrp(extension, SystemIrp, status);
}

void RedevIraCompletionOnFinalizedDeviceIrp(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID Context,
                                            PIO_STATUS_BLOCK IoStatus) {
  if (Context == nullptr) {
    RedevIraTraceError("device power request finished without its context");
    return;
  }
  auto* context = static_cast<RedevIraDeviceIrpContext*>(Context);
  PRedevIraExtension extension = context->Extension;
  PIRP systemIrp = context->SystemIrp;
  // Both fields are copied out first, so the context can be freed before they are used.
  ExFreePoolWithTag(context, REDEVIRA_POOL_TAG);
  // Only the system request this device request was asked for, and only
  // when it was not completed early.
  if (InterlockedCompareExchangePointer(PendingSystemIrpSlot(extension), nullptr, systemIrp) != systemIrp) return;
  // The system request ends with the device request's status.
  CompleteSystemIrp(extension, systemIrp, IoStatus->Status);
}

NTSTATUS RedevIraDispatchDeviceSetPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PRedevIraExtension extension = ExtensionOf(DeviceObject);
  const DEVICE_POWER_STATE requested = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;

  // On resume the system request completes now: the system does not wait
  // for the device to reach D0.
  auto* pending = static_cast<PIRP>(InterlockedCompareExchangePointer(PendingSystemIrpSlot(extension), nullptr, nullptr));
  // Only a set to D0 for a waiting system set request qualifies. The compare-exchange lets exactly
  // one of this path and the device request's callback complete it.
  if (pending != nullptr && requested == PowerDeviceD0 &&
      IoGetCurrentIrpStackLocation(pending)->MinorFunction == IRP_MN_SET_POWER &&
      InterlockedCompareExchangePointer(PendingSystemIrpSlot(extension), nullptr, pending) == pending)
    CompleteSystemIrp(extension, pending, STATUS_SUCCESS);

  // DEVICE_POWER_STATE values grow as power falls: D0 is 1 and D3 is 4. Current D0 with D3
  // requested gives 4 >= 1, so less power. A DevicePowerState still at 0 also sends a first D0
  // request this way.
  if (requested >= CurrentDeviceState(extension)) {
    // The same or less power: bookkeeping first, then down.
    const NTSTATUS status =
        RedevIraQueuePassiveLevelPowerCallback(DeviceObject, Irp, 1, RedevIraCallbackHandleDeviceSetPower);
    // A queuing failure returns STATUS_INSUFFICIENT_RESOURCES, so Finalize completes the request
    // here with that status.
    if (status != STATUS_PENDING) return RedevIraFinalizeDevicePowerIrp(DeviceObject, Irp, 1, status);
    return STATUS_PENDING;
  }
  // More power: the lower drivers power the device up first.
  return ForwardWithCompletion(extension, Irp, RedevIraCompletionDevicePowerUp);
}

NTSTATUS RedevIraCompletionDevicePowerUp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  auto* extension = static_cast<PRedevIraExtension>(Context);
  // No bookkeeping happens on failure; the request keeps completing upward with the lower status,
  // and the count is dropped here.
  if (!NT_SUCCESS(Irp->IoStatus.Status)) {
    RedevIraTraceError("power-up failed below: status %x", static_cast<unsigned>(Irp->IoStatus.Status));
    PoStartNextPowerIrp(Irp);
    DecrementIoCount(extension);
    return STATUS_SUCCESS;
  }
  const NTSTATUS status =
      RedevIraQueuePassiveLevelPowerCallback(DeviceObject, Irp, 2, RedevIraCallbackHandleDeviceSetPower);
  if (status != STATUS_PENDING) RedevIraFinalizeDevicePowerIrp(DeviceObject, Irp, 2, status);
  // STATUS_MORE_PROCESSING_REQUIRED is returned even when Finalize ran inline, since Finalize
  // completes the request itself.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS RedevIraCallbackHandleDeviceSetPower(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Value) {
  PRedevIraExtension extension = ExtensionOf(DeviceObject);
  POWER_STATE requested = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State;
  // The exchange returns the old state, so PoSetPowerState is called only when the state really
  // changes.
  const LONG previous = InterlockedExchange(&extension->DevicePowerState, requested.DeviceState);
  if (previous != requested.DeviceState) PoSetPowerState(DeviceObject, DevicePowerState, requested);
  RedevIraTraceInfo("device power %s", DevicePowerStateName(requested.DeviceState));
  return RedevIraFinalizeDevicePowerIrp(DeviceObject, Irp, Value, STATUS_SUCCESS);
}

NTSTATUS RedevIraDispatchDeviceQueryPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  // A query for D0 skips the work item and goes straight down with success.
  if (IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState == PowerDeviceD0)
    return RedevIraFinalizeDevicePowerIrp(DeviceObject, Irp, 1, STATUS_SUCCESS);
  const NTSTATUS status =
      RedevIraQueuePassiveLevelPowerCallback(DeviceObject, Irp, 1, RedevIraCallbackHandleDeviceQueryPower);
  if (status != STATUS_PENDING) return RedevIraFinalizeDevicePowerIrp(DeviceObject, Irp, 1, status);
  return STATUS_PENDING;
}

// This driver never refuses to power down.
NTSTATUS RedevIraCallbackHandleDeviceQueryPower(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Value) {
  return RedevIraFinalizeDevicePowerIrp(DeviceObject, Irp, Value, STATUS_SUCCESS);
}

NTSTATUS RedevIraFinalizeDevicePowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Value, NTSTATUS Status) {
  PRedevIraExtension extension = ExtensionOf(DeviceObject);
  NTSTATUS result = Status;
  // Value 2 or a failure completes the request here. Value 1 with success passes it down. For
  // example, Value 1 with STATUS_INSUFFICIENT_RESOURCES is completed, not passed.
  if (Value == 2 || !NT_SUCCESS(Status)) {
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
  } else {
    Irp->IoStatus.Status = Status;
    result = PassPowerIrpDown(DeviceObject, Irp);
  }
  // Each path through here drops the count that dispatch took for this request, exactly once.
  DecrementIoCount(extension);
  return result;
}

NTSTATUS RedevIraQueuePassiveLevelPowerCallback(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Value,
                                                RedevIraPowerCallback Callback) {
  auto* context = static_cast<PowerWorkContext*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(PowerWorkContext), REDEVIRA_POOL_TAG));
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  context->WorkItem = IoAllocateWorkItem(DeviceObject);
  if (context->WorkItem == nullptr) {
    ExFreePoolWithTag(context, REDEVIRA_POOL_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  context->DeviceObject = DeviceObject;
  context->Irp = Irp;
  context->Value = Value;
  context->Callback = Callback;
  // The request is marked pending before queueing, since the worker may finish it before this
  // function returns.
  IoMarkIrpPending(Irp);
  IoQueueWorkItem(context->WorkItem, RedevIraQueuePassiveLevelPowerCallbackWorker, DelayedWorkQueue, context);
  return STATUS_PENDING;
}

void RedevIraQueuePassiveLevelPowerCallbackWorker(PDEVICE_OBJECT, PVOID Context) {
  auto* context = static_cast<PowerWorkContext*>(Context);
  if (context == nullptr) {
    RedevIraTraceError("passive-level power step without its context");
    return;
  }
  // The callback finalizes the request; only after it returns are the work item and context freed.
  context->Callback(context->DeviceObject, context->Irp, context->Value);
  IoFreeWorkItem(context->WorkItem);
  ExFreePoolWithTag(context, REDEVIRA_POOL_TAG);
}
