// The bus driver's direct-call interface, synchronous internal requests to
// the lower device, and port reset and cycle.
#include "core/trace.h"
#include "usb_requests.h"

// Asks the lower device stack for the version 1 USBDI bus interface, fills context->BusInterface,
// and waits for the answer without a timeout. BusInterfaceReferenced is set only when the query
// succeeds and the interface carries a reference routine.
NTSTATUS ObtainAndReferenceHCDirectCallInterface(WDFDEVICE device) {
  PFDO_DATA context = FdoGetData(device);
  PDEVICE_OBJECT lower = context->LowerDeviceObject;
  // No extra stack location is allocated, because the IRP goes straight to the lower device and is
  // freed here after it completes.
  PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;  // as every plug-and-play request starts
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
  next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
  next->Parameters.QueryInterface.Version = 1;
  next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&context->BusInterface);
  next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SyncCompleteSubmitUrb, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IofCallDriver(lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  // The bus driver has taken the reference for us.
  if (NT_SUCCESS(status) && context->BusInterface.InterfaceReference != nullptr)
    InterlockedExchange(&context->BusInterfaceReferenced, 1);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "bus interface query: 0x%x", status);
  IoFreeIrp(irp);
  return status;
}

// Sends one internal device control, with argument1 as Argument1, to the lower device and waits
// for it without a timeout. The I/O manager built this IRP and frees it on completion, so it is
// not freed here. The event and status block stay on the stack until the wait returns.
NTSTATUS SendInternalRequestSynchronously(PFDO_DATA context, ULONG code, PVOID argument1) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, context->LowerDeviceObject, nullptr, 0, nullptr, 0, TRUE, &event,
                                           &ioStatus);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
  NTSTATUS status = IofCallDriver(context->LowerDeviceObject, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = ioStatus.Status;
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "internal request 0x%x: 0x%x", code, status);
  return status;
}

// Port cycle and port reset take no argument, so Argument1 is null for both.
NTSTATUS CyclePort(WDFDEVICE device) {
  return SendInternalRequestSynchronously(FdoGetData(device), IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr);
}

NTSTATUS ResetPort(WDFDEVICE device) {
  return SendInternalRequestSynchronously(FdoGetData(device), IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
}
