// The power manager's routines for drivers: power requests asked for by a
// driver, passing power requests down, the power state a stack reports, and
// the one-at-a-time admission of power requests to each device object.
#include <deque>
#include <map>
#include <mutex>

#include "../kernel/kernel_internal.h"
#include "../kernel/platform_assert.h"
#include "kxsim/driver_loader.h"
#include "kxsim/pnp_manager.h"
#include "kxsim/system.h"

namespace {

bool IsPowerRequest(PIRP irp) {
  return irp->CurrentLocation <= irp->StackCount && IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER;
}

// Set and query requests are admitted one at a time per kind; wait-wake and
// power-sequence requests are not held.
bool IsAdmitted(const IO_STACK_LOCATION& stack) {
  return stack.MinorFunction == IRP_MN_SET_POWER || stack.MinorFunction == IRP_MN_QUERY_POWER;
}
int KindOf(const IO_STACK_LOCATION& stack) { return stack.Parameters.Power.Type == SystemPowerState ? 0 : 1; }

// A device object's admission state: the active request of each kind and
// those waiting behind it. Kept only while something is active.
struct Gate {
  PIRP active[2] = {nullptr, nullptr};
  std::deque<PIRP> waiting[2];
  bool Idle() const { return active[0] == nullptr && active[1] == nullptr && waiting[0].empty() && waiting[1].empty(); }
};
std::mutex gGateMutex;
std::map<PDEVICE_OBJECT, Gate> gGates;

// Dispatches a request that waited to its device object (at passive level,
// from a system worker thread, as the power manager does).
void DispatchAdmitted(PIRP irp) {
  kxsim::System::Current().workQueue.Queue("admitted power request", [irp] {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PDEVICE_OBJECT device = stack->DeviceObject;
    device->DriverObject->MajorFunction[IRP_MJ_POWER](device, irp);
  });
}

}  // namespace

namespace kxsim::kernel {

bool AdmitPowerRequest(PDEVICE_OBJECT device, PIRP irp) {
  const IO_STACK_LOCATION& stack = *IoGetCurrentIrpStackLocation(irp);
  if (!IsAdmitted(stack)) return true;
  const int kind = KindOf(stack);
  std::lock_guard lock(gGateMutex);
  Gate& gate = gGates[device];
  if (gate.active[kind] == nullptr) {
    gate.active[kind] = irp;
    return true;
  }
  KX_PLATFORM_ASSERT(gate.active[kind] != irp, "a power request reached the same device object twice");
  IoMarkIrpPending(irp);
  gate.waiting[kind].push_back(irp);
  return false;
}

void CheckPowerRequestFinished(PIRP irp) {
  std::lock_guard lock(gGateMutex);
  for (const auto& [device, gate] : gGates) {
    const bool held = gate.active[0] == irp || gate.active[1] == irp;
    KX_PLATFORM_ASSERT(!held, "a power request completed while a driver it reached never started the next one "
                              "(PoStartNextPowerIrp)");
  }
}

}  // namespace kxsim::kernel

namespace {

// What the power manager keeps of a power request it made for a driver.
struct RequestedPower {
  PDEVICE_OBJECT deviceObject;
  UCHAR minorFunction;
  POWER_STATE powerState;
  PREQUEST_POWER_COMPLETE completionFunction;
  PVOID context;
};

// The requester's completion function runs as part of the request's
// completion, in the completer's context, as on the platform; the request
// is freed after it returns.
NTSTATUS RequestedPowerDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* requested = static_cast<RequestedPower*>(context);
  kxsim::kernel::CheckPowerRequestFinished(irp);
  IO_STATUS_BLOCK status = irp->IoStatus;
  if (requested->completionFunction != nullptr)
    requested->completionFunction(requested->deviceObject, requested->minorFunction, requested->powerState,
                                  requested->context, &status);
  delete requested;
  kxsim::kernel::FreeSystemIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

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
  auto* requested = new RequestedPower{deviceObject, minorFunction, powerState, completionFunction, context};
  IoSetCompletionRoutine(request, RequestedPowerDone, requested, TRUE, TRUE, TRUE);
  if (irp != nullptr) *irp = request;
  // Sent from a system worker thread at passive level.
  kxsim::System::Current().workQueue.Queue("power request", [top, request] { IofCallDriver(top, request); });
  return STATUS_PENDING;
}

void PoStartNextPowerIrp(PIRP irp) {
  KX_PLATFORM_ASSERT(IsPowerRequest(irp), "PoStartNextPowerIrp on a packet that is not a power request");
  const IO_STACK_LOCATION& stack = *IoGetCurrentIrpStackLocation(irp);
  if (!IsAdmitted(stack)) return;
  const int kind = KindOf(stack);
  PIRP next = nullptr;
  {
    std::lock_guard lock(gGateMutex);
    auto it = gGates.find(stack.DeviceObject);
    KX_PLATFORM_ASSERT(it != gGates.end() && it->second.active[kind] == irp,
                       "PoStartNextPowerIrp for a power request this device object does not hold (called twice?)");
    Gate& gate = it->second;
    gate.active[kind] = nullptr;
    if (!gate.waiting[kind].empty()) {
      next = gate.waiting[kind].front();
      gate.waiting[kind].pop_front();
      gate.active[kind] = next;
    }
    if (gate.Idle()) gGates.erase(it);
  }
  if (next != nullptr) DispatchAdmitted(next);
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
  KX_PLATFORM_ASSERT(IoGetNextIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER,
                     "PoCallDriver with a packet that is not a power request");
  return IofCallDriver(deviceObject, irp);
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state) {
  POWER_STATE previous{};
  kxsim::System& system = kxsim::System::Current();
  if (type == SystemPowerState) {
    previous.SystemState = system.pnp.SystemPowerState();
    return previous;
  }
  // A device object not yet attached to a stack has nothing to report to.
  kxsim::DeviceNode* node = deviceObject != nullptr ? deviceObject->Sim : nullptr;
  if (node == nullptr) return previous;
  const kxsim::LoadedDriver* driver = deviceObject->DriverObject != nullptr ? deviceObject->DriverObject->Sim : nullptr;
  node->RecordPowerReport({driver != nullptr ? driver->serviceName : std::string(), state.DeviceState,
                           system.scheduler.Now()});
  auto lock = system.scheduler.Locked();
  previous.DeviceState = node->powerState;
  node->powerState = state.DeviceState;
  return previous;
}
