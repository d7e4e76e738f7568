// The power manager's routines for drivers: power requests asked for by a
// driver, passing power requests down, and the power state a stack reports.
#include "../kernel/kernel_internal.h"
#include "../kernel/platform_assert.h"
#include "kxsim/pnp_manager.h"
#include "kxsim/system.h"

namespace {

// A current stack location exists only while CurrentLocation is at most StackCount; only then is
// the major function read from it.
bool IsPowerRequest(PIRP irp) {
  return irp->CurrentLocation <= irp->StackCount && IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER;
}

}  // namespace

// Only set and query minors are accepted, and any other returns STATUS_INVALID_PARAMETER_2. The
// IRP is built and stored in *irp before sending, and the function always returns STATUS_PENDING.
// The IRP is freed right after completionFunction returns, so the pointer in *irp is not usable
// after that.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP* irp) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL, "PoRequestPowerIrp above dispatch level");
  if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER) return STATUS_INVALID_PARAMETER_2;
  PDEVICE_OBJECT top = kxsim::TopOfStack(deviceObject);
  PIRP request = kxsim::kernel::AllocateSystemIrp(top->StackSize);
  request->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minorFunction;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State = powerState;
  next->Parameters.Power.ShutdownType = PowerActionNone;
  if (irp != nullptr) *irp = request;
  // The request is sent and awaited on a worker thread; the completion function receives a copy of
  // the final status block.
  kxsim::System::Current().workQueue.Queue("power request", [=] {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(request, kxsim::kernel::SignalEventOnCompletion, &done, TRUE, TRUE, TRUE);
    IofCallDriver(top, request);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    IO_STATUS_BLOCK status = request->IoStatus;
    if (completionFunction != nullptr) completionFunction(deviceObject, minorFunction, powerState, context, &status);
    kxsim::kernel::FreeSystemIrp(request);
  });
  return STATUS_PENDING;
}

void PoStartNextPowerIrp(PIRP irp) {
  // The power manager no longer holds power requests back; it only checks.
  KX_PLATFORM_ASSERT(IsPowerRequest(irp), "PoStartNextPowerIrp on a packet that is not a power request");
}

// The next location is checked because the caller has filled it for the lower driver.
NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
  KX_PLATFORM_ASSERT(IoGetNextIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER,
                     "PoCallDriver with a packet that is not a power request");
  return IofCallDriver(deviceObject, irp);
}

// For SystemPowerState this only reports the manager's current state and does not change it. For a
// device state it swaps the node's stored state under the scheduler lock and returns the previous
// one.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state) {
  POWER_STATE previous{};
  kxsim::System& system = kxsim::System::Current();
  if (type == SystemPowerState) {
    previous.SystemState = system.pnp.SystemPowerState();
    return previous;
  }
  kxsim::DeviceNode* node = deviceObject != nullptr ? deviceObject->Sim : nullptr;
  KX_PLATFORM_ASSERT(node != nullptr, "PoSetPowerState for a device that belongs to no device stack");
  auto lock = system.scheduler.Locked();
  previous.DeviceState = node->powerState;
  node->powerState = state.DeviceState;
  return previous;
}
