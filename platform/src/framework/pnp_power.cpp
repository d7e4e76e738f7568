// The framework's handling of the plug-and-play and power requests that
// reach a function device: it turns them into the driver's callbacks in the
// platform's order, with the platform's consequence for each callback that
// fails.
//
// Start (IRP_MN_START_DEVICE, once the lower drivers have started the
// device): EvtDevicePrepareHardware; EvtDeviceD0Entry (from D3Final); the
// power-managed queues resume; EvtDeviceSelfManagedIoInit on the first start,
// EvtDeviceSelfManagedIoRestart on later ones; the device interfaces are
// enabled and the start succeeds.
//   - prepare-hardware fails: EvtDeviceReleaseHardware; the start fails.
//   - D0 entry fails: EvtDeviceReleaseHardware (no D0 exit); the start fails.
//   - self-managed I/O init or restart fails: queues held, EvtDeviceD0Exit,
//     EvtDeviceReleaseHardware, EvtDeviceSelfManagedIoFlush and ...Cleanup;
//     the start fails.
// Power down (device leaves D0 for sleep, stop or removal):
// EvtDeviceSelfManagedIoSuspend, power-managed queues held, EvtDeviceD0Exit
// with the target state. Power up (back to D0): EvtDeviceD0Entry with the
// previous state, queues resumed, EvtDeviceSelfManagedIoRestart. When one of
// these fails while the device changes power state, the framework reports
// the device failed and the plug-and-play manager removes it.
// Stop: power down to D3Final, EvtDeviceReleaseHardware.
// Surprise removal: EvtDeviceSurpriseRemoval, interfaces disabled, power
// down when in D0, EvtDeviceReleaseHardware when prepared.
// Removal: power down and release as for a stop (unless a surprise removal
// did it already), interfaces disabled, EvtDeviceSelfManagedIoFlush, every
// queue purged, EvtDeviceSelfManagedIoCleanup, and the device object goes
// (its clean-up callbacks run).
// System power: the framework owns its device's power policy. Going to
// sleep, it asks the power manager for a device set-power to D3 and passes
// the system request down once the device is there; on wake-up it passes
// the system request down first, then asks for D0 and completes the system
// request when the device is back.
#include "../kernel/kernel_internal.h"
#include "fx_object.h"

namespace kxsim::fx {

namespace {

Device& DeviceOfObject(PDEVICE_OBJECT deviceObject) {
  auto* device = static_cast<Device*>(deviceObject->DeviceExtension);
  KX_PLATFORM_ASSERT(device != nullptr && device->kind == Kind::Device, "request for a device the framework lost");
  return *device;
}

WDFDEVICE HandleOfDevice(Device& device) { return HandleOf<WDFDEVICE>(&device); }

// Sends the request to the lower drivers and waits until they completed it;
// the request is ours again afterwards.
NTSTATUS ForwardAndWait(Device& device, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, kxsim::kernel::SignalEventOnCompletion, &done, TRUE, TRUE, TRUE);
  IofCallDriver(device.fdo.LowerDevice, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(lower, irp);
}

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void HoldQueues(Device& device, bool held) {
  for (Queue* q : device.queues) {
    if (!IsPowerManaged(*q)) continue;
    std::lock_guard lock(q->mutex);
    q->powerHeld = held;
  }
}

void SetInterfaces(Device& device, bool enabled) {
  for (const std::u16string& link : device.interfaceLinks) System::Current().SetInterfaceState(link, enabled);
}

void ReportDevicePower(Device& device, DEVICE_POWER_STATE state) {
  POWER_STATE power;
  power.DeviceState = state;
  PoSetPowerState(&device.fdo, DevicePowerState, power);
}

void ReleaseHardware(Device& device) {
  if (!device.hardwarePrepared) return;
  device.hardwarePrepared = false;
  if (device.pnp.EvtDeviceReleaseHardware != nullptr) device.pnp.EvtDeviceReleaseHardware(HandleOfDevice(device), nullptr);
}

void ReportFailed(Device& device) {
  device.pnpState = Device::PnpState::Failed;
  System::Current().pnp.ReportDeviceFailed(*device.node);
}

// EvtDeviceD0Exit and what goes with it, without the suspend.
bool LeaveD0(Device& device, WDF_POWER_DEVICE_STATE target) {
  const WDF_PNPPOWER_EVENT_CALLBACKS& cb = device.pnp;
  const WDFDEVICE handle = HandleOfDevice(device);
  HoldQueues(device, true);
  bool ok = true;
  if (cb.EvtDeviceD0ExitPreInterruptsDisabled != nullptr && !NT_SUCCESS(cb.EvtDeviceD0ExitPreInterruptsDisabled(handle, target)))
    ok = false;
  if (cb.EvtDeviceD0Exit != nullptr && !NT_SUCCESS(cb.EvtDeviceD0Exit(handle, target))) ok = false;
  device.inD0 = false;
  device.powerState = target;
  return ok;
}

// False when a callback failed.
bool PowerDown(Device& device, WDF_POWER_DEVICE_STATE target) {
  if (!device.inD0) return true;
  bool ok = true;
  if (device.selfManagedIoStarted && device.pnp.EvtDeviceSelfManagedIoSuspend != nullptr &&
      !NT_SUCCESS(device.pnp.EvtDeviceSelfManagedIoSuspend(HandleOfDevice(device))))
    ok = false;
  return LeaveD0(device, target) && ok;
}

enum class PowerUpStage { Done, D0Entry, SelfManagedIo };

PowerUpStage PowerUp(Device& device, NTSTATUS* status) {
  const WDF_PNPPOWER_EVENT_CALLBACKS& cb = device.pnp;
  const WDFDEVICE handle = HandleOfDevice(device);
  const WDF_POWER_DEVICE_STATE previous = device.powerState;
  *status = cb.EvtDeviceD0Entry != nullptr ? cb.EvtDeviceD0Entry(handle, previous) : STATUS_SUCCESS;
  if (!NT_SUCCESS(*status)) return PowerUpStage::D0Entry;
  device.inD0 = true;
  device.powerState = WdfPowerDeviceD0;
  if (cb.EvtDeviceD0EntryPostInterruptsEnabled != nullptr) {
    *status = cb.EvtDeviceD0EntryPostInterruptsEnabled(handle, previous);
    if (!NT_SUCCESS(*status)) {
      LeaveD0(device, WdfPowerDeviceD3Final);
      return PowerUpStage::D0Entry;
    }
  }
  HoldQueues(device, false);
  if (!device.selfManagedIoStarted) {
    device.selfManagedIoStarted = true;
    *status = cb.EvtDeviceSelfManagedIoInit != nullptr ? cb.EvtDeviceSelfManagedIoInit(handle) : STATUS_SUCCESS;
  } else {
    *status = cb.EvtDeviceSelfManagedIoRestart != nullptr ? cb.EvtDeviceSelfManagedIoRestart(handle) : STATUS_SUCCESS;
  }
  return NT_SUCCESS(*status) ? PowerUpStage::Done : PowerUpStage::SelfManagedIo;
}

void FlushSelfManagedIo(Device& device) {
  if (device.selfManagedIoStarted && !device.selfManagedIoCleanedUp && device.pnp.EvtDeviceSelfManagedIoFlush != nullptr)
    device.pnp.EvtDeviceSelfManagedIoFlush(HandleOfDevice(device));
}

void CleanUpSelfManagedIo(Device& device) {
  if (!device.selfManagedIoStarted || device.selfManagedIoCleanedUp) return;
  device.selfManagedIoCleanedUp = true;
  if (device.pnp.EvtDeviceSelfManagedIoCleanup != nullptr) device.pnp.EvtDeviceSelfManagedIoCleanup(HandleOfDevice(device));
}

NTSTATUS StartSequence(Device& device) {
  device.hardwarePrepared = true;
  NTSTATUS status = device.pnp.EvtDevicePrepareHardware != nullptr
                        ? device.pnp.EvtDevicePrepareHardware(HandleOfDevice(device), nullptr, nullptr)
                        : STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) {
    ReleaseHardware(device);
    return status;
  }
  switch (PowerUp(device, &status)) {
    case PowerUpStage::D0Entry:
      ReleaseHardware(device);
      return status;
    case PowerUpStage::SelfManagedIo:
      LeaveD0(device, WdfPowerDeviceD3Final);
      ReleaseHardware(device);
      FlushSelfManagedIo(device);
      CleanUpSelfManagedIo(device);
      return status;
    case PowerUpStage::Done:
      break;
  }
  device.pnpState = Device::PnpState::Started;
  ReportDevicePower(device, PowerDeviceD0);
  SetInterfaces(device, true);
  return STATUS_SUCCESS;
}

NTSTATUS OnStart(Device& device, PIRP irp) {
  NTSTATUS status = ForwardAndWait(device, irp);
  if (NT_SUCCESS(status)) status = StartSequence(device);
  return CompleteWith(irp, status);
}

NTSTATUS OnQuery(Device& device, PIRP irp, PFN_WDF_DEVICE_QUERY_STOP callback) {
  const NTSTATUS status = callback != nullptr ? callback(HandleOfDevice(device)) : STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return CompleteWith(irp, status);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(device.fdo.LowerDevice, irp);
}

NTSTATUS OnStop(Device& device, PIRP irp) {
  PowerDown(device, WdfPowerDeviceD3Final);
  ReleaseHardware(device);
  device.pnpState = Device::PnpState::Stopped;
  ReportDevicePower(device, PowerDeviceD3);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(device.fdo.LowerDevice, irp);
}

NTSTATUS OnSurpriseRemoval(Device& device, PIRP irp) {
  device.pnpState = Device::PnpState::SurpriseRemoved;
  if (device.pnp.EvtDeviceSurpriseRemoval != nullptr) device.pnp.EvtDeviceSurpriseRemoval(HandleOfDevice(device));
  SetInterfaces(device, false);
  PowerDown(device, WdfPowerDeviceD3Final);
  ReleaseHardware(device);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(device.fdo.LowerDevice, irp);
}

NTSTATUS OnRemove(Device& device, PIRP irp) {
  PowerDown(device, WdfPowerDeviceD3Final);
  ReleaseHardware(device);
  SetInterfaces(device, false);
  FlushSelfManagedIo(device);
  for (Queue* q : std::vector<Queue*>(device.queues)) PurgeQueue(*q, true);
  CleanUpSelfManagedIo(device);
  irp->IoStatus.Status = STATUS_SUCCESS;
  const NTSTATUS status = PassDown(device.fdo.LowerDevice, irp);
  DeleteDevice(device);
  return status;
}

// ---- power

WDF_POWER_DEVICE_STATE FrameworkStateOf(DEVICE_POWER_STATE state) {
  switch (state) {
    case PowerDeviceD1:
      return WdfPowerDeviceD1;
    case PowerDeviceD2:
      return WdfPowerDeviceD2;
    default:
      return WdfPowerDeviceD3;
  }
}

NTSTATUS PassPowerDown(Device& device, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(device.fdo.LowerDevice, irp);
}

// The device reached D3 for a sleeping system: the system request goes on down.
void SleepDeviceRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
  auto* systemIrp = static_cast<PIRP>(context);
  Device& device = DeviceOfObject(IoGetCurrentIrpStackLocation(systemIrp)->DeviceObject);
  PassPowerDown(device, systemIrp);
}

// The device is back in D0: the system request completes.
void WakeDeviceRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
  auto* systemIrp = static_cast<PIRP>(context);
  PoStartNextPowerIrp(systemIrp);
  IofCompleteRequest(systemIrp, IO_NO_INCREMENT);
}

NTSTATUS SystemWakeCompleted(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID) {
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;  // completion goes on with the failure
  }
  Device& device = DeviceOfObject(deviceObject);
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  const NTSTATUS status = PoRequestPowerIrp(&device.node->pdo, IRP_MN_SET_POWER, d0, WakeDeviceRequestDone, irp, nullptr);
  if (status != STATUS_PENDING) {
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    return STATUS_SUCCESS;
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS OnSystemSetPower(Device& device, PIRP irp) {
  const SYSTEM_POWER_STATE state = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState;
  const bool waking = state == PowerSystemWorking;
  if (device.pnpState != Device::PnpState::Started || device.inD0 != !waking) return PassPowerDown(device, irp);
  IoMarkIrpPending(irp);
  if (waking) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SystemWakeCompleted, nullptr, TRUE, TRUE, TRUE);
    PoCallDriver(device.fdo.LowerDevice, irp);
    return STATUS_PENDING;
  }
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  const NTSTATUS status = PoRequestPowerIrp(&device.node->pdo, IRP_MN_SET_POWER, d3, SleepDeviceRequestDone, irp, nullptr);
  if (status != STATUS_PENDING) {
    PoStartNextPowerIrp(irp);
    CompleteWith(irp, status);
  }
  return STATUS_PENDING;
}

NTSTATUS OnDeviceSetPower(Device& device, PIRP irp) {
  const DEVICE_POWER_STATE state = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState;
  if (device.pnpState != Device::PnpState::Started) return PassPowerDown(device, irp);
  if (state != PowerDeviceD0) {
    if (device.inD0 && !PowerDown(device, FrameworkStateOf(state))) ReportFailed(device);
    ReportDevicePower(device, state);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassPowerDown(device, irp);
  }
  if (device.inD0) return PassPowerDown(device, irp);
  // Up: the lower drivers power the device first.
  const NTSTATUS status = ForwardAndWait(device, irp);
  if (NT_SUCCESS(status)) {
    NTSTATUS callbackStatus;
    const PowerUpStage stage = PowerUp(device, &callbackStatus);
    if (stage == PowerUpStage::SelfManagedIo) LeaveD0(device, WdfPowerDeviceD3Final);
    if (stage != PowerUpStage::Done) ReportFailed(device);
    else ReportDevicePower(device, PowerDeviceD0);
  }
  PoStartNextPowerIrp(irp);
  return CompleteWith(irp, status);
}

}  // namespace

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "plug-and-play request above passive level");
  Device& device = DeviceOfObject(deviceObject);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      return OnStart(device, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
      return OnQuery(device, irp, device.pnp.EvtDeviceQueryStop);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return OnQuery(device, irp, device.pnp.EvtDeviceQueryRemove);
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device.fdo.LowerDevice, irp);
    case IRP_MN_STOP_DEVICE:
      return OnStop(device, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      return OnSurpriseRemoval(device, irp);
    case IRP_MN_REMOVE_DEVICE:
      return OnRemove(device, irp);
    default:
      return PassDown(device.fdo.LowerDevice, irp);
  }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp) {
  Device& device = DeviceOfObject(deviceObject);
  const IO_STACK_LOCATION& stack = *IoGetCurrentIrpStackLocation(irp);
  if (stack.MinorFunction == IRP_MN_SET_POWER)
    return stack.Parameters.Power.Type == SystemPowerState ? OnSystemSetPower(device, irp) : OnDeviceSetPower(device, irp);
  if (stack.MinorFunction == IRP_MN_QUERY_POWER) irp->IoStatus.Status = STATUS_SUCCESS;  // never refused
  return PassPowerDown(device, irp);
}

}  // namespace kxsim::fx
