// Device objects of WDM drivers and device stacks.
#include <cstring>

#include "kxsim/pnp_manager.h"
#include "kxsim/system.h"
#include "platform/io.h"
#include "platform_assert.h"

namespace {
// Creates, deletes and stacks device objects. Each device is one pool block holding the
// DEVICE_OBJECT followed by its extension, linked at the head of its driver's device list.
// Attaching puts a device on top of a stack's current top, where it inherits the Sim node, the log
// name and one more stack location. Detaching unlinks only the pair it is given, and deleting
// asserts that nothing is still attached.
constexpr ULONG kDeviceObjectTag = MakePoolTag('D', 'e', 'v', 'O');
}

namespace kxsim {

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
  while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
  return device;
}

}  // namespace kxsim

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING, DEVICE_TYPE deviceType,
                        ULONG deviceCharacteristics, BOOLEAN, PDEVICE_OBJECT* deviceObject) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "IoCreateDevice above passive level");
  *deviceObject = nullptr;
  // The extension shares the block, so the tagged allocation and the memset both cover
  // DEVICE_OBJECT plus extension.
  const size_t size = sizeof(DEVICE_OBJECT) + deviceExtensionSize;
  auto* device = static_cast<PDEVICE_OBJECT>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kDeviceObjectTag));
  if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(device, 0, size);
  device->Type = IO_TYPE_DEVICE;
  device->Size = static_cast<USHORT>(size);
  device->ReferenceCount = 0;
  device->DriverObject = driverObject;
  device->Flags = DO_DEVICE_INITIALIZING;
  device->Characteristics = deviceCharacteristics;
  device->DeviceType = deviceType;
  device->StackSize = 1;
  // The extension starts right after the DEVICE_OBJECT, so device + 1 points at it; a size of zero
  // gives no extension.
  device->DeviceExtension = deviceExtensionSize != 0 ? device + 1 : nullptr;
  // New devices go at the head of the driver's list, so the list runs newest first.
  device->NextDevice = driverObject->DeviceObject;
  driverObject->DeviceObject = device;
  *deviceObject = device;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT deviceObject) {
  KX_PLATFORM_ASSERT(deviceObject->AttachedDevice == nullptr, "device deleted while a device is attached to it");
  PDEVICE_OBJECT* link = &deviceObject->DriverObject->DeviceObject;
  while (*link != nullptr && *link != deviceObject) link = &(*link)->NextDevice;
  KX_PLATFORM_ASSERT(*link == deviceObject, "IoDeleteDevice of a device its driver did not create");
  *link = deviceObject->NextDevice;
  deviceObject->Type = 0;
  ExFreePoolWithTag(deviceObject, kDeviceObjectTag);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice) {
  PDEVICE_OBJECT top = kxsim::TopOfStack(targetDevice);
  KX_PLATFORM_ASSERT(top->StackSize < KX_MAX_STACK_LOCATIONS, "device stack too deep for this substitute");
  top->AttachedDevice = sourceDevice;
  // One location more than the device below, so a packet sized from the top has a location for
  // each layer; a top with StackSize 2 gives the new device 3.
  sourceDevice->StackSize = static_cast<CHAR>(top->StackSize + 1);
  sourceDevice->LowerDevice = top;
  sourceDevice->Sim = top->Sim;
  if (sourceDevice->NameForLog == nullptr) sourceDevice->NameForLog = top->NameForLog;  // unnamed: its stack's name
  return top;
}

void IoDetachDevice(PDEVICE_OBJECT targetDevice) {
  PDEVICE_OBJECT above = targetDevice->AttachedDevice;
  KX_PLATFORM_ASSERT(above != nullptr, "IoDetachDevice of a device with nothing attached");
  // Only the direct pair is unlinked; the upper device keeps its Sim, name and StackSize.
  above->LowerDevice = nullptr;
  targetDevice->AttachedDevice = nullptr;
}
