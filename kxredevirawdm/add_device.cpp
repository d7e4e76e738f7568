// Adding a device: identify the product, create and attach the device
// object, register the product's device interface.
#include "redevira.h"
#include "trace.h"

namespace {

// Sets every field the dispatch routines read, before the device object is attached or visible.
// Called once per device by RedevIraAddDevice, right after the extension's memory exists.
void InitializeExtension(PRedevIraExtension extension, PDEVICE_OBJECT fdo, PDEVICE_OBJECT pdo, ULONG productType) {
  extension->ProductType = productType;
  extension->FunctionalDeviceObject = fdo;
  extension->PhysicalDeviceObject = pdo;
  extension->PnpState = NotStarted;
  extension->PreviousPnpState = NotStarted;
  extension->DeviceCodeToSend = REDEVIRA_CODE_STANDARD;
  // These defaults are set before RedevIraReadNoCommandSetting is called on the extension.
  extension->NoDevIraimalCommand = 1;
  RedevIraReadNoCommandSetting(extension);

  KeInitializeEvent(&extension->RemoveEvent, SynchronizationEvent, FALSE);
  // The stop event starts signaled; the remove event starts not signaled.
  KeInitializeEvent(&extension->StopEvent, SynchronizationEvent, TRUE);
  extension->OutstandingIo = 1;
  extension->StartComplete = 0;
  extension->WorkItemsAllowed = 1;
  extension->PendingWorkItems = 0;
  KeInitializeSpinLock(&extension->WorkItemLock);
}

}  // namespace

NTSTATUS RedevIraAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  RedevIraTraceEntry("add device");
  ULONG productType = 0;
  NTSTATUS status = kxutils_determineProductType(PhysicalDeviceObject, &productType);
  // A failed lookup and a product type of 0 are both reported as STATUS_INVALID_DEVICE_STATE.
  // kxutils_determineProductType writes 0 first and overwrites it only on a table match, so an
  // unmatched device gets no device object.
  if (!NT_SUCCESS(status) || productType == 0) return STATUS_INVALID_DEVICE_STATE;
  const GUID* interfaceClass = RedevIraInterfaceClassOf(productType);
  // A matched product type with no interface class is rejected the same way.
  // RedevIraInterfaceClassOf knows only 10, 11, 12, 14, 18 and 20.
  if (interfaceClass == nullptr) return STATUS_INVALID_DEVICE_STATE;

  PDEVICE_OBJECT fdo = nullptr;
  status = IoCreateDevice(DriverObject, sizeof(RedevIraExtension), nullptr, FILE_DEVICE_UNKNOWN,
                          FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(status)) {
    RedevIraTraceError("device object not created: status %x", static_cast<unsigned>(status));
    return status;
  }
  PRedevIraExtension extension = RedevIraExtensionOf(fdo);
  InitializeExtension(extension, fdo, PhysicalDeviceObject, productType);

  // Power requests then arrive at passive level.
  fdo->Flags |= DO_POWER_PAGABLE | DO_BUFFERED_IO;
  extension->SystemPowerState = PowerSystemWorking;
  extension->DevicePowerState = PowerDeviceD3;
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  // The device starts in D3. That state is recorded both in the extension and with the power
  // manager.
  PoSetPowerState(fdo, DevicePowerState, d3);

  // Attaching comes before interface registration. If attaching fails, only the device object
  // exists, so deleting it undoes everything.
  extension->LowerDeviceObject = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
  if (extension->LowerDeviceObject == nullptr) {
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  status = IoRegisterDeviceInterface(PhysicalDeviceObject, interfaceClass, nullptr, &extension->InterfaceName);
  if (!NT_SUCCESS(status)) {
    RedevIraTraceError("interface not registered: status %x", static_cast<unsigned>(status));
    // Cleared before teardown so the extension keeps no stale interface name.
    RtlZeroMemory(&extension->InterfaceName, sizeof extension->InterfaceName);
    IoDetachDevice(extension->LowerDeviceObject);
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  // Cleared last, once attaching and registration have both succeeded. Until then other components
  // cannot open the device object.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  RedevIraTraceInfo("added product type %u", static_cast<unsigned>(productType));
  return STATUS_SUCCESS;
}
