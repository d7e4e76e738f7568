// Requests: the framework's wrapper of a packet the I/O manager sent, its
// parameters and buffers as the transfer method gives them, and completion.
#include <algorithm>
#include <cstring>

#include "fx_io.h"

namespace kxsim::fx {

namespace {

std::atomic<long> gOutstandingRequests{0};

// Request objects come back here when completed and are used again: a
// request per control request would otherwise cost an allocation and a free
// on every read a handle pends.
// The pool owns the objects it holds: they go when the program ends.
struct RequestPool {
  std::vector<Request*> free;
  ~RequestPool() {
    for (Request* r : free) delete r;
  }
};
std::mutex gPoolMutex;
RequestPool gPool;

Request* RequestOf(WDFREQUEST request, const char* routine) { return As<Request>(request, Kind::Request, routine); }

ULONG MethodOf(ULONG code) { return code & 3; }

void Retire(Request* r) {
  KX_PLATFORM_ASSERT(r->children.empty() && r->contexts.empty(), "a request's own objects outlive it");
  r->magic = 0;  // a stale handle to it no longer passes as a request
  --System::Current().frameworkObjects;
  --gOutstandingRequests;
  std::lock_guard lock(gPoolMutex);
  gPool.free.push_back(r);
}

}  // namespace

Request* NewRequest(Device* device, FileObject* file, PIRP irp) {
  // The framework's own allocation never fails here: a test that wants a
  // request refused injects the failure in the driver's path instead. A
  // request belongs to no parent: it lives until it is completed.
  Request* r = nullptr;
  {
    std::lock_guard lock(gPoolMutex);
    if (!gPool.free.empty()) {
      r = gPool.free.back();
      gPool.free.pop_back();
    }
  }
  if (r == nullptr) r = new Request();
  *r = Request();
  ++System::Current().frameworkObjects;
  ++gOutstandingRequests;
  r->device = device;
  r->file = file;
  r->irp = irp;
  if (irp != nullptr) irp->Tail.Overlay.DriverContext[3] = r;
  return r;
}

void CompleteRequest(Request* r, NTSTATUS status, ULONG_PTR information) {
  KX_PLATFORM_ASSERT(!r->completed, "request completed twice");
  KX_PLATFORM_ASSERT(r->queue == nullptr, "request completed while a queue holds it");
  KX_PLATFORM_ASSERT(status != STATUS_PENDING, "request completed with STATUS_PENDING");
  KX_PLATFORM_ASSERT(information <= std::max(r->outputLength, r->inputLength) || r->type == WdfRequestTypeCreate,
                     "request completed with more information than its buffers hold");
  r->completed = true;
  r->status = status;
  r->information = information;
  if (r->createdByDriver) return;  // the driver deletes its own requests
  // The queue that presented it may present its next request now.
  ReleasePresented(r);
  PIRP irp = r->irp;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  if (r->type == WdfRequestTypeCreate && !NT_SUCCESS(status) && r->file != nullptr) {
    // A failed create leaves no file object behind.
    r->file->wdm->FrameworkObject = nullptr;
    Delete(r->file);
  }
  irp->Tail.Overlay.DriverContext[3] = nullptr;
  Retire(r);
  IofCompleteRequest(irp, IO_NO_INCREMENT);
}

size_t OutstandingRequests() { return static_cast<size_t>(gOutstandingRequests.load()); }

}  // namespace kxsim::fx

using namespace kxsim::fx;

void WdfRequestGetParameters(WDFREQUEST request, WDF_REQUEST_PARAMETERS* parameters) {
  Request* r = RequestOf(request, "WdfRequestGetParameters");
  WDF_REQUEST_PARAMETERS_INIT(parameters);
  parameters->Type = r->type;
  parameters->Parameters.DeviceIoControl.IoControlCode = r->ioControlCode;
  parameters->Parameters.DeviceIoControl.InputBufferLength = r->inputLength;
  parameters->Parameters.DeviceIoControl.OutputBufferLength = r->outputLength;
  if (r->irp != nullptr && MethodOf(r->ioControlCode) == METHOD_NEITHER)
    parameters->Parameters.DeviceIoControl.Type3InputBuffer =
        IoGetCurrentIrpStackLocation(r->irp)->Parameters.DeviceIoControl.Type3InputBuffer;
}

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
  CompleteRequest(RequestOf(request, "WdfRequestComplete"), status, information);
}

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
  Request* r = RequestOf(request, "WdfRequestComplete");
  CompleteRequest(r, status, r->information);
}

void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) {
  RequestOf(request, "WdfRequestSetInformation")->information = information;
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST request) { return RequestOf(request, "WdfRequestGetStatus")->status; }

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request) {
  return HandleOf<WDFFILEOBJECT>(RequestOf(request, "WdfRequestGetFileObject")->file);
}

IRP* WdfRequestWdmGetIrp(WDFREQUEST request) { return RequestOf(request, "WdfRequestWdmGetIrp")->irp; }

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request) {
  Request* r = RequestOf(request, "WdfRequestGetIoQueue");
  return HandleOf<WDFQUEUE>(r->queue != nullptr ? r->queue : r->owner);
}

namespace {

// Buffers of a device-control request as its transfer method gives them:
// buffered codes share the system buffer; the direct methods have their
// input in the system buffer and their output in the caller's own memory,
// described by the packet's memory descriptor list; METHOD_NEITHER buffers
// are the caller's raw addresses, which these routines do not hand out.
NTSTATUS RetrieveBuffer(Request* r, bool output, size_t minimum, PVOID* buffer, size_t* length) {
  if (buffer != nullptr) *buffer = nullptr;
  if (length != nullptr) *length = 0;
  if (r->irp == nullptr || (r->type != WdfRequestTypeDeviceControl && r->type != WdfRequestTypeDeviceControlInternal))
    return STATUS_INVALID_DEVICE_REQUEST;
  const ULONG method = MethodOf(r->ioControlCode);
  if (method == METHOD_NEITHER) return STATUS_INVALID_DEVICE_REQUEST;
  const size_t available = output ? r->outputLength : r->inputLength;
  if (available == 0 || available < minimum) return STATUS_BUFFER_TOO_SMALL;
  PVOID found = r->irp->AssociatedIrp.SystemBuffer;
  if (output && method != METHOD_BUFFERED) found = MmGetSystemAddressForMdlSafe(r->irp->MdlAddress, NormalPagePriority);
  if (found == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (buffer != nullptr) *buffer = found;
  if (length != nullptr) *length = available;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimumRequiredSize, PVOID* buffer,
                                        size_t* length) {
  return RetrieveBuffer(RequestOf(request, "WdfRequestRetrieveOutputBuffer"), true, minimumRequiredSize, buffer,
                        length);
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumRequiredSize, PVOID* buffer,
                                       size_t* length) {
  return RetrieveBuffer(RequestOf(request, "WdfRequestRetrieveInputBuffer"), false, minimumRequiredSize, buffer,
                        length);
}

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES requestAttributes, WDFOBJECT, WDFREQUEST* request) {
  Request* created = nullptr;
  NTSTATUS status = Create(requestAttributes, static_cast<Object*>(static_cast<void*>(WdfGetDriver())), &created);
  if (!NT_SUCCESS(status)) return status;
  created->createdByDriver = true;
  *request = HandleOf<WDFREQUEST>(created);
  return STATUS_SUCCESS;
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT fileObject) {
  return HandleOf<WDFDEVICE>(As<FileObject>(fileObject, Kind::FileObject, "WdfFileObjectGetDevice")->device);
}
