#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../kernel/platform_assert.h"
#include "kxsim/usb_host.h"
#include "platform/usb.h"

namespace kxsim::usb {

namespace {

// One request block in flight: shared by the submitter, its completion and
// the cancel routine; whichever is last frees it.
struct UrbCall {
  PIRP irp;
  PURB urb;
  UsbPort* port;
  std::atomic<uint64_t> transfer{0};  // 0 while starting; kNothingToCancel once finished at once
  std::atomic<int> references{3};
};
constexpr uint64_t kNothingToCancel = UINT64_MAX;

void Release(UrbCall* call) {
  if (call->references.fetch_sub(1) == 1) delete call;
}

void CancelUrb(PDEVICE_OBJECT, PIRP irp) {
  auto* call = static_cast<UrbCall*>(irp->Tail.Overlay.DriverContext[0]);
  // The transfer id is 0 only while the submitter is starting it.
  uint64_t id;
  while ((id = call->transfer.load()) == 0) std::this_thread::yield();
  if (id != kNothingToCancel) call->port->Cancel(id);
  Release(call);
}

void CompleteUrb(UrbCall* call, const UsbCompletion& result) {
  PURB urb = call->urb;
  urb->UrbHeader.Status = result.usbdStatus;
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength = static_cast<ULONG>(result.bytes);
      break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      urb->UrbControlDescriptorRequest.TransferBufferLength = static_cast<ULONG>(result.bytes);
      break;
    case URB_FUNCTION_SELECT_CONFIGURATION:
      break;  // no data stage
    default:
      urb->UrbControlVendorClassRequest.TransferBufferLength = static_cast<ULONG>(result.bytes);
      break;
  }
  PIRP irp = call->irp;
  irp->IoStatus.Status = result.status;
  irp->IoStatus.Information = 0;
  // When the cancel routine can no longer run, its reference is ours to drop.
  if (IoSetCancelRoutine(irp, nullptr) != nullptr) Release(call);
  Release(call);
  IofCompleteRequest(irp, IO_NO_INCREMENT);
}

uint8_t* TransferBuffer(PVOID buffer, PMDL mdl) {
  if (buffer != nullptr) return static_cast<uint8_t*>(buffer);
  return mdl != nullptr ? static_cast<uint8_t*>(mdl->MappedSystemVa) : nullptr;
}

const PipeHandleRecord* PipeOf(USBD_PIPE_HANDLE handle) {
  auto* pipe = static_cast<const PipeHandleRecord*>(handle);
  return pipe != nullptr && pipe->magic == PipeHandleRecord::kMagic ? pipe : nullptr;
}

NTSTATUS CompleteNow(PIRP irp, NTSTATUS status, USBD_STATUS usbdStatus, PURB urb) {
  if (urb != nullptr) urb->UrbHeader.Status = usbdStatus;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}


// ---------------------------------------------------------------- configuration selection
// The pipes and interfaces a selection made, per port: their handles stay
// valid until the next selection or until the device goes.
struct Selection {
  std::vector<std::unique_ptr<PipeHandleRecord>> pipes;
  std::vector<std::unique_ptr<UCHAR>> interfaces;
  std::unique_ptr<UCHAR> configuration;
};
std::mutex gSelectionMutex;
std::map<const UsbPort*, Selection> gSelections;

// One interface record of a select-configuration block and the descriptors
// it selects.
struct InterfaceChoice {
  PUSBD_INTERFACE_INFORMATION record;
  const USB_INTERFACE_DESCRIPTOR* descriptor;
  std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
};

// The interface descriptor (number, alternate setting) in the configuration
// and the endpoint descriptors that follow it, within wTotalLength.
bool FindInterface(const UCHAR* configuration, ULONG total, UCHAR number, UCHAR alternate, InterfaceChoice* choice) {
  bool inside = false;
  for (ULONG at = 0; at + 2 <= total;) {
    const UCHAR length = configuration[at];
    const UCHAR type = configuration[at + 1];
    if (length < 2 || at + length > total) break;
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
      if (inside) return true;
      auto* d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(configuration + at);
      if (length >= sizeof(USB_INTERFACE_DESCRIPTOR) && d->bInterfaceNumber == number &&
          d->bAlternateSetting == alternate) {
        inside = true;
        choice->descriptor = d;
      }
    } else if (inside && type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
      choice->endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(configuration + at));
    }
    at += length;
  }
  return inside;
}

// Reads the block's interface records and matches each to the configuration
// it names, as the hub checks a selection before it sends it.
bool ReadSelection(PURB urb, std::vector<InterfaceChoice>* choices) {
  const auto& select = urb->UrbSelectConfiguration;
  const auto* configuration = reinterpret_cast<const UCHAR*>(select.ConfigurationDescriptor);
  const ULONG total = select.ConfigurationDescriptor->wTotalLength;
  if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return false;
  auto* block = reinterpret_cast<UCHAR*>(urb);
  size_t at = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  for (UCHAR i = 0; i < select.ConfigurationDescriptor->bNumInterfaces; ++i) {
    if (at + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > urb->UrbHeader.Length) return false;
    auto* record = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(block + at);
    InterfaceChoice choice{record, nullptr, {}};
    if (!FindInterface(configuration, total, record->InterfaceNumber, record->AlternateSetting, &choice)) return false;
    if (record->Length < GET_USBD_INTERFACE_SIZE(choice.descriptor->bNumEndpoints) ||
        choice.endpoints.size() < choice.descriptor->bNumEndpoints || at + record->Length > urb->UrbHeader.Length)
      return false;
    choices->push_back(choice);
    at += record->Length;
  }
  return true;
}

// Reports the selected interfaces and pipes in the caller's block.
void FillSelection(const UsbPort* port, PURB urb, const std::vector<InterfaceChoice>& choices) {
  std::lock_guard lock(gSelectionMutex);
  Selection& selection = gSelections[port];
  selection = Selection{};
  selection.configuration = std::make_unique<UCHAR>(0);
  for (const InterfaceChoice& c : choices) {
    selection.interfaces.push_back(std::make_unique<UCHAR>(c.descriptor->bInterfaceNumber));
    PUSBD_INTERFACE_INFORMATION record = c.record;
    record->Class = c.descriptor->bInterfaceClass;
    record->SubClass = c.descriptor->bInterfaceSubClass;
    record->Protocol = c.descriptor->bInterfaceProtocol;
    record->InterfaceHandle = selection.interfaces.back().get();
    record->NumberOfPipes = c.descriptor->bNumEndpoints;
    for (ULONG p = 0; p < record->NumberOfPipes; ++p) {
      const USB_ENDPOINT_DESCRIPTOR& e = *c.endpoints[p];
      USBD_PIPE_INFORMATION& pipe = record->Pipes[p];
      if ((pipe.PipeFlags & USBD_PF_CHANGE_MAX_PACKET) == 0) pipe.MaximumPacketSize = e.wMaxPacketSize & 0x7FF;
      pipe.EndpointAddress = e.bEndpointAddress;
      pipe.Interval = e.bInterval;
      pipe.PipeType = static_cast<USBD_PIPE_TYPE>(e.bmAttributes & 3);
      auto handle = std::make_unique<PipeHandleRecord>();
      handle->endpointAddress = e.bEndpointAddress;
      handle->type = e.bmAttributes & 3;
      handle->maxPacketSize = pipe.MaximumPacketSize;
      pipe.PipeHandle = handle.get();
      selection.pipes.push_back(std::move(handle));
    }
  }
  urb->UrbSelectConfiguration.ConfigurationHandle = selection.configuration.get();
}

void ForgetSelection(const UsbPort* port) {
  std::lock_guard lock(gSelectionMutex);
  gSelections.erase(port);
}

NTSTATUS SubmitUrb(UsbPort& port, PIRP irp, PURB urb) {
  const USHORT function = urb->UrbHeader.Function;
  if (function == URB_FUNCTION_RESET_PIPE || function == URB_FUNCTION_SYNC_RESET_PIPE ||
      function == URB_FUNCTION_SYNC_CLEAR_STALL || function == URB_FUNCTION_ABORT_PIPE) {
    const PipeHandleRecord* pipe = PipeOf(urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) return CompleteNow(irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, urb);
    const uint8_t endpoint = pipe->endpointAddress;
    NTSTATUS status = STATUS_SUCCESS;
    if (function == URB_FUNCTION_ABORT_PIPE)
      port.CancelReads(endpoint);
    else
      status = port.ResetPipe(endpoint, function != URB_FUNCTION_SYNC_RESET_PIPE);
    return CompleteNow(irp, status, NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_DEVICE_GONE, urb);
  }

  auto* call = new UrbCall{irp, urb, &port};
  irp->Tail.Overlay.DriverContext[0] = call;
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelUrb);
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    // Cancelled before it started: the cancel routine will not run.
    Release(call);
    call->transfer = kNothingToCancel;
    CompleteUrb(call, {STATUS_CANCELLED, USBD_STATUS_CANCELED, 0});
    Release(call);
    return STATUS_PENDING;
  }
  auto done = [call](const UsbCompletion& result) { CompleteUrb(call, result); };
  uint64_t id = 0;
  switch (function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      auto& t = urb->UrbBulkOrInterruptTransfer;
      const PipeHandleRecord* pipe = PipeOf(t.PipeHandle);
      uint8_t* buffer = TransferBuffer(t.TransferBuffer, t.TransferBufferMDL);
      if (pipe == nullptr) {
        done({STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, 0});
        break;
      }
      if ((pipe->endpointAddress & 0x80) != 0)
        id = port.PostRead(pipe->endpointAddress, buffer, t.TransferBufferLength, done);
      else
        id = port.BulkOut(pipe->endpointAddress, buffer, t.TransferBufferLength, done);
      break;
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
      auto& d = urb->UrbControlDescriptorRequest;
      SetupPacket setup{0x80, 6, static_cast<uint16_t>((d.DescriptorType << 8) | d.Index), d.LanguageId,
                        static_cast<uint16_t>(d.TransferBufferLength)};
      id = port.Control(setup, TransferBuffer(d.TransferBuffer, d.TransferBufferMDL), d.TransferBufferLength, done);
      break;
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
      auto& c = urb->UrbControlVendorClassRequest;
      const bool vendor = function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                          function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
      uint8_t recipient = 0;
      if (function == URB_FUNCTION_VENDOR_INTERFACE || function == URB_FUNCTION_CLASS_INTERFACE) recipient = 1;
      if (function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_CLASS_ENDPOINT) recipient = 2;
      if (function == URB_FUNCTION_VENDOR_OTHER || function == URB_FUNCTION_CLASS_OTHER) recipient = 3;
      const bool in = (c.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
      SetupPacket setup{static_cast<uint8_t>((in ? 0x80 : 0) | ((vendor ? 2 : 1) << 5) | recipient), c.Request,
                        c.Value, c.Index, static_cast<uint16_t>(c.TransferBufferLength)};
      id = port.Control(setup, TransferBuffer(c.TransferBuffer, c.TransferBufferMDL), c.TransferBufferLength, done);
      break;
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE: {
      // The status block shares the data-stage fields of the vendor block.
      auto& c = urb->UrbControlVendorClassRequest;
      SetupPacket setup{0x80, 0, 0, 0, static_cast<uint16_t>(c.TransferBufferLength)};
      id = port.Control(setup, TransferBuffer(c.TransferBuffer, c.TransferBufferMDL), c.TransferBufferLength, done);
      break;
    }
    case URB_FUNCTION_SELECT_CONFIGURATION: {
      // SET_CONFIGURATION with the configuration's value (0: unconfigure);
      // the caller's records are filled once the device took it.
      const PUSB_CONFIGURATION_DESCRIPTOR configuration = urb->UrbSelectConfiguration.ConfigurationDescriptor;
      std::vector<InterfaceChoice> choices;
      if (configuration != nullptr && !ReadSelection(urb, &choices)) {
        done({STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, 0});
        break;
      }
      const uint16_t value = configuration != nullptr ? configuration->bConfigurationValue : 0;
      UsbPort* target = &port;
      id = port.Control(SetupPacket{0x00, 9, value, 0, 0}, nullptr, 0,
                        [call, urb, target, choices = std::move(choices)](const UsbCompletion& result) {
                          if (NT_SUCCESS(result.status)) {
                            if (urb->UrbSelectConfiguration.ConfigurationDescriptor != nullptr)
                              FillSelection(target, urb, choices);
                            else
                              ForgetSelection(target);
                          }
                          CompleteUrb(call, result);
                        });
      break;
    }
    case URB_FUNCTION_STANDARD_DEVICE_OUT: {
      auto& c = urb->UrbControlVendorClassRequest;
      SetupPacket setup{0x00, c.Request, c.Value, c.Index, 0};
      id = port.Control(setup, nullptr, 0, done);
      break;
    }
    default:
      done({STATUS_NOT_SUPPORTED, USBD_STATUS_INVALID_URB_FUNCTION, 0});
      break;
  }
  // A transfer that finished at once has no id to cancel.
  call->transfer = id != 0 ? id : kNothingToCancel;
  Release(call);
  return STATUS_PENDING;
}

NTSTATUS DispatchInternalControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  UsbPort* port = deviceObject->Sim != nullptr ? deviceObject->Sim->usbPort : nullptr;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  if (port == nullptr) return CompleteNow(irp, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, nullptr);
  switch (code) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
      auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
      if (urb == nullptr) return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0, nullptr);
      return SubmitUrb(*port, irp, urb);
    }
    case IOCTL_INTERNAL_USB_RESET_PORT:
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
      return CompleteNow(irp, port->ResetPort(code == IOCTL_INTERNAL_USB_CYCLE_PORT), 0, nullptr);
    default:
      return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST, 0, nullptr);
  }
}

void ReferenceInterface(PVOID context) { static_cast<UsbPort*>(context)->busInterfaceReferences++; }
void DereferenceInterface(PVOID context) {
  const int left = --static_cast<UsbPort*>(context)->busInterfaceReferences;
  KX_PLATFORM_ASSERT(left >= 0, "bus interface dereferenced more often than referenced");
}

NTSTATUS QueryBusInterface(UsbPort* port, PIO_STACK_LOCATION stack, NTSTATUS untouched) {
  if (port == nullptr || *stack->Parameters.QueryInterface.InterfaceType != USB_BUS_INTERFACE_USBDI_GUID ||
      !port->offersBusInterface)
    return untouched;
  if (stack->Parameters.QueryInterface.Version < 1 ||
      stack->Parameters.QueryInterface.Size < sizeof(USB_BUS_INTERFACE_USBDI_V1))
    return STATUS_NOT_SUPPORTED;
  auto* bus = reinterpret_cast<USB_BUS_INTERFACE_USBDI_V1*>(stack->Parameters.QueryInterface.Interface);
  std::memset(bus, 0, sizeof *bus);
  bus->Size = sizeof *bus;
  bus->Version = 1;
  bus->BusContext = port;
  bus->InterfaceReference = ReferenceInterface;
  bus->InterfaceDereference = DereferenceInterface;
  bus->IsDeviceHighSpeed = IsDeviceHighSpeed;
  ReferenceInterface(port);  // the caller gets the interface referenced
  return STATUS_SUCCESS;
}

// What the hub reports of a USB device: removable, surprise removal is
// fine, D0 in the working state and D3 in every other.
NTSTATUS QueryCapabilities(PDEVICE_OBJECT deviceObject, PIO_STACK_LOCATION stack) {
  PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
  if (caps == nullptr || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) return STATUS_UNSUCCESSFUL;
  caps->Removable = 1;
  caps->SurpriseRemovalOK = 1;
  caps->UniqueID = 0;
  caps->Address = static_cast<ULONG>(deviceObject->Sim != nullptr ? deviceObject->Sim->pdoName.size() : 0);
  caps->UINumber = 0xFFFFFFFF;
  caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
  caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  for (int s = PowerSystemSleeping1; s < POWER_SYSTEM_MAXIMUM; ++s) caps->DeviceState[s] = PowerDeviceD3;
  caps->SystemWake = PowerSystemUnspecified;
  caps->DeviceWake = PowerDeviceUnspecified;
  return STATUS_SUCCESS;
}

// The bus driver is the physical device's own driver: it succeeds every
// state change the plug-and-play manager asks of it and leaves the other
// requests as they came.
NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  UsbPort* port = deviceObject->Sim != nullptr ? deviceObject->Sim->usbPort : nullptr;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_INTERFACE:
      status = QueryBusInterface(port, stack, status);
      break;
    case IRP_MN_QUERY_CAPABILITIES:
      status = QueryCapabilities(deviceObject, stack);
      break;
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
      status = STATUS_SUCCESS;
      break;
    default:
      break;
  }
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The failure a fault switch of the port sets for this power request, or 0.
NTSTATUS InjectedPowerFailure(UsbPort& port, const IO_STACK_LOCATION& stack) {
  if (stack.MinorFunction != IRP_MN_SET_POWER && stack.MinorFunction != IRP_MN_QUERY_POWER) return 0;
  if (stack.Parameters.Power.Type == SystemPowerState) return port.failNextSystemPower.exchange(0);
  const bool powerUp = stack.MinorFunction == IRP_MN_SET_POWER &&
                       stack.Parameters.Power.State.DeviceState == PowerDeviceD0 && port.suspended.load();
  return powerUp ? port.failNextPowerUp.exchange(0) : 0;
}

// Power requests end here: the port follows the device power state (a port
// out of D0 is suspended; bringing it back takes the port's resume latency);
// wait-wake and power sequences are not offered.
NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp) {
  UsbPort* port = deviceObject->Sim != nullptr ? deviceObject->Sim->usbPort : nullptr;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  const bool system = stack->Parameters.Power.Type == SystemPowerState;
  if (deviceObject->Sim != nullptr &&
      (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)) {
    const ULONG state = system ? static_cast<ULONG>(stack->Parameters.Power.State.SystemState)
                               : static_cast<ULONG>(stack->Parameters.Power.State.DeviceState);
    deviceObject->Sim->RecordPowerRequest(
        {stack->MinorFunction, system, state, kxsim::System::Current().scheduler.Now()});
  }
  const NTSTATUS injected = port != nullptr ? InjectedPowerFailure(*port, *stack) : 0;
  if (injected != 0) {
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = injected;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return injected;
  }
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      if (!system) {
        const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
        const Ticks latency = port != nullptr ? port->resumeLatency.load() : 0;
        if (state == PowerDeviceD0 && port != nullptr && port->suspended && latency > 0) {
          PoStartNextPowerIrp(irp);
          IoMarkIrpPending(irp);
          port->After(latency, [deviceObject, irp](UsbPort* resumed) {
            if (resumed != nullptr) {
              resumed->suspended = false;
              POWER_STATE d0;
              d0.DeviceState = PowerDeviceD0;
              PoSetPowerState(deviceObject, DevicePowerState, d0);
            }
            // Completed as from the hub's interrupt handling.
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            irp->IoStatus.Status = resumed != nullptr ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
            IofCompleteRequest(irp, IO_NO_INCREMENT);
            KeLowerIrql(old);
          });
          return STATUS_PENDING;
        }
        if (port != nullptr) port->suspended = state != PowerDeviceD0;
        PoSetPowerState(deviceObject, DevicePowerState, stack->Parameters.Power.State);
      }
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_POWER:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_WAIT_WAKE:
      status = STATUS_NOT_SUPPORTED;
      break;
    case IRP_MN_POWER_SEQUENCE:
      status = STATUS_NOT_IMPLEMENTED;
      break;
    default:
      break;
  }
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// A physical device that is no WMI provider leaves system-control requests
// as they came.
NTSTATUS DispatchSystemControl(PDEVICE_OBJECT, PIRP irp) {
  const NTSTATUS status = irp->IoStatus.Status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

DRIVER_OBJECT* BusDriverObject() {
  static DRIVER_OBJECT driver = [] {
    DRIVER_OBJECT d{};
    d.Type = IO_TYPE_DRIVER;
    d.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
    d.MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    d.MajorFunction[IRP_MJ_POWER] = DispatchPower;
    d.MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    return d;
  }();
  return &driver;
}

}  // namespace

BOOLEAN IsDeviceHighSpeed(PVOID busContext) { return static_cast<UsbPort*>(busContext)->highSpeed ? TRUE : FALSE; }

void Attach(DeviceNode& node, UsbPort* port) {
  node.usbPort = port;
  node.pdo.DriverObject = BusDriverObject();
  node.pdo.StackSize = 1;
}

void Detach(DeviceNode& node) {
  if (node.usbPort != nullptr) ForgetSelection(node.usbPort);
  node.usbPort = nullptr;
}

}  // namespace kxsim::usb
