// Device init, device creation, capabilities and interfaces, and the
// framework's AddDevice routine that the plug-and-play manager calls.
#include "fx_object.h"
#include "kxsim/framework_host.h"

using namespace kxsim::fx;

// Filled by the driver's device-add callback through the WdfDeviceInit routines. It lives on
// DriverAddDevice's stack, and WdfDeviceCreate copies its settings into the device it makes.
struct WDFDEVICE_INIT {
  Driver* driver = nullptr;
  kxsim::DeviceNode* node = nullptr;
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  WDF_FILEOBJECT_CONFIG fileConfig{};
  PFN_WDF_IO_IN_CALLER_CONTEXT inCallerContext = nullptr;
  bool powerPageable = false;
  // Set by WdfDeviceCreate. It lets DriverAddDevice tell whether the callback made a device, and
  // it makes a second create for the same record assert.
  Device* created = nullptr;
};

namespace {
// Asserts that the handle is a device object and names the calling routine when it is not.
Device* DeviceOf(WDFDEVICE device, const char* routine) { return As<Device>(device, Kind::Device, routine); }
}  // namespace

PDEVICE_OBJECT WdfFdoInitWdmGetPhysicalDevice(PWDFDEVICE_INIT deviceInit) {
  // Null when the record carries no device node.
  return deviceInit->node != nullptr ? &deviceInit->node->pdo : nullptr;
}

void WdfDeviceInitSetPowerPageable(PWDFDEVICE_INIT deviceInit) { deviceInit->powerPageable = true; }

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT deviceInit, WDF_PNPPOWER_EVENT_CALLBACKS* callbacks) {
  // The Size check catches a structure that was not filled by its INIT macro. The whole structure
  // is copied, so the caller's copy may go out of scope afterwards.
  KX_PLATFORM_ASSERT(callbacks->Size == sizeof *callbacks, "plug-and-play callbacks not initialised");
  deviceInit->pnp = *callbacks;
}

void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT deviceInit, WDF_FILEOBJECT_CONFIG* fileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES) {
  KX_PLATFORM_ASSERT(fileObjectConfig->Size == sizeof *fileObjectConfig, "file-object configuration not initialised");
  deviceInit->fileConfig = *fileObjectConfig;
}

void WdfDeviceInitSetIoInCallerContextCallback(PWDFDEVICE_INIT deviceInit, PFN_WDF_IO_IN_CALLER_CONTEXT callback) {
  deviceInit->inCallerContext = callback;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, PWDF_OBJECT_ATTRIBUTES deviceAttributes, WDFDEVICE* device) {
  KX_PLATFORM_ASSERT(deviceInit != nullptr && *deviceInit != nullptr, "WdfDeviceCreate without a device-init record");
  WDFDEVICE_INIT* init = *deviceInit;
  // A second create from the same record would attach a second device object to the same stack, so
  // it asserts.
  KX_PLATFORM_ASSERT(init->created == nullptr, "WdfDeviceCreate called twice for one device");
  Device* created = nullptr;
  // The device goes under the driver unless the attributes name another parent. On failure the
  // record is untouched and *deviceInit is not cleared.
  const NTSTATUS status = Create(deviceAttributes, init->driver, &created);
  if (!NT_SUCCESS(status)) return status;
  created->driver = init->driver;
  created->node = init->node;
  created->pnp = init->pnp;
  created->fileConfig = init->fileConfig;
  created->inCallerContext = init->inCallerContext;
  created->powerPageable = init->powerPageable;
  // Capabilities start at their INIT defaults until WdfDeviceSetPnpCapabilities overwrites them.
  WDF_DEVICE_PNP_CAPABILITIES_INIT(&created->pnpCapabilities);
  created->fdo.Type = IO_TYPE_DEVICE;
  created->fdo.Size = sizeof(DEVICE_OBJECT);
  created->fdo.DriverObject = &init->driver->loaded->object;
  created->fdo.DeviceType = FILE_DEVICE_UNKNOWN;
  // DO_DEVICE_INITIALIZING stays set until DriverAddDevice clears it, after the driver's callback
  // has succeeded.
  created->fdo.Flags = DO_DEVICE_INITIALIZING | (init->powerPageable ? DO_POWER_PAGABLE : 0);
  created->fdo.DeviceExtension = created;  // the framework's own record of the device
  IoAttachDeviceToDeviceStack(&created->fdo, &init->node->pdo);  // unnamed: logged by its stack's name
  // On success the record is consumed: *deviceInit becomes null, and DriverAddDevice finds the
  // device through this field.
  init->created = created;
  *deviceInit = nullptr;
  *device = HandleOf<WDFDEVICE>(created);
  return STATUS_SUCCESS;
}

void WdfDeviceSetPnpCapabilities(WDFDEVICE device, WDF_DEVICE_PNP_CAPABILITIES* pnpCapabilities) {
  KX_PLATFORM_ASSERT(pnpCapabilities->Size == sizeof *pnpCapabilities, "capabilities not initialised");
  DeviceOf(device, "WdfDeviceSetPnpCapabilities")->pnpCapabilities = *pnpCapabilities;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE device) {
  return &DeviceOf(device, "WdfDeviceWdmGetDeviceObject")->fdo;
}

PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE device) {
  return DeviceOf(device, "WdfDeviceWdmGetAttachedDevice")->fdo.LowerDevice;
}

PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE device) {
  // Unlike WdfFdoInitWdmGetPhysicalDevice, this does not check for a missing node.
  return &DeviceOf(device, "WdfDeviceWdmGetPhysicalDevice")->node->pdo;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device) {
  return HandleOf<WDFDRIVER>(DeviceOf(device, "WdfDeviceGetDriver")->driver);
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClassGuid,
                                        PCUNICODE_STRING referenceString) {
  Device* d = DeviceOf(device, "WdfDeviceCreateDeviceInterface");
  auto& system = kxsim::System::Current();
  // Counts one allocation in the failure sequence before registering, so an injected failure
  // leaves the node's interfaces untouched.
  if (system.pool.NextAllocationFails(sizeof(GUID), kObjectTag)) return STATUS_INSUFFICIENT_RESOURCES;
  std::u16string reference;
  // Length is in bytes, and halving it gives UTF-16 units: Length 10 gives five characters. A null
  // string or null buffer gives an empty reference.
  if (referenceString != nullptr && referenceString->Buffer != nullptr)
    reference.assign(referenceString->Buffer, referenceString->Length / 2);
  std::u16string link;
  const NTSTATUS status = system.RegisterInterface(d->node, *interfaceClassGuid, reference, &link);
  // Only links that registered successfully are kept on the device.
  if (NT_SUCCESS(status)) d->interfaceLinks.push_back(link);
  return status;
}

namespace kxsim::fx {

// Installed as the driver's AddDevice by WdfDriverCreate. It gives the driver's device-add
// callback an init record on the stack and requires that callback to have created a device.
NTSTATUS DriverAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
  LoadedDriver* driver = driverObject->Sim;
  KX_PLATFORM_ASSERT(driver != nullptr && driver->frameworkDriver != nullptr,
                     "device added to a driver without a framework driver");
  KX_PLATFORM_ASSERT(physicalDeviceObject->Sim != nullptr, "device added without a device node");
  DeviceNode& node = *physicalDeviceObject->Sim;
  auto* fxDriver = static_cast<Driver*>(driver->frameworkDriver);
  WDFDEVICE_INIT init;
  init.driver = fxDriver;
  init.node = &node;
  NTSTATUS status = fxDriver->config.EvtDriverDeviceAdd(HandleOf<WDFDRIVER>(fxDriver), &init);
  // A callback that reports success without calling WdfDeviceCreate is turned into a failure.
  if (NT_SUCCESS(status) && init.created == nullptr) status = STATUS_INVALID_DEVICE_STATE;
  if (!NT_SUCCESS(status)) {
    // The framework discards the device and everything made under it.
    if (init.created != nullptr) {
      DeleteDevice(*init.created);
      // Interfaces the callback registered before failing are removed with the device.
      System::Current().RemoveInterfacesOf(&node);
    }
    return status;
  }
  // The device stops initialising only after the callback has succeeded. Only then does the node
  // point at it.
  init.created->fdo.Flags &= ~DO_DEVICE_INITIALIZING;
  node.frameworkDevice = init.created;
  return status;
}

void DeleteDevice(Device& device) {
  DeviceNode* node = device.node;
  // The link is cleared only when the node still points at this device. A device that never became
  // the node's leaves the node's link alone.
  if (node->frameworkDevice == &device) node->frameworkDevice = nullptr;
  // Detaches from the lower device first, then deletes the object, which deletes its children and
  // runs their clean-up.
  if (device.fdo.LowerDevice != nullptr) IoDetachDevice(device.fdo.LowerDevice);
  Delete(&device);
}

// Copies the device's state into a plain value for the host side, so the caller holds no framework
// objects.
DeviceView ViewDevice(WDFDEVICE device) {
  Device* d = DeviceOf(device, "ViewDevice");
  DeviceView view{};
  view.started = d->pnpState == Device::PnpState::Started;
  view.inD0 = d->inD0;
  view.powerPageable = d->powerPageable;
  view.surpriseRemovalOk = d->pnpCapabilities.SurpriseRemovalOK == WdfTrue;
  view.address = d->pnpCapabilities.Address;
  view.uiNumber = d->pnpCapabilities.UINumber;
  view.pnp = d->pnp;
  view.fileConfig = d->fileConfig;
  view.hasInCallerContext = d->inCallerContext != nullptr;
  for (Queue* q : d->queues) {
    // Each queue's mutex is held while it is read, because powerHeld is guarded by that mutex.
    std::lock_guard lock(q->mutex);
    view.queues.push_back({q->config.DispatchType, q->config.DefaultQueue != 0, q->config.PowerManaged,
                           q->config.AllowZeroLengthRequests != 0, q->config.EvtIoDeviceControl != nullptr,
                           q->powerHeld});
  }
  return view;
}

}  // namespace kxsim::fx
