/*
 * Serves as the bus driver beneath a simulated USB device node: Attach points the node's PDO at a
 * driver object whose routines handle internal device control, plug-and-play and power requests.
 * Internal requests carrying URBs become UsbPort operations (reads, bulk writes, control
 * transfers, pipe resets and aborts), and CompleteUrb writes each transfer's result back into the
 * URB and the IRP. A pending request shares a reference-counted UrbCall among the submitter, the
 * completion and the cancel routine, and the transfer id is published atomically so that a cancel
 * can reach the port transfer. Plug-and-play state changes succeed, and device power changes set
 * the port's suspended flag.
 */
#include <atomic>
#include <cstring>
#include <thread>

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
  // One reference each for the submitter, the completion and the cancel routine.
  std::atomic<int> references{3};
};
// Marks a call with no port transfer to cancel, because it finished before an id existed or never
// started.
constexpr uint64_t kNothingToCancel = UINT64_MAX;

// Whichever holder drops the last reference deletes the call.
void Release(UrbCall* call) {
  if (call->references.fetch_sub(1) == 1) delete call;
}

// Spins while the submitter is still starting the transfer, asks the port to cancel the published
// id and drops the cancel routine's reference; it does not complete the IRP itself.
void CancelUrb(PDEVICE_OBJECT, PIRP irp) {
  auto* call = static_cast<UrbCall*>(irp->Tail.Overlay.DriverContext[0]);
  // The transfer id is 0 only while the submitter is starting it.
  uint64_t id;
  while ((id = call->transfer.load()) == 0) std::this_thread::yield();
  if (id != kNothingToCancel) call->port->Cancel(id);
  Release(call);
}

// The byte count goes into the length field of the URB layout that matches the function; the
// default case covers vendor, class, status and standard requests.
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
    default:
      urb->UrbControlVendorClassRequest.TransferBufferLength = static_cast<ULONG>(result.bytes);
      break;
  }
  // The IRP pointer is read before the releases below, since they may free the call.
  PIRP irp = call->irp;
  irp->IoStatus.Status = result.status;
  irp->IoStatus.Information = 0;
  // When the cancel routine can no longer run, its reference is ours to drop.
  if (IoSetCancelRoutine(irp, nullptr) != nullptr) Release(call);
  Release(call);
  // Completion comes after the releases, and nothing reads the call afterwards.
  IofCompleteRequest(irp, IO_NO_INCREMENT);
}

// An explicit buffer wins over the MDL; with neither, the result is null.
uint8_t* TransferBuffer(PVOID buffer, PMDL mdl) {
  if (buffer != nullptr) return static_cast<uint8_t*>(buffer);
  return mdl != nullptr ? static_cast<uint8_t*>(mdl->MappedSystemVa) : nullptr;
}

// The magic check rejects null handles and handles not made as a PipeHandleRecord.
const PipeHandleRecord* PipeOf(USBD_PIPE_HANDLE handle) {
  auto* pipe = static_cast<const PipeHandleRecord*>(handle);
  return pipe != nullptr && pipe->magic == PipeHandleRecord::kMagic ? pipe : nullptr;
}

// Completes at once and returns the same status, for requests that never pend.
NTSTATUS CompleteNow(PIRP irp, NTSTATUS status, USBD_STATUS usbdStatus, PURB urb) {
  if (urb != nullptr) urb->UrbHeader.Status = usbdStatus;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS SubmitUrb(UsbPort& port, PIRP irp, PURB urb) {
  const USHORT function = urb->UrbHeader.Function;
  if (function == URB_FUNCTION_RESET_PIPE || function == URB_FUNCTION_SYNC_RESET_PIPE ||
      function == URB_FUNCTION_SYNC_CLEAR_STALL || function == URB_FUNCTION_ABORT_PIPE) {
    const PipeHandleRecord* pipe = PipeOf(urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) return CompleteNow(irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, urb);
    const uint8_t endpoint = pipe->endpointAddress;
    NTSTATUS status = STATUS_SUCCESS;
    // An abort cancels the pending reads on the endpoint. The reset forms pass true except for
    // URB_FUNCTION_SYNC_RESET_PIPE, and a failed reset reports USBD_STATUS_DEVICE_GONE.
    if (function == URB_FUNCTION_ABORT_PIPE)
      port.CancelReads(endpoint);
    else
      status = port.ResetPipe(endpoint, function != URB_FUNCTION_SYNC_RESET_PIPE);
    return CompleteNow(irp, status, NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_DEVICE_GONE, urb);
  }

  // Three references start here: the submitter's, dropped at the end of this function; the
  // completion's, dropped in CompleteUrb; and the cancel routine's, dropped by CancelUrb or by
  // CompleteUrb when the routine is withdrawn.
  auto* call = new UrbCall{irp, urb, &port};
  irp->Tail.Overlay.DriverContext[0] = call;
  // Every path below returns STATUS_PENDING, so the IRP is marked pending before the cancel
  // routine is installed.
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelUrb);
  // A non-null result means this code withdrew the routine before it could run. The count then
  // falls from 3 to 2 here, from 2 to 1 in CompleteUrb (whose own withdrawal finds nothing) and
  // from 1 to 0 at the end, which deletes the call.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    // Cancelled before it started: the cancel routine will not run.
    Release(call);
    call->transfer = kNothingToCancel;
    CompleteUrb(call, {STATUS_CANCELLED, USBD_STATUS_CANCELED, 0});
    Release(call);
    return STATUS_PENDING;
  }
  // The port may call done before it returns; the submitter's reference keeps the call alive until
  // transfer is written below.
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
      // Bit 0x80 of the endpoint address marks an IN endpoint, which is read with PostRead; OUT
      // endpoints go to BulkOut.
      if ((pipe->endpointAddress & 0x80) != 0)
        id = port.PostRead(pipe->endpointAddress, buffer, t.TransferBufferLength, done);
      else
        id = port.BulkOut(pipe->endpointAddress, buffer, t.TransferBufferLength, done);
      break;
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
      auto& d = urb->UrbControlDescriptorRequest;
      // Request type 0x80 is a standard device-to-host request and 6 is GET_DESCRIPTOR. The value
      // holds the type in its high byte and the index in its low byte, so type 2 with index 0
      // gives 0x0200. The length is cut to 16 bits.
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
      // The request type combines direction bit 0x80, the type in bits 5 and 6 (vendor 2, class 1)
      // and the recipient (0 device, 1 interface, 2 endpoint, 3 other); a vendor interface IN
      // request gives 0xC1.
      SetupPacket setup{static_cast<uint8_t>((in ? 0x80 : 0) | ((vendor ? 2 : 1) << 5) | recipient), c.Request,
                        c.Value, c.Index, static_cast<uint16_t>(c.TransferBufferLength)};
      id = port.Control(setup, TransferBuffer(c.TransferBuffer, c.TransferBufferMDL), c.TransferBufferLength, done);
      break;
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE: {
      // The status block shares the data-stage fields of the vendor block.
      auto& c = urb->UrbControlVendorClassRequest;
      // A standard device-to-host request 0 (GET_STATUS) with value and index zero.
      SetupPacket setup{0x80, 0, 0, 0, static_cast<uint16_t>(c.TransferBufferLength)};
      id = port.Control(setup, TransferBuffer(c.TransferBuffer, c.TransferBufferMDL), c.TransferBufferLength, done);
      break;
    }
    case URB_FUNCTION_STANDARD_DEVICE_OUT: {
      auto& c = urb->UrbControlVendorClassRequest;
      // A host-to-device standard request with no data stage.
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
  // The submitter's reference goes last, so the call outlives a completion that ran inside the
  // port call.
  Release(call);
  return STATUS_PENDING;
}

// A node detached from its port fails every internal request with STATUS_NO_SUCH_DEVICE.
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
      // ResetPort gets true only for the cycle request, and its status completes the IRP.
      return CompleteNow(irp, port->ResetPort(code == IOCTL_INTERNAL_USB_CYCLE_PORT), 0, nullptr);
    default:
      return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST, 0, nullptr);
  }
}

// Counts the references the bus interface hands out; the assert fires when more are dropped than
// taken.
void ReferenceInterface(PVOID context) { static_cast<UsbPort*>(context)->busInterfaceReferences++; }
void DereferenceInterface(PVOID context) {
  const int left = --static_cast<UsbPort*>(context)->busInterfaceReferences;
  KX_PLATFORM_ASSERT(left >= 0, "bus interface dereferenced more often than referenced");
}

// When there is no port, the request names another interface or the port offers no bus interface,
// the IRP's incoming status is returned unchanged. A version below 1 or a buffer smaller than
// version 1 gets STATUS_NOT_SUPPORTED.
NTSTATUS QueryBusInterface(UsbPort* port, PIO_STACK_LOCATION stack, NTSTATUS untouched) {
  if (port == nullptr || *stack->Parameters.QueryInterface.InterfaceType != USB_BUS_INTERFACE_USBDI_GUID ||
      !port->offersBusInterface)
    return untouched;
  if (stack->Parameters.QueryInterface.Version < 1 ||
      stack->Parameters.QueryInterface.Size < sizeof(USB_BUS_INTERFACE_USBDI_V1))
    return STATUS_NOT_SUPPORTED;
  auto* bus = reinterpret_cast<USB_BUS_INTERFACE_USBDI_V1*>(stack->Parameters.QueryInterface.Interface);
  // The whole version 1 structure is zeroed before the used fields are set.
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

// The bus driver is the physical device's own driver: it succeeds every
// state change the plug-and-play manager asks of it and leaves the other
// requests as they came.
NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  UsbPort* port = deviceObject->Sim != nullptr ? deviceObject->Sim->usbPort : nullptr;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Starting from the incoming status leaves requests this driver does not handle as they came.
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_INTERFACE:
      status = QueryBusInterface(port, stack, status);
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

// Power requests end here: the port follows the device power state (a port
// out of D0 is suspended); wait-wake is not offered.
NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp) {
  UsbPort* port = deviceObject->Sim != nullptr ? deviceObject->Sim->usbPort : nullptr;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      // Only device power changes touch the port: any state other than D0 marks it suspended.
      // System power requests simply succeed.
      if (stack->Parameters.Power.Type == DevicePowerState) {
        if (port != nullptr) port->suspended = stack->Parameters.Power.State.DeviceState != PowerDeviceD0;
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
    default:
      break;
  }
  // PoStartNextPowerIrp runs for every power request, before completion.
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

DRIVER_OBJECT* BusDriverObject() {
  // The function-local static is built once, on the first call; major functions not set here stay
  // null.
  static DRIVER_OBJECT driver = [] {
    DRIVER_OBJECT d{};
    d.Type = IO_TYPE_DRIVER;
    d.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
    d.MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    d.MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return d;
  }();
  return &driver;
}

}  // namespace

// Reads the port that the bus interface passes as its context.
BOOLEAN IsDeviceHighSpeed(PVOID busContext) { return static_cast<UsbPort*>(busContext)->highSpeed ? TRUE : FALSE; }

// The PDO's requests now reach the dispatch routines of BusDriverObject, which find the port
// through the node.
void Attach(DeviceNode& node, UsbPort* port) {
  node.usbPort = port;
  node.pdo.DriverObject = BusDriverObject();
  node.pdo.StackSize = 1;
}

// The driver object stays in place, so later internal requests fail with STATUS_NO_SUCH_DEVICE
// while plug-and-play requests still succeed.
void Detach(DeviceNode& node) { node.usbPort = nullptr; }

}  // namespace kxsim::usb
