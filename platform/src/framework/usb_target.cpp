// The framework's USB target: the USB device object, its configuration,
// interfaces and pipes, and the requests formatted for them.
#include <algorithm>
#include <cstring>

#include "fx_io.h"
#include "kxsim/usb_host.h"

namespace kxsim::fx {

namespace {

// Each of these lookups passes the caller's routine name to As, which checks that the handle is of
// the expected kind.
UsbDevice* UsbDeviceOf(WDFUSBDEVICE d, const char* routine) { return As<UsbDevice>(d, Kind::UsbDevice, routine); }
UsbInterface* InterfaceOf(WDFUSBINTERFACE i, const char* routine) {
  return As<UsbInterface>(i, Kind::UsbInterface, routine);
}
UsbPipe* PipeOf(WDFUSBPIPE p, const char* routine) { return As<UsbPipe>(p, Kind::UsbPipe, routine); }

// Creates a framework object, links it into its parent's children list and counts it among the
// system's framework objects. The unique_ptr guards only the construction; after release the
// object is reached through the parent's list.
template <typename T>
T* NewChild(Object* parent) {
  auto child = std::make_unique<T>();
  child->parent = parent;
  parent->children.push_back(child.get());
  ++System::Current().frameworkObjects;
  return child.release();
}

// The target sends to the device's lower device, so its requests go down the stack rather than
// back to this device.
IoTarget* NewTarget(Object* parent, Device* device) {
  IoTarget* target = NewChild<IoTarget>(parent);
  target->device = device;
  target->lower = device->fdo.LowerDevice;
  return target;
}

// Reads a descriptor from the device with a standard request.
NTSTATUS ReadDescriptor(IoTarget& target, UCHAR type, UCHAR index, void* buffer, ULONG length, ULONG* read) {
  // A zeroed block, so fields not set below are zero when the standard get-descriptor request is
  // sent.
  URB urb{};
  auto& d = urb.UrbControlDescriptorRequest;
  d.Hdr.Length = sizeof d;
  d.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  d.DescriptorType = type;
  d.Index = index;
  d.TransferBuffer = buffer;
  d.TransferBufferLength = length;
  // Whatever the status, the block's length field is read back afterwards and reported as *read,
  // so callers compare it with what they asked for.
  const NTSTATUS status = SendUrbSynchronously(target, &urb, std::nullopt, true);
  *read = d.TransferBufferLength;
  return status;
}

// One interface at alternate setting 0, with its endpoint descriptors in the order they appear in
// the configuration.
struct ParsedInterface {
  USB_INTERFACE_DESCRIPTOR descriptor;
  std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
};

// The interfaces of the configuration at alternate setting 0, with their
// endpoints; walks only inside the descriptor's bytes.
std::vector<ParsedInterface> ParseConfiguration(const std::vector<uint8_t>& bytes) {
  std::vector<ParsedInterface> interfaces;
  size_t at = 0;
  bool inSettingZero = false;
  // Each descriptor starts with its length and type bytes. A length under 2 stops the walk, since
  // it could never advance, and so does a length that runs past the end. For example, 9 bytes of
  // configuration, 9 of an interface at setting 0 and 7 of an endpoint give one interface with one
  // endpoint, ending with at equal to 25.
  while (at + 2 <= bytes.size()) {
    const UCHAR length = bytes[at];
    const UCHAR type = bytes[at + 1];
    if (length < 2 || at + length > bytes.size()) break;
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      USB_INTERFACE_DESCRIPTOR d;
      std::memcpy(&d, &bytes[at], sizeof d);
      // Endpoints that follow an interface at a non-zero alternate setting are skipped until the
      // next setting-0 interface. Endpoints before any interface are ignored.
      inSettingZero = d.bAlternateSetting == 0;
      if (inSettingZero) interfaces.push_back({d, {}});
    } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR) && inSettingZero &&
               !interfaces.empty()) {
      USB_ENDPOINT_DESCRIPTOR e;
      std::memcpy(&e, &bytes[at], sizeof e);
      interfaces.back().endpoints.push_back(e);
    }
    at += length;
  }
  return interfaces;
}

// Deletes every pipe of every interface and empties the device target's pipe list. The interfaces
// themselves stay.
void DeletePipes(UsbDevice& usb) {
  for (UsbInterface* i : usb.interfaces) {
    for (UsbPipe* p : i->pipes) Delete(p);
    i->pipes.clear();
  }
  usb.target->pipes.clear();
}

// What the selection asks of one interface's pipes: a maximum packet size of
// its own (0: the endpoint's) and a transfer size, per endpoint.
struct PipeRequest {
  // Zero means the endpoint's own packet size is used (see BuildPipes).
  USHORT maxPacket = 0;
  ULONG maxTransfer = 0x400000;
};

// Requests are matched to endpoints by position. An endpoint without a matching request gets the
// PipeRequest defaults.
void BuildPipes(UsbDevice& usb, UsbInterface& iface, const ParsedInterface& parsed,
                const std::vector<PipeRequest>& requests) {
  for (size_t n = 0; n < parsed.endpoints.size(); ++n) {
    const USB_ENDPOINT_DESCRIPTOR& e = parsed.endpoints[n];
    const PipeRequest request = n < requests.size() ? requests[n] : PipeRequest{};
    UsbPipe* pipe = NewChild<UsbPipe>(&iface);
    pipe->usbDevice = &usb;
    WDF_USB_PIPE_INFORMATION_INIT(&pipe->info);
    // The low 11 bits of wMaxPacketSize are the packet size; the bits above count extra
    // transactions. For example, 0x1400 gives 1024.
    pipe->info.MaximumPacketSize = request.maxPacket != 0 ? request.maxPacket : (e.wMaxPacketSize & 0x7FF);
    pipe->info.EndpointAddress = e.bEndpointAddress;
    pipe->info.Interval = e.bInterval;
    // The USB transfer type (0 control, 1 isochronous, 2 bulk, 3 interrupt) is one less than the
    // matching WDF pipe type, so bulk 2 becomes WdfUsbPipeTypeBulk.
    pipe->info.PipeType = static_cast<WDF_USB_PIPE_TYPE>((e.bmAttributes & 3) + 1);
    pipe->info.MaximumTransferSize = request.maxTransfer;
    // This record is what USBD_PIPE_HANDLE values point to. Blocks sent on the pipe carry its
    // address (see the write and reset routines).
    pipe->handle.endpointAddress = e.bEndpointAddress;
    pipe->handle.type = e.bmAttributes & 3;
    pipe->handle.maxPacketSize = static_cast<uint16_t>(pipe->info.MaximumPacketSize);
    pipe->target = NewTarget(pipe, usb.device);
    pipe->target->pipe = pipe;
    // The pipe target copies the device target's started flag, so a pipe built while the device
    // target is started begins started too.
    pipe->target->started = usb.target->started.load();
    iface.pipes.push_back(pipe);
    usb.target->pipes.push_back(pipe);
  }
}

// The interface records of a caller's select-configuration block, in order.
std::vector<PUSBD_INTERFACE_INFORMATION> InterfaceRecords(PURB urb) {
  // Records are variable in length and follow one another from the block's Interface field. The
  // block header's Length bounds the walk.
  std::vector<PUSBD_INTERFACE_INFORMATION> records;
  auto* start = reinterpret_cast<UCHAR*>(urb);
  const size_t length = urb->UrbHeader.Length;
  size_t at = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  while (at + offsetof(USBD_INTERFACE_INFORMATION, Pipes) <= length) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(start + at);
    // A record too short to hold its header would stall the walk, and one reaching past the block
    // would be read out of bounds. Either ends the list.
    if (info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || at + info->Length > length) break;
    records.push_back(info);
    at += info->Length;
  }
  return records;
}

// Checks a caller's block against the configuration and collects what it
// asks of each interface's pipes.
NTSTATUS ReadUrbSelection(PURB urb, const std::vector<ParsedInterface>& parsed,
                          std::vector<std::vector<PipeRequest>>* requests) {
  if (urb == nullptr || urb->UrbHeader.Function != URB_FUNCTION_SELECT_CONFIGURATION ||
      urb->UrbSelectConfiguration.ConfigurationDescriptor == nullptr)
    return STATUS_INVALID_PARAMETER;
  const std::vector<PUSBD_INTERFACE_INFORMATION> records = InterfaceRecords(urb);
  // The block must name exactly as many interfaces as the configuration has at setting 0.
  if (records.size() != parsed.size()) return STATUS_INVALID_PARAMETER;
  requests->assign(parsed.size(), {});
  for (PUSBD_INTERFACE_INFORMATION info : records) {
    size_t index = parsed.size();
    // Records are matched to parsed interfaces by interface number, not by order. If several
    // interfaces share a number, the last one wins.
    for (size_t i = 0; i < parsed.size(); ++i)
      if (parsed[i].descriptor.bInterfaceNumber == info->InterfaceNumber) index = i;
    // The size check makes sure the record really holds NumberOfPipes pipe entries before Pipes[n]
    // is read below.
    if (index == parsed.size() || info->AlternateSetting != 0 ||
        info->NumberOfPipes != parsed[index].endpoints.size() ||
        GET_USBD_INTERFACE_SIZE(info->NumberOfPipes) > info->Length)
      return STATUS_INVALID_PARAMETER;
    for (ULONG n = 0; n < info->NumberOfPipes; ++n) {
      const USBD_PIPE_INFORMATION& pipe = info->Pipes[n];
      PipeRequest request;
      // A packet size is taken only when the caller flags the change. The transfer size is always
      // taken from the record.
      if ((pipe.PipeFlags & USBD_PF_CHANGE_MAX_PACKET) != 0) request.maxPacket = pipe.MaximumPacketSize;
      request.maxTransfer = pipe.MaximumTransferSize;
      (*requests)[index].push_back(request);
    }
  }
  return STATUS_SUCCESS;
}

// Reports the selected pipes in the caller's block, as the bus does.
void FillUrbSelection(PURB urb, const UsbDevice& usb) {
  // Records whose interface number matches no interface are left untouched. Pipes are filled only
  // up to whichever is smaller, the caller's NumberOfPipes or the pipes built.
  for (PUSBD_INTERFACE_INFORMATION info : InterfaceRecords(urb)) {
    for (const UsbInterface* iface : usb.interfaces) {
      if (iface->number != info->InterfaceNumber) continue;
      // The handles handed back are pointers to this framework's own objects and records.
      info->InterfaceHandle = const_cast<UsbInterface*>(iface);
      for (ULONG n = 0; n < info->NumberOfPipes && n < iface->pipes.size(); ++n) {
        const UsbPipe* pipe = iface->pipes[n];
        USBD_PIPE_INFORMATION& out = info->Pipes[n];
        out.MaximumPacketSize = static_cast<USHORT>(pipe->info.MaximumPacketSize);
        out.EndpointAddress = pipe->info.EndpointAddress;
        out.Interval = pipe->info.Interval;
        out.PipeType = static_cast<USBD_PIPE_TYPE>(pipe->handle.type);
        out.PipeHandle = const_cast<PipeHandleRecord*>(&pipe->handle);
      }
    }
  }
  urb->UrbSelectConfiguration.ConfigurationHandle = const_cast<UsbDevice*>(&usb);
  urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
}

}  // namespace

// Removing the pipe from the device target's list comes first. DestroyReader then stops and frees
// the pipe's continuous reader, if it has one, and waits for its completion threads.
void UsbPipe::OnDelete() {
  if (usbDevice != nullptr && usbDevice->target != nullptr) std::erase(usbDevice->target->pipes, this);
  DestroyReader(*this);
}

}  // namespace kxsim::fx

using namespace kxsim::fx;

// Three reads, in order: the device descriptor, then the 9-byte head of configuration 0 to learn
// wTotalLength, then the whole configuration. A short read at either of the first two steps counts
// as a data error.
NTSTATUS WdfUsbTargetDeviceCreateWithParameters(WDFDEVICE device, WDF_USB_DEVICE_CREATE_CONFIG*,
                                                PWDF_OBJECT_ATTRIBUTES attributes, WDFUSBDEVICE* usbDevice) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "USB target created above passive level");
  Device* d = As<Device>(device, Kind::Device, "WdfUsbTargetDeviceCreateWithParameters");
  *usbDevice = nullptr;
  UsbDevice* usb = nullptr;
  NTSTATUS status = Create(attributes, d, &usb);
  if (!NT_SUCCESS(status)) return status;
  usb->device = d;
  usb->target = NewTarget(usb, d);
  ULONG read = 0;
  status = ReadDescriptor(*usb->target, USB_DEVICE_DESCRIPTOR_TYPE, 0, &usb->descriptor, sizeof usb->descriptor, &read);
  if (NT_SUCCESS(status) && read < sizeof usb->descriptor) status = STATUS_DEVICE_DATA_ERROR;
  if (NT_SUCCESS(status)) {
    USB_CONFIGURATION_DESCRIPTOR head{};
    status = ReadDescriptor(*usb->target, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, &head, sizeof head, &read);
    // A wTotalLength smaller than the head itself cannot describe a configuration, so it is
    // rejected before it sizes the buffer.
    if (NT_SUCCESS(status) && (read < sizeof head || head.wTotalLength < sizeof head)) status = STATUS_DEVICE_DATA_ERROR;
    if (NT_SUCCESS(status)) {
      usb->configuration.resize(head.wTotalLength);
      status = ReadDescriptor(*usb->target, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, usb->configuration.data(),
                              head.wTotalLength, &read);
      // The buffer is cut down to what was actually read, so everything later parses only the
      // bytes the device returned.
      usb->configuration.resize(std::min<size_t>(read, head.wTotalLength));
    }
  }
  // On any failure the half-built device object is deleted and *usbDevice stays null.
  if (!NT_SUCCESS(status)) {
    Delete(usb);
    return status;
  }
  // The interfaces exist from now on; their pipes come with a selection.
  for (const ParsedInterface& p : ParseConfiguration(usb->configuration)) {
    UsbInterface* iface = NewChild<UsbInterface>(usb);
    iface->number = p.descriptor.bInterfaceNumber;
    usb->interfaces.push_back(iface);
  }
  *usbDevice = HandleOf<WDFUSBDEVICE>(usb);
  return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES attributes, WDFUSBDEVICE* usbDevice) {
  return WdfUsbTargetDeviceCreateWithParameters(device, nullptr, attributes, usbDevice);
}

void WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE usbDevice, PUSB_DEVICE_DESCRIPTOR descriptor) {
  *descriptor = UsbDeviceOf(usbDevice, "WdfUsbTargetDeviceGetDeviceDescriptor")->descriptor;
}

// The usual two-call pattern: with a null buffer or a too-small *length, the required size comes
// back in *length with STATUS_BUFFER_TOO_SMALL.
NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE usbDevice, PVOID configDescriptor, USHORT* length) {
  UsbDevice* usb = UsbDeviceOf(usbDevice, "WdfUsbTargetDeviceRetrieveConfigDescriptor");
  const USHORT size = static_cast<USHORT>(usb->configuration.size());
  if (configDescriptor == nullptr || *length < size) {
    *length = size;
    return STATUS_BUFFER_TOO_SMALL;
  }
  std::memcpy(configDescriptor, usb->configuration.data(), size);
  *length = size;
  return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE usbDevice, PWDF_OBJECT_ATTRIBUTES,
                                        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS* params) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "configuration selected above passive level");
  UsbDevice* usb = UsbDeviceOf(usbDevice, "WdfUsbTargetDeviceSelectConfig");
  KX_PLATFORM_ASSERT(params->Size == sizeof *params, "selection parameters not initialised");
  // Parsing again here keeps the parsed list in step with usb->interfaces, since both come from
  // the same bytes in the same order.
  const std::vector<ParsedInterface> parsed = ParseConfiguration(usb->configuration);
  if (usb->configuration.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR) || parsed.empty())
    return STATUS_INVALID_DEVICE_STATE;
  std::vector<std::vector<PipeRequest>> requests(parsed.size());
  switch (params->Type) {
    case WdfUsbTargetDeviceSelectConfigTypeSingleInterface:
      if (parsed.size() != 1) return STATUS_INVALID_PARAMETER;
      break;
    case WdfUsbTargetDeviceSelectConfigTypeMultiInterface:
      break;
    // Each pair must name one of this device's interfaces. Alternate settings other than 0 are
    // asserted out.
    case WdfUsbTargetDeviceSelectConfigTypeInterfacesPairs: {
      const auto& multi = params->Types.MultiInterface;
      if (multi.NumberInterfaces != parsed.size() || multi.Pairs == nullptr) return STATUS_INVALID_PARAMETER;
      for (UCHAR i = 0; i < multi.NumberInterfaces; ++i) {
        auto* iface = static_cast<Object*>(static_cast<void*>(multi.Pairs[i].UsbInterface));
        if (iface == nullptr || std::find(usb->interfaces.begin(), usb->interfaces.end(), iface) == usb->interfaces.end())
          return STATUS_INVALID_PARAMETER;
        KX_PLATFORM_ASSERT(multi.Pairs[i].SettingIndex == 0, "this framework selects alternate setting 0 only");
      }
      break;
    }
    case WdfUsbTargetDeviceSelectConfigTypeUrb: {
      const NTSTATUS status = ReadUrbSelection(params->Types.Urb.Urb, parsed, &requests);
      if (!NT_SUCCESS(status)) return status;
      break;
    }
    default:
      KX_PLATFORM_ASSERT(false, "this framework selects configurations by interface or request block only");
  }
  // The old pipes are deleted before the set-configuration request is sent. If the request fails,
  // the device is left with no pipes.
  DeletePipes(*usb);
  // SET_CONFIGURATION with the configuration's value, as the bus sends it.
  URB urb{};
  auto& c = urb.UrbControlVendorClassRequest;
  c.Hdr.Length = sizeof c;
  c.Hdr.Function = kxsim::usb::URB_FUNCTION_STANDARD_DEVICE_OUT;
  c.Request = 9;
  // Byte 5 of the configuration descriptor is bConfigurationValue, and request 9 is
  // SET_CONFIGURATION.
  c.Value = usb->configuration[5];
  const NTSTATUS status = SendUrbSynchronously(*usb->target, &urb, std::nullopt, true);
  if (!NT_SUCCESS(status)) return status;
  // Interfaces, parsed entries and request lists all share one index. With a selection made by
  // interface rather than by request block, every request list is empty, so each pipe uses the
  // PipeRequest defaults.
  for (size_t i = 0; i < parsed.size() && i < usb->interfaces.size(); ++i)
    BuildPipes(*usb, *usb->interfaces[i], parsed[i], requests[i]);
  usb->configured = true;
  // Single-interface selection always has exactly one interface (checked above), so interfaces[0]
  // exists. Pair selection reports only the count, like multi-interface.
  if (params->Type == WdfUsbTargetDeviceSelectConfigTypeSingleInterface) {
    params->Types.SingleInterface.ConfiguredUsbInterface = HandleOf<WDFUSBINTERFACE>(usb->interfaces[0]);
    params->Types.SingleInterface.NumberConfiguredPipes = static_cast<UCHAR>(usb->interfaces[0]->pipes.size());
  } else if (params->Type == WdfUsbTargetDeviceSelectConfigTypeUrb) {
    FillUrbSelection(params->Types.Urb.Urb, *usb);
  } else {
    params->Types.MultiInterface.NumberOfConfiguredInterfaces = static_cast<UCHAR>(usb->interfaces.size());
  }
  return STATUS_SUCCESS;
}

UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE usbDevice) {
  UsbDevice* usb = UsbDeviceOf(usbDevice, "WdfUsbTargetDeviceGetNumInterfaces");
  // Byte 4 is bNumInterfaces from the descriptor. It can differ from the count of interfaces built
  // from alternate setting 0.
  return usb->configuration.size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR) ? usb->configuration[4] : 0;
}

WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE usbDevice, UCHAR interfaceIndex) {
  UsbDevice* usb = UsbDeviceOf(usbDevice, "WdfUsbTargetDeviceGetInterface");
  return interfaceIndex < usb->interfaces.size() ? HandleOf<WDFUSBINTERFACE>(usb->interfaces[interfaceIndex]) : nullptr;
}

UCHAR WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE usbInterface) {
  return static_cast<UCHAR>(InterfaceOf(usbInterface, "WdfUsbInterfaceGetNumConfiguredPipes")->pipes.size());
}

UCHAR WdfUsbInterfaceGetInterfaceNumber(WDFUSBINTERFACE usbInterface) {
  return InterfaceOf(usbInterface, "WdfUsbInterfaceGetInterfaceNumber")->number;
}

WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE usbInterface, UCHAR pipeIndex,
                                            WDF_USB_PIPE_INFORMATION* pipeInfo) {
  UsbInterface* iface = InterfaceOf(usbInterface, "WdfUsbInterfaceGetConfiguredPipe");
  if (pipeIndex >= iface->pipes.size()) return nullptr;
  UsbPipe* pipe = iface->pipes[pipeIndex];
  if (pipeInfo != nullptr) *pipeInfo = pipe->info;
  return HandleOf<WDFUSBPIPE>(pipe);
}

void WdfUsbTargetPipeGetInformation(WDFUSBPIPE pipe, WDF_USB_PIPE_INFORMATION* pipeInfo) {
  *pipeInfo = PipeOf(pipe, "WdfUsbTargetPipeGetInformation")->info;
}

BOOLEAN WdfUsbTargetPipeIsInEndpoint(WDFUSBPIPE pipe) {
  return (PipeOf(pipe, "WdfUsbTargetPipeIsInEndpoint")->info.EndpointAddress & 0x80) != 0;
}

BOOLEAN WdfUsbTargetPipeIsOutEndpoint(WDFUSBPIPE pipe) {
  return (PipeOf(pipe, "WdfUsbTargetPipeIsOutEndpoint")->info.EndpointAddress & 0x80) == 0;
}

WDF_USB_PIPE_TYPE WdfUsbTargetPipeGetType(WDFUSBPIPE pipe) { return PipeOf(pipe, "WdfUsbTargetPipeGetType")->info.PipeType; }

// This only checks the handle. The pipe is not changed.
void WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE pipe) { PipeOf(pipe, "WdfUsbTargetPipeSetNoMaximumPacketSizeCheck"); }

// The returned handle is the pipe's own record, which stays valid as long as the pipe does.
USBD_PIPE_HANDLE WdfUsbTargetPipeWdmGetPipeHandle(WDFUSBPIPE pipe) {
  return &PipeOf(pipe, "WdfUsbTargetPipeWdmGetPipeHandle")->handle;
}

WDFIOTARGET WdfUsbTargetDeviceGetIoTarget(WDFUSBDEVICE usbDevice) {
  return HandleOf<WDFIOTARGET>(UsbDeviceOf(usbDevice, "WdfUsbTargetDeviceGetIoTarget")->target);
}

WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE pipe) {
  return HandleOf<WDFIOTARGET>(PipeOf(pipe, "WdfUsbTargetPipeGetIoTarget")->target);
}

NTSTATUS WdfUsbTargetDeviceFormatRequestForUrb(WDFUSBDEVICE usbDevice, WDFREQUEST request, WDFMEMORY urbMemory,
                                               void* urbMemoryOffset) {
  UsbDevice* usb = UsbDeviceOf(usbDevice, "WdfUsbTargetDeviceFormatRequestForUrb");
  Request* r = As<Request>(request, Kind::Request, "WdfUsbTargetDeviceFormatRequestForUrb");
  Memory* memory = As<Memory>(urbMemory, Kind::Memory, "WdfUsbTargetDeviceFormatRequestForUrb");
  KX_PLATFORM_ASSERT(urbMemoryOffset == nullptr, "request blocks are formatted without offsets here");
  // The memory must at least hold a block header. The request only remembers the memory and the
  // device target; nothing is sent here.
  if (memory->size < sizeof(_URB_HEADER)) return STATUS_INVALID_PARAMETER;
  r->urbMemory = memory;
  r->formattedFor = usb->target;
  return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE pipe, WDFREQUEST, WDF_REQUEST_SEND_OPTIONS* options,
                                            WDF_MEMORY_DESCRIPTOR* memoryDescriptor, ULONG* bytesWritten) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "synchronous write above passive level");
  UsbPipe* p = PipeOf(pipe, "WdfUsbTargetPipeWriteSynchronously");
  if (bytesWritten != nullptr) *bytesWritten = 0;
  KX_PLATFORM_ASSERT(memoryDescriptor != nullptr && memoryDescriptor->Type == WdfMemoryDescriptorTypeBuffer,
                     "pipe writes take a buffer descriptor here");
  URB urb{};
  auto& t = urb.UrbBulkOrInterruptTransfer;
  t.Hdr.Length = sizeof t;
  t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  t.PipeHandle = &p->handle;
  t.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
  t.TransferBuffer = memoryDescriptor->u.BufferType.Buffer;
  t.TransferBufferLength = memoryDescriptor->u.BufferType.Length;
  std::optional<LONGLONG> timeout;
  // A timeout is used only when the caller sets the timeout flag; otherwise the send has none.
  if (options != nullptr && (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) != 0) timeout = options->Timeout;
  const NTSTATUS status = SendUrbSynchronously(*p->target, &urb, timeout);
  // After a timeout, zero bytes are reported. Otherwise the block's length field is reported after
  // the send.
  if (bytesWritten != nullptr) *bytesWritten = status == STATUS_IO_TIMEOUT ? 0 : t.TransferBufferLength;
  return status;
}

// The continuous reader's failure path calls this when the driver's failure routine asks for a
// restart. The reader starts again only if this returns success.
NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE pipe, WDFREQUEST, WDF_REQUEST_SEND_OPTIONS*) {
  UsbPipe* p = PipeOf(pipe, "WdfUsbTargetPipeResetSynchronously");
  URB urb{};
  urb.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
  urb.UrbPipeRequest.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  urb.UrbPipeRequest.PipeHandle = &p->handle;
  return SendUrbSynchronously(*p->target, &urb, std::nullopt);
}
