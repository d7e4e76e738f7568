// The framework as the driver's dispatch for handles and control requests:
// IRP_MJ_CREATE makes the framework's file object and calls the driver's
// file-create callback; IRP_MJ_CLEANUP calls its clean-up callback and then
// cancels what the handle still has waiting in the framework's queues;
// IRP_MJ_CLOSE calls its close callback and deletes the file object;
// IRP_MJ_DEVICE_CONTROL makes a request, hands it to the driver's
// in-caller-context callback in the requester's thread, or else queues it
// on the default queue. Reads and writes are refused.
#include "fx_io.h"

namespace kxsim::fx {

namespace {

FileObject* FileOfPacket(PIRP irp) {
  PFILE_OBJECT wdm = IoGetCurrentIrpStackLocation(irp)->FileObject;
  return wdm != nullptr ? static_cast<FileObject*>(wdm->FrameworkObject) : nullptr;
}

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

Device& DeviceOfObject(PDEVICE_OBJECT deviceObject) {
  auto* device = static_cast<Device*>(deviceObject->DeviceExtension);
  KX_PLATFORM_ASSERT(device != nullptr && device->kind == Kind::Device, "request for a device the framework lost");
  return *device;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp) {
  Device& device = DeviceOfObject(deviceObject);
  PFILE_OBJECT wdm = IoGetCurrentIrpStackLocation(irp)->FileObject;
  KX_PLATFORM_ASSERT(wdm != nullptr && wdm->FrameworkObject == nullptr, "create without a fresh file object");
  auto* file = new FileObject();
  ++System::Current().frameworkObjects;
  file->device = &device;
  file->wdm = wdm;
  wdm->FrameworkObject = file;
  Request* r = NewRequest(&device, file, irp);
  r->type = WdfRequestTypeCreate;
  IoMarkIrpPending(irp);
  if (device.fileConfig.EvtDeviceFileCreate != nullptr)
    device.fileConfig.EvtDeviceFileCreate(HandleOf<WDFDEVICE>(&device), HandleOf<WDFREQUEST>(r),
                                          HandleOf<WDFFILEOBJECT>(file));
  else
    CompleteRequest(r, STATUS_SUCCESS, 0);
  return STATUS_PENDING;
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp) {
  Device& device = DeviceOfObject(deviceObject);
  FileObject* file = FileOfPacket(irp);
  KX_PLATFORM_ASSERT(file != nullptr, "clean-up of a handle the framework did not open");
  if (device.fileConfig.EvtFileCleanup != nullptr) device.fileConfig.EvtFileCleanup(HandleOf<WDFFILEOBJECT>(file));
  // What the driver left of the handle in the queues goes now: nobody would
  // complete it otherwise.
  for (Queue* q : device.queues) CancelRequestsOf(*q, file);
  return CompleteWith(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp) {
  Device& device = DeviceOfObject(deviceObject);
  FileObject* file = FileOfPacket(irp);
  KX_PLATFORM_ASSERT(file != nullptr, "close of a handle the framework did not open");
  if (device.fileConfig.EvtFileClose != nullptr) device.fileConfig.EvtFileClose(HandleOf<WDFFILEOBJECT>(file));
  file->wdm->FrameworkObject = nullptr;
  Delete(file);
  return CompleteWith(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  Device& device = DeviceOfObject(deviceObject);
  const IO_STACK_LOCATION& stack = *IoGetCurrentIrpStackLocation(irp);
  Request* r = NewRequest(&device, FileOfPacket(irp), irp);
  r->type = stack.MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL ? WdfRequestTypeDeviceControlInternal
                                                                  : WdfRequestTypeDeviceControl;
  r->ioControlCode = stack.Parameters.DeviceIoControl.IoControlCode;
  r->inputLength = stack.Parameters.DeviceIoControl.InputBufferLength;
  r->outputLength = stack.Parameters.DeviceIoControl.OutputBufferLength;
  IoMarkIrpPending(irp);
  if (device.inCallerContext != nullptr) {
    // In the requester's thread, before any queue: the driver queues the
    // request itself (WdfDeviceEnqueueRequest) or completes it.
    device.inCallerContext(HandleOf<WDFDEVICE>(&device), HandleOf<WDFREQUEST>(r));
    return STATUS_PENDING;
  }
  const NTSTATUS status =
      device.defaultQueue != nullptr ? EnqueueRequest(*device.defaultQueue, r, false) : STATUS_INVALID_DEVICE_REQUEST;
  if (!NT_SUCCESS(status)) CompleteRequest(r, status, 0);
  return STATUS_PENDING;
}

NTSTATUS DispatchUnsupported(PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST); }

}  // namespace kxsim::fx
