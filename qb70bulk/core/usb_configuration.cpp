/*
 * Builds the device's USB side in a fixed order. The USB target is created, the device descriptor
 * copied, and the configuration descriptor read into framework memory with its declared length cut
 * to the bytes read. One of three selections is then made, and the bulk or interrupt pipes of
 * interface 0 are recorded in the shared FDO_DATA. The selection and the descriptor walks read the
 * held configuration block, so RetrieveConfigurationDescriptor must run first. Every walk steps
 * through IsDescriptorValid, which bounds each descriptor by ConfigurationBytes.
 */
#include "usb_configuration.h"

#include "identification.h"
#include "trace.h"

namespace {

// The hand-built selection of the single-interface bootloader products:
// their pipes run with a packet size of their own.
constexpr ULONG kHandBuiltFirstType = 1;
// Product codes 1 through 4 inclusive take the hand-built path, but only on a single-interface
// device; code 2 gets kRowPacket, the others kSmallPacket.
constexpr ULONG kHandBuiltLastType = 4;
constexpr USHORT kSmallPacket = 16;
constexpr USHORT kRowPacket = 64;  // the product with 32-byte rows
// A hand-built selection that leaves more than two configured pipes on interface 0 is reported as
// unsuccessful.
constexpr UCHAR kMaxHandBuiltPipes = 2;

// Bytes of the configuration descriptor a walk may touch.
ULONG ConfigurationBytes(const FDO_DATA* context) {
  // Returns the smaller of the declared total length and the bytes held, so a walk never passes
  // either. No block gives 0, which makes IsDescriptorValid reject every pointer. Example:
  // wTotalLength 41 with 32 bytes held gives 32.
  const USB_CONFIGURATION_DESCRIPTOR* c = context->ConfigurationDescriptor;
  if (c == nullptr) return 0;
  return c->wTotalLength < context->ConfigurationDescriptorLength ? c->wTotalLength
                                                                  : context->ConfigurationDescriptorLength;
}

// Deleting the memory object frees the block that the descriptor pointers refer to, so every one
// of them is cleared with it; with no block held it only clears the fields.
void ForgetConfiguration(PFDO_DATA context) {
  if (context->ConfigurationDescriptorMemory != nullptr) WdfObjectDelete(context->ConfigurationDescriptorMemory);
  context->ConfigurationDescriptorMemory = nullptr;
  context->ConfigurationDescriptor = nullptr;
  context->ConfigurationDescriptorLength = 0;
  // Both point into the block.
  context->DfuInterfaceDescriptor = nullptr;
  context->DfuFunctionalDescriptor = nullptr;
}

// Clears the interface and pipe handles so that a failed or repeated selection leaves none from an
// earlier start behind.
void ForgetPipes(PFDO_DATA context) {
  context->UsbInterface = nullptr;
  context->NumberConfiguredPipes = 0;
  context->BulkInPipe = nullptr;
  context->BulkInMaxPacketSize = 0;
  context->BulkOutPipe = nullptr;
  context->BulkOutMaxPacketSize = 0;
}

// Builds one pair per interface, by index, each at setting 0, and selects them all at once. Pipes
// are then counted on interface 0 only. Example: with three interfaces, three pairs are selected,
// but TakePipes sees only the pipes of interface 0.
NTSTATUS SelectInterfacePairs(PFDO_DATA context) {
  const UCHAR count = context->NumberOfInterfaces;
  auto* pairs = static_cast<WDF_USB_INTERFACE_SETTING_PAIR*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WDF_USB_INTERFACE_SETTING_PAIR) * count, QB70_POOL_TAG));
  if (pairs == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  for (UCHAR i = 0; i < count; ++i) {
    pairs[i].UsbInterface = WdfUsbTargetDeviceGetInterface(context->UsbDevice, i);
    pairs[i].SettingIndex = 0;
  }
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, count, pairs);
  const NTSTATUS status = WdfUsbTargetDeviceSelectConfig(context->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
  // The pair array is freed before the status is checked, so it is released on success and on
  // failure alike.
  ExFreePoolWithTag(pairs, QB70_POOL_TAG);
  if (!NT_SUCCESS(status)) return status;
  context->UsbInterface = WdfUsbTargetDeviceGetInterface(context->UsbDevice, 0);
  if (context->UsbInterface == nullptr) return STATUS_UNSUCCESSFUL;
  context->NumberConfiguredPipes = WdfUsbInterfaceGetNumConfiguredPipes(context->UsbInterface);
  return STATUS_SUCCESS;
}

// The framework picks the sole interface; the configured interface and its pipe count are read
// back from the output fields of params.
NTSTATUS SelectSingleInterface(PFDO_DATA context) {
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
  const NTSTATUS status = WdfUsbTargetDeviceSelectConfig(context->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
  if (!NT_SUCCESS(status)) return status;
  context->UsbInterface = params.Types.SingleInterface.ConfiguredUsbInterface;
  context->NumberConfiguredPipes = params.Types.SingleInterface.NumberConfiguredPipes;
  return STATUS_SUCCESS;
}

// Gives every endpoint descriptor of the configuration `packetSize`.
void PatchEndpointPacketSizes(WDFDEVICE device, USHORT packetSize) {
  // Writes into the held configuration block in place. Only descriptors of endpoint type whose
  // bLength covers a whole endpoint descriptor are changed, so a short one is never written past.
  for (PUSB_COMMON_DESCRIPTOR d = NextDescriptor(device, nullptr); d != nullptr; d = NextDescriptor(device, d)) {
    if (d->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE && d->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR))
      reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(d)->wMaxPacketSize = packetSize;
  }
}

// The interfaces at alternate setting 0, by interface number, as many as the
// configuration declares; STATUS_INVALID_DEVICE_STATE when the numbers up to
// the limit do not hold them all.
NTSTATUS CollectInterfaces(PFDO_DATA context, PUSBD_INTERFACE_LIST_ENTRY list, ULONG wanted) {
  // Tries interface numbers from 0 upward at alternate setting 0; the -1 arguments leave class,
  // subclass and protocol unmatched. Entries are filled in number order until `wanted` are found.
  // Example: one declared interface numbered 3 is found after numbers 0 to 2 miss; if it were
  // missing, all 256 numbers would be tried and found would stay 0.
  PUSB_CONFIGURATION_DESCRIPTOR c = context->ConfigurationDescriptor;
  ULONG found = 0;
  for (ULONG number = 0; number < QB70_INTERFACE_NUMBER_LIMIT && found < wanted; ++number) {
    PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(c, c, static_cast<LONG>(number), 0, -1, -1, -1);
    if (d != nullptr) list[found++].InterfaceDescriptor = d;
  }
  return found == wanted ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

// Builds the select-configuration URB itself so that every pipe can be given the forced packet
// size before the framework selects it.
NTSTATUS SelectHandBuilt(WDFDEVICE device, PFDO_DATA context, ULONG descriptorType) {
  const USHORT packetSize = descriptorType == 2 ? kRowPacket : kSmallPacket;
  const ULONG wanted = context->ConfigurationDescriptor->bNumInterfaces;
  // One entry more than wanted, and zeroed, so the last entry's null InterfaceDescriptor ends the
  // list for USBD_CreateConfigurationRequestEx.
  const SIZE_T listBytes = sizeof(USBD_INTERFACE_LIST_ENTRY) * (wanted + 1);
  auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(NonPagedPoolNx, listBytes, QB70_POOL_TAG));
  if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(list, listBytes);
  NTSTATUS status = CollectInterfaces(context, list, wanted);
  PURB urb = nullptr;
  if (NT_SUCCESS(status)) {
    urb = USBD_CreateConfigurationRequestEx(context->ConfigurationDescriptor, list);
    if (urb == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) {
    // USBD_CreateConfigurationRequestEx has filled each entry's Interface. Each pipe gets the
    // forced packet size, an unlimited transfer size and the flag that lets the packet size be
    // changed.
    for (ULONG i = 0; i < wanted; ++i) {
      PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
      for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
        info->Pipes[p].MaximumPacketSize = packetSize;
        info->Pipes[p].MaximumTransferSize = 0xFFFFFFFF;
        info->Pipes[p].PipeFlags = USBD_PF_CHANGE_MAX_PACKET | USBD_PF_SHORT_PACKET_OPT;
      }
    }
    // The endpoint descriptors in the held block are patched to the same size as the pipes being
    // configured.
    PatchEndpointPacketSizes(device, packetSize);
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_URB(&params, urb);
    status = WdfUsbTargetDeviceSelectConfig(context->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
  }
  // The URB is freed on every path that created it, and the list on every path past its
  // allocation.
  if (urb != nullptr) ExFreePool(urb);
  ExFreePoolWithTag(list, QB70_POOL_TAG);
  if (!NT_SUCCESS(status)) return status;
  context->UsbInterface = WdfUsbTargetDeviceGetInterface(context->UsbDevice, 0);
  if (context->UsbInterface == nullptr) return STATUS_UNSUCCESSFUL;
  context->NumberConfiguredPipes = WdfUsbInterfaceGetNumConfiguredPipes(context->UsbInterface);
  return context->NumberConfiguredPipes > kMaxHandBuiltPipes ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

void TakePipes(PFDO_DATA context) {
  for (UCHAR i = 0; i < context->NumberConfiguredPipes; ++i) {
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_PIPE_INFORMATION_INIT(&info);
    WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(context->UsbInterface, i, &info);
    if (pipe == nullptr) continue;
    WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
    // Interrupt pipes serve as the bulk pipes too; a later pipe of a
    // direction replaces an earlier one.
    if (info.PipeType != WdfUsbPipeTypeBulk && info.PipeType != WdfUsbPipeTypeInterrupt) continue;
    if (WdfUsbTargetPipeIsOutEndpoint(pipe)) {
      context->BulkOutPipe = pipe;
      context->BulkOutMaxPacketSize = info.MaximumPacketSize;
    } else if (WdfUsbTargetPipeIsInEndpoint(pipe)) {
      context->BulkInPipe = pipe;
      context->BulkInMaxPacketSize = info.MaximumPacketSize;
    }
  }
}

}  // namespace

// UsbDevice is created only when absent, so a restart reuses it. After a failed create it is reset
// to null so the next call tries again. Selection runs only after the configuration descriptor was
// read.
NTSTATUS ReadAndSelectDescriptors(WDFDEVICE device) {
  PFDO_DATA context = FdoGetData(device);
  if (context->UsbDevice == nullptr) {
    WDF_USB_DEVICE_CREATE_CONFIG config;
    WDF_USB_DEVICE_CREATE_CONFIG_INIT(&config, USBD_CLIENT_CONTRACT_VERSION_602);
    const NTSTATUS status =
        WdfUsbTargetDeviceCreateWithParameters(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &context->UsbDevice);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "USB target not created: 0x%x", status);
      context->UsbDevice = nullptr;
      return status;
    }
  }
  WdfUsbTargetDeviceGetDeviceDescriptor(context->UsbDevice, &context->DeviceDescriptor);
  NTSTATUS status = RetrieveConfigurationDescriptor(device);
  if (NT_SUCCESS(status)) status = SelectInterfaces(device);
  return status;
}

// Uses the two-call pattern. The first call, with no buffer, must fail with
// STATUS_BUFFER_TOO_SMALL and report a nonzero size. Any other outcome, a success included, is
// refused, and a successful query is mapped to STATUS_INVALID_DEVICE_STATE.
NTSTATUS RetrieveConfigurationDescriptor(WDFDEVICE device) {
  PFDO_DATA context = FdoGetData(device);
  ForgetConfiguration(context);
  USHORT size = 0;
  NTSTATUS status = WdfUsbTargetDeviceRetrieveConfigDescriptor(context->UsbDevice, nullptr, &size);
  if (status != STATUS_BUFFER_TOO_SMALL || size == 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "configuration size query: 0x%x, %u bytes", status, size);
    return NT_SUCCESS(status) ? STATUS_INVALID_DEVICE_STATE : status;
  }
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  // Parenting to UsbDevice ties the block's lifetime to the target; a later re-read deletes it
  // explicitly through ForgetConfiguration.
  attributes.ParentObject = context->UsbDevice;
  PVOID buffer = nullptr;
  status = WdfMemoryCreate(&attributes, NonPagedPoolNx, QB70_POOL_TAG, size, &context->ConfigurationDescriptorMemory,
                           &buffer);
  if (!NT_SUCCESS(status)) {
    context->ConfigurationDescriptorMemory = nullptr;
    return status;
  }
  status = WdfUsbTargetDeviceRetrieveConfigDescriptor(context->UsbDevice, buffer, &size);
  // A read shorter than a configuration descriptor header is refused and the block freed at once.
  // Example: 5 bytes read, against the 9-byte header, gives STATUS_INVALID_DEVICE_STATE.
  if (!NT_SUCCESS(status) || size < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    ForgetConfiguration(context);
    return NT_SUCCESS(status) ? STATUS_INVALID_DEVICE_STATE : status;
  }
  auto* c = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer);
  // A descriptor that declares more than the device delivered is cut to
  // what was read, so every walk (the client library's too) stays inside.
  if (c->wTotalLength > size) c->wTotalLength = size;
  // ConfigurationDescriptorLength is the byte count actually read, which ConfigurationBytes later
  // compares with wTotalLength.
  context->ConfigurationDescriptor = c;
  context->ConfigurationDescriptorLength = size;
  return STATUS_SUCCESS;
}

// Clears the pipes first, then chooses a path by interface count before product code. Example:
// code 2 with one interface takes the hand-built path with 64-byte packets; the same code with two
// interfaces takes the pair path, and no packet size is forced.
NTSTATUS SelectInterfaces(WDFDEVICE device) {
  PFDO_DATA context = FdoGetData(device);
  ForgetPipes(context);
  context->IoTarget = WdfDeviceGetIoTarget(device);
  if (context->IoTarget == nullptr) return STATUS_INVALID_DEVICE_STATE;
  context->NumberOfInterfaces = WdfUsbTargetDeviceGetNumInterfaces(context->UsbDevice);
  if (context->NumberOfInterfaces == 0) return STATUS_INVALID_DEVICE_STATE;
  // The product code comes from the device descriptor, which ReadAndSelectDescriptors copies
  // before this runs.
  const ULONG descriptorType = qb70utils_GetProductCodeBasedOnDeviceDescriptor(&context->DeviceDescriptor);
  NTSTATUS status;
  if (context->NumberOfInterfaces > 1)
    status = SelectInterfacePairs(context);
  else if (descriptorType >= kHandBuiltFirstType && descriptorType <= kHandBuiltLastType)
    status = SelectHandBuilt(device, context, descriptorType);
  else
    status = SelectSingleInterface(context);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "configuration not selected: 0x%x", status);
    ForgetPipes(context);
    return status;
  }
  // A selection that succeeds with no configured pipes is refused before TakePipes runs.
  if (context->NumberConfiguredPipes == 0) return STATUS_INVALID_DEVICE_STATE;
  // Success is returned even when no bulk or interrupt pipe of a direction was found, in which
  // case that pipe field stays null.
  TakePipes(context);
  return STATUS_SUCCESS;
}

// Accepts a pointer only when it lies inside the first ConfigurationBytes bytes, has room for the
// common header, and has a bLength from the header size up to the bytes left. Refusing a bLength
// below 2 means every walk advances. Example: 32 bytes, offset 30, bLength 9 leaves only 2 bytes,
// so it is refused.
BOOLEAN IsDescriptorValid(WDFDEVICE device, const USB_COMMON_DESCRIPTOR* descriptor) {
  const PFDO_DATA context = FdoGetData(device);
  const auto* start = reinterpret_cast<const UCHAR*>(context->ConfigurationDescriptor);
  const auto* at = reinterpret_cast<const UCHAR*>(descriptor);
  if (start == nullptr || at == nullptr || at < start) return FALSE;
  const ULONG bytes = ConfigurationBytes(context);
  const auto offset = static_cast<ULONG64>(at - start);
  if (offset >= bytes || bytes - offset < sizeof(USB_COMMON_DESCRIPTOR)) return FALSE;
  return descriptor->bLength >= sizeof(USB_COMMON_DESCRIPTOR) && descriptor->bLength <= bytes - offset ? TRUE : FALSE;
}

// A walk ends when the next offset reaches the end. Example: 25 bytes made of a 9-byte
// configuration, a 9-byte interface and a 7-byte endpoint descriptor visit offsets 0, 9 and 18;
// offset 25 is not below 25, so the walk returns null.
PUSB_COMMON_DESCRIPTOR NextDescriptor(WDFDEVICE device, const USB_COMMON_DESCRIPTOR* descriptor) {
  const PFDO_DATA context = FdoGetData(device);
  const USB_COMMON_DESCRIPTOR* next =
      descriptor == nullptr
          ? reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(context->ConfigurationDescriptor)
          : (IsDescriptorValid(device, descriptor)
                 ? reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(descriptor) +
                                                                  descriptor->bLength)
                 : nullptr);
  return next != nullptr && IsDescriptorValid(device, next) ? const_cast<PUSB_COMMON_DESCRIPTOR>(next) : nullptr;
}

// Skips interface-type descriptors too short to hold a whole interface descriptor. The pointer it
// returns lies inside the held block and is cleared by ForgetConfiguration.
PUSB_INTERFACE_DESCRIPTOR FindInterfaceDescriptor(WDFDEVICE device) {
  for (PUSB_COMMON_DESCRIPTOR d = NextDescriptor(device, nullptr); d != nullptr; d = NextDescriptor(device, d)) {
    if (d->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE || d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) continue;
    auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
    if (i->bInterfaceClass == QB70_DFU_INTERFACE_CLASS && i->bInterfaceSubClass == QB70_DFU_INTERFACE_SUBCLASS) return i;
  }
  return nullptr;
}

// A valid `start` is itself checked first, so the search includes it; a null start begins at the
// configuration descriptor, and a non-null invalid start yields null.
PUSB_COMMON_DESCRIPTOR FindDescriptor(WDFDEVICE device, const USB_COMMON_DESCRIPTOR* start) {
  PUSB_COMMON_DESCRIPTOR d =
      start != nullptr && IsDescriptorValid(device, start) ? const_cast<PUSB_COMMON_DESCRIPTOR>(start)
                                                           : (start == nullptr ? NextDescriptor(device, nullptr) : nullptr);
  for (; d != nullptr; d = NextDescriptor(device, d))
    if (d->bDescriptorType == QB70_DFU_FUNCTIONAL_DESCRIPTOR_TYPE) return d;
  return nullptr;
}
