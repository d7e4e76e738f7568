// Starting a device: its descriptors are read and its configuration
// selected; the device code is chosen and the mode command queued; the
// device interface is enabled.
#include "redevira.h"
#include "trace.h"

namespace {

// Every block from AllocateNonPaged carries the driver's tag and is released through FreePool,
// which passes the same tag.
void* AllocateNonPaged(SIZE_T bytes) { return ExAllocatePoolWithTag(NonPagedPoolNx, bytes, REDEVIRA_POOL_TAG); }
void FreePool(void* block) { ExFreePoolWithTag(block, REDEVIRA_POOL_TAG); }

// Reads `length` bytes of descriptor `type` (index 0, language 0) into
// `buffer`; `*read` gets the bytes the device sent.
NTSTATUS ReadDescriptor(PDEVICE_OBJECT deviceObject, UCHAR type, PVOID buffer, ULONG length, ULONG* read) {
  *read = 0;
  // The URB is allocated for each call and freed before returning on every path, whether or not
  // the send succeeded.
  auto* urb = static_cast<PURB>(AllocateNonPaged(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
  UsbBuildGetDescriptorRequest(urb, static_cast<USHORT>(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)), type, 0, 0, buffer,
                               nullptr, length, nullptr);
  const NTSTATUS status =
      IsoUsb_SyncSendUsbRequest(deviceObject, RedevIraExtensionOf(deviceObject)->LowerDeviceObject, urb);
  // On success the lower stack has set the transfer length to the bytes actually returned, and
  // callers compare it with what they asked for; a 9-byte header request that comes back with
  // fewer bytes is rejected by ConfigureDevice.
  if (NT_SUCCESS(status)) *read = urb->UrbControlDescriptorRequest.TransferBufferLength;
  FreePool(urb);
  return status;
}

// The device's configuration descriptor is walked only within wTotalLength,
// and only when every descriptor in it has a length of at least 2 that stays
// inside, the configuration itself leads, and interface and endpoint
// descriptors are long enough to be read as such.
bool ConfigurationIsSound(const UCHAR* configuration, ULONG total) {
  // The walk may start only if the leading descriptor is a configuration descriptor whose own
  // length covers the 9-byte structure.
  if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR) || configuration[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      configuration[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE)
    return false;
  // Example with total 25: a configuration descriptor of 9 bytes at 0, an interface of 9 at 9, and
  // an endpoint of 7 at 18 bring at to 25, so the walk returns true. An endpoint claiming 8 bytes
  // at 18 fails, because 8 > 25 - 18.
  for (ULONG at = 0; at < total;) {
    // A single trailing byte cannot hold both length and type.
    if (total - at < 2) return false;
    const UCHAR length = configuration[at];
    const UCHAR type = configuration[at + 1];
    // A length of at least 2 makes every step advance, and the upper bound keeps each descriptor
    // inside the buffer.
    if (length < 2 || length > total - at) return false;
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length < sizeof(USB_INTERFACE_DESCRIPTOR)) return false;
    if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length < sizeof(USB_ENDPOINT_DESCRIPTOR)) return false;
    at += length;
  }
  return true;
}

// The device code for the product; product type 11 asks the device whether
// it offers the extended mode.
USHORT ChooseDeviceCode(PRedevIraExtension extension) {
  // Types 20 and 18 get the extended code without asking the device.
  switch (extension->ProductType) {
    case 20:
    case 18:
      return REDEVIRA_CODE_EXTENDED;
    case 11: {
      UCHAR answer[REDEVIRA_ANSWER_LENGTH] = {};
      const ULONG bytes = GetVendorData(extension->FunctionalDeviceObject, REDEVIRA_REQUEST_MODE_QUERY, 0, 0, answer,
                                        sizeof answer);
      RedevIraTraceInfo("mode query: %u bytes, byte 7 = %u", static_cast<unsigned>(bytes),
                        static_cast<unsigned>(answer[7]));
      // The extended code needs both a full-length answer and the expected value in byte 7; a
      // short reply or no reply gives the standard code.
      return bytes == REDEVIRA_ANSWER_LENGTH && answer[7] == REDEVIRA_QUERY_EXTENDED_MODE ? REDEVIRA_CODE_EXTENDED
                                                                                           : REDEVIRA_CODE_STANDARD;
    }
    default:  // 10, 12, 14
      return REDEVIRA_CODE_STANDARD;
  }
}

}  // namespace

NTSTATUS RedevIraStartDevice(PRedevIraExtension Extension, PIRP) {
  // A worker queued by this start waits for this start, not an earlier one.
  InterlockedExchange(&Extension->StartComplete, 0);
  // The device is recorded and reported as D0, and marked Started, before the descriptors are
  // read, so a failed read still leaves these states set.
  InterlockedExchange(&Extension->DevicePowerState, PowerDeviceD0);
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  PoSetPowerState(Extension->FunctionalDeviceObject, DevicePowerState, d0);
  RedevIraSetPnpState(Extension, Started);

  NTSTATUS status = ReadandSelectDescriptors(Extension->FunctionalDeviceObject);
  if (NT_SUCCESS(status)) {
    // The product-derived code is chosen first and the registry setting read afterwards, so a
    // readable setting overrides it.
    if (Extension->NoDevIraimalCommand != 0) {
      Extension->DeviceCodeToSend = ChooseDeviceCode(Extension);
      RedevIraReadDeviceCodeSetting(Extension);
      const NTSTATUS queued =
          AllocateAndQueueWorkItem(Extension->FunctionalDeviceObject, ResetDeviceHIDMinWorker, 0);
      // A work item that could not be queued is only traced; the start still enables the
      // interface, and its result does not depend on the queuing.
      if (!NT_SUCCESS(queued)) RedevIraTraceError("mode command not queued: status %x", static_cast<unsigned>(queued));
    }
    // When the descriptors were read, the start's result is the result of enabling the interface.
    status = IoSetDeviceInterfaceState(&Extension->InterfaceName, TRUE);
    InterlockedExchange(&Extension->InterfaceEnabled, NT_SUCCESS(status) ? 1 : 0);
  } else {
    RedevIraTraceError("descriptors: status %x", static_cast<unsigned>(status));
  }
  // StartComplete becomes 1 on every path, and only after the interface enabling, so a worker
  // waiting on it runs after the whole start.
  InterlockedExchange(&Extension->StartComplete, 1);
  return status;
}

NTSTATUS ReadandSelectDescriptors(PDEVICE_OBJECT DeviceObject) {
  PRedevIraExtension extension = RedevIraExtensionOf(DeviceObject);
  ULONG read = 0;
  // The device descriptor goes straight into the extension; the byte count read is not checked.
  const NTSTATUS status = ReadDescriptor(DeviceObject, USB_DEVICE_DESCRIPTOR_TYPE, &extension->DeviceDescriptor,
                                         sizeof(USB_DEVICE_DESCRIPTOR), &read);
  if (!NT_SUCCESS(status)) return status;
  return ConfigureDevice(DeviceObject);
}

NTSTATUS ConfigureDevice(PDEVICE_OBJECT DeviceObject) {
  PRedevIraExtension extension = RedevIraExtensionOf(DeviceObject);
  // Only the 9-byte header is read first, to learn wTotalLength; the full descriptor is read after
  // that.
  auto* head = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(AllocateNonPaged(sizeof(USB_CONFIGURATION_DESCRIPTOR)));
  if (head == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG read = 0;
  NTSTATUS status =
      ReadDescriptor(DeviceObject, USB_CONFIGURATION_DESCRIPTOR_TYPE, head, sizeof(USB_CONFIGURATION_DESCRIPTOR), &read);
  // wTotalLength is copied out before the header block is freed.
  const ULONG total = head->wTotalLength;
  FreePool(head);
  if (!NT_SUCCESS(status)) return status;
  if (read != sizeof(USB_CONFIGURATION_DESCRIPTOR) || total < sizeof(USB_CONFIGURATION_DESCRIPTOR))
    return STATUS_INVALID_DEVICE_STATE;

  auto* configuration = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(AllocateNonPaged(total));
  if (configuration == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  status = ReadDescriptor(DeviceObject, USB_CONFIGURATION_DESCRIPTOR_TYPE, configuration, total, &read);
  // The second read must return exactly total bytes and repeat the same wTotalLength, so that a
  // device reporting differently between the two reads is rejected before the walk.
  if (NT_SUCCESS(status) &&
      (read != total || configuration->wTotalLength != total ||
       !ConfigurationIsSound(reinterpret_cast<const UCHAR*>(configuration), total)))
    status = STATUS_INVALID_DEVICE_STATE;
  if (!NT_SUCCESS(status)) {
    FreePool(configuration);
    return status;
  }
  // The descriptor from an earlier start is replaced only after the new one has passed every
  // check; a failed read leaves the earlier one in place.
  if (extension->ConfigurationDescriptor != nullptr) FreePool(extension->ConfigurationDescriptor);
  extension->ConfigurationDescriptor = configuration;
  status = SelectInterfaces(DeviceObject, configuration);
  if (!NT_SUCCESS(status)) {
    // The extension's pointer is cleared so that it does not keep a freed block.
    FreePool(configuration);
    extension->ConfigurationDescriptor = nullptr;
  }
  return status;
}

NTSTATUS SelectInterfaces(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor) {
  PRedevIraExtension extension = RedevIraExtensionOf(DeviceObject);
  const ULONG interfaces = ConfigurationDescriptor->bNumInterfaces;
  // Without an interface there is no first interface to configure.
  if (interfaces == 0) return STATUS_INVALID_DEVICE_STATE;
  // The extra zeroed entry ends the list for USBD_CreateConfigurationRequestEx.
  const SIZE_T listBytes = sizeof(USBD_INTERFACE_LIST_ENTRY) * (interfaces + 1);
  auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(AllocateNonPaged(listBytes));
  if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(list, listBytes);

  // Interface numbers 0 to 255, alternate setting 0, until all are found.
  ULONG found = 0;
  // Example: with bNumInterfaces 2 and interfaces numbered 0 and 3, numbers 1 and 2 return null
  // and the loop stops after 3. With only interface 0 present, found stays 1 and the start fails.
  for (ULONG number = 0; number <= 255 && found < interfaces; ++number) {
    PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
        ConfigurationDescriptor, ConfigurationDescriptor, static_cast<LONG>(number), 0, -1, -1, -1);
    if (descriptor != nullptr) list[found++].InterfaceDescriptor = descriptor;
  }
  if (found < interfaces) {
    RedevIraTraceError("%u of %u interfaces described", static_cast<unsigned>(found), static_cast<unsigned>(interfaces));
    FreePool(list);
    return STATUS_INVALID_DEVICE_STATE;
  }

  PURB urb = USBD_CreateConfigurationRequestEx(ConfigurationDescriptor, list);
  if (urb == nullptr) {
    FreePool(list);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Only the first interface gets the transfer limit on its pipes, and only its information is
  // kept.
  PUSBD_INTERFACE_INFORMATION first = list[0].Interface;
  for (ULONG pipe = 0; pipe < first->NumberOfPipes; ++pipe)
    first->Pipes[pipe].MaximumTransferSize = REDEVIRA_NO_TRANSFER_LIMIT;

  NTSTATUS status = IsoUsb_SyncSendUsbRequest(DeviceObject, extension->LowerDeviceObject, urb);
  if (NT_SUCCESS(status)) {
    if (extension->InterfaceInformation != nullptr) {
      FreePool(extension->InterfaceInformation);
      extension->InterfaceInformation = nullptr;
    }
    // The lower stack has filled the handles inside the URB, which is freed below, so the first
    // interface's information is copied; its Length includes the pipe array. If the copy fails,
    // the configuration stays selected but the extension holds no information.
    auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(AllocateNonPaged(first->Length));
    if (copy != nullptr) {
      RtlCopyMemory(copy, first, first->Length);
      extension->InterfaceInformation = copy;
    } else {
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  } else {
    RedevIraTraceError("configuration not selected: status %x", static_cast<unsigned>(status));
  }
  FreePool(list);
  // This URB comes from USBD_CreateConfigurationRequestEx rather than AllocateNonPaged, so it is
  // released with ExFreePool instead of the tagged FreePool.
  ExFreePool(urb);
  return status;
}
