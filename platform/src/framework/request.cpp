// Requests, file objects and manual queues: what the I/O manager hands the
// driver, and how a request's outcome reaches the one who made it.
#include <algorithm>
#include <cstring>

#include "fx_io.h"

namespace kxsim::fx {

namespace {
// Counts the requests NewRequest made that Finish has not yet ended. Requests the driver makes
// with WdfRequestCreate are not counted.
std::atomic<long> gOutstandingRequests{0};

Request* RequestOf(WDFREQUEST request, const char* routine) { return As<Request>(request, Kind::Request, routine); }
Queue* QueueOf(WDFQUEUE queue, const char* routine) { return As<Queue>(queue, Kind::Queue, routine); }
FileObject* FileOf(WDFFILEOBJECT file, const char* routine) { return As<FileObject>(file, Kind::FileObject, routine); }

// The low two bits of a control code give its transfer method. For example, a code ending in
// binary 01 yields METHOD_IN_DIRECT.
ULONG MethodOf(ULONG code) { return code & 3; }

// Finishes a request: its outcome goes to the originator and the object goes.
void Finish(Request* r) {
  if (r->outcome) {
    // The returned bytes are capped by the caller's output length. For example, information 100
    // with outputLength 64 gives n = 64, and the moved buffer is then cut to at most 64 bytes.
    const size_t n = std::min<size_t>(r->information, r->outputLength);
    const ULONG method = MethodOf(r->ioControlCode);
    std::vector<uint8_t> output =
        std::move(method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT ? r->directBuffer : r->systemBuffer);
    output.resize(std::min(n, output.size()));
    Outcome& o = *r->outcome;
    o.status = r->status;
    o.information = r->information;
    o.output = std::move(output);
    // The fields are published by `done`; only a caller that waits (or is
    // about to) needs the scheduler's wake, so an unwatched completion
    // takes no global lock.
    o.done.store(true, std::memory_order_seq_cst);
    // done is stored before waited is read, and Wait stores waited before it re-checks done; all
    // of these are sequentially consistent. So either the waiter's predicate sees done, or this
    // code sees waited and wakes it.
    if (o.waited.load(std::memory_order_seq_cst)) {
      Scheduler& scheduler = System::Current().scheduler;
      auto lock = scheduler.Locked();
      scheduler.WakeWaitersLocked(&o);
    }
  }
  --gOutstandingRequests;
  Delete(r);
}

// The request counts itself in frameworkObjects, which Delete decrements when Finish deletes it.
Request* NewRequest(Device* device, FileObject* file) {
  // The I/O manager's own allocation never fails here: a test that wants a
  // request refused injects the failure in the driver's path instead. A
  // request belongs to no parent: it lives until it is completed.
  Request* r = new Request();
  ++System::Current().frameworkObjects;
  r->device = device;
  r->file = file;
  ++gOutstandingRequests;
  return r;
}
}  // namespace

// The acquire load pairs with the store in Finish, so once Done is true the status, information
// and output written before it are visible.
bool IoCall::Done() const { return outcome->done.load(std::memory_order_acquire); }

// The outcome's fields never change once `done` is set.
IoResult IoCall::Result() const {
  KX_PLATFORM_ASSERT(Done(), "result of a request that has not completed");
  return IoResult{outcome->status, outcome->information, outcome->output};
}

NTSTATUS IoCall::Status() const {
  KX_PLATFORM_ASSERT(Done(), "status of a request that has not completed");
  return outcome->status;
}

bool IoCall::Wait(std::optional<Ticks> timeout) const {
  Outcome* o = outcome.get();  // kept alive by this call
  if (o->done.load(std::memory_order_acquire)) return true;
  o->waited.store(true, std::memory_order_seq_cst);
  Scheduler& scheduler = System::Current().scheduler;
  std::optional<Ticks> deadline;
  if (timeout) deadline = scheduler.Now() + *timeout;
  return scheduler.Wait([o] { return o->done.load(std::memory_order_seq_cst); }, deadline, "request completion", o);
}

size_t OutstandingRequests() { return static_cast<size_t>(gOutstandingRequests.load()); }

// A handle is refused when the node has no framework device, is neither Started nor Stopped, or
// has a removal waiting. The refusal is STATUS_DELETE_PENDING when the device is leaving
// (surprise-removed, removal waiting, or not present) and STATUS_NO_SUCH_DEVICE otherwise. In both
// cases the open count taken above is given back. For example, a Started node with removalWaits
// set gets STATUS_DELETE_PENDING.
WDFFILEOBJECT OpenHandle(DeviceNode& node, NTSTATUS* status) {
  // Counted first, so a removal that starts meanwhile waits for this handle.
  PnpManager& pnp = System::Current().pnp;
  pnp.HandleOpened(node);
  auto* device = static_cast<Device*>(node.frameworkDevice);
  const DeviceNode::State state = node.state;
  if (device == nullptr || (state != DeviceNode::State::Started && state != DeviceNode::State::Stopped) ||
      node.removalWaits) {
    const bool leaving = state == DeviceNode::State::SurpriseRemoved || node.removalWaits || !node.present;
    if (status != nullptr) *status = leaving ? STATUS_DELETE_PENDING : STATUS_NO_SUCH_DEVICE;
    pnp.HandleClosed(node);
    return nullptr;
  }
  // The file object becomes a child of the device, so deleting the device deletes it and
  // CloseOpenHandles can find it.
  auto file = std::make_unique<FileObject>();
  file->device = device;
  file->parent = device;
  device->children.push_back(file.get());
  ++System::Current().frameworkObjects;
  FileObject* f = file.release();
  auto handle = HandleOf<WDFFILEOBJECT>(f);
  NTSTATUS result = STATUS_SUCCESS;
  if (device->fileConfig.EvtDeviceFileCreate != nullptr) {
    // The create request goes to EvtDeviceFileCreate synchronously and must be completed before
    // the callback returns. Its status decides whether the handle opens.
    Request* create = NewRequest(device, f);
    create->type = WdfRequestTypeCreate;
    create->outcome = std::make_shared<Outcome>();
    // The outcome is kept in a local pointer because completing the request deletes it.
    auto outcome = create->outcome;
    device->fileConfig.EvtDeviceFileCreate(HandleOf<WDFDEVICE>(device), HandleOf<WDFREQUEST>(create), handle);
    KX_PLATFORM_ASSERT(outcome->done.load(), "file create returned without completing its request");
    result = outcome->status;
  }
  if (status != nullptr) *status = result;
  if (!NT_SUCCESS(result)) {
    // A refused create deletes the file object without calling the cleanup or close callbacks, and
    // gives the open count back.
    Delete(f);
    pnp.HandleClosed(node);
    return nullptr;
  }
  return handle;
}

// Runs EvtFileCleanup, then EvtFileClose, then deletes the file object, and only then reports the
// close. The node is taken before the deletion because the file object no longer exists
// afterwards.
void CloseHandle(WDFFILEOBJECT file) {
  FileObject* f = FileOf(file, "CloseHandle");
  Device* device = f->device;
  DeviceNode& node = *device->node;
  if (device->fileConfig.EvtFileCleanup != nullptr) device->fileConfig.EvtFileCleanup(file);
  if (device->fileConfig.EvtFileClose != nullptr) device->fileConfig.EvtFileClose(file);
  Delete(f);
  System::Current().pnp.HandleClosed(node);  // a removal waiting for it happens now
}

void CloseOpenHandles(DeviceNode& node) {
  auto* device = static_cast<Device*>(node.frameworkDevice);
  if (device == nullptr) return;
  // The handles are collected first because each CloseHandle removes a child from the vector being
  // walked.
  std::vector<Object*> open;
  for (Object* o : device->children)
    if (o->kind == Kind::FileObject) open.push_back(o);
  // The last close may let a waiting removal take the device and its node.
  for (Object* o : open) CloseHandle(HandleOf<WDFFILEOBJECT>(o));
}

// Builds a request and its IoCall without dispatching it. For direct methods, the input goes to
// the system buffer, and the direct buffer starts as directData resized to outputLength; the MDL
// maps it only when outputLength is nonzero. For other methods, one buffer serves both directions.
// For example, 4 input bytes with outputLength 16 give a 16-byte buffer whose last 12 bytes are
// 0xCC.
IoCall NewIoControl(WDFFILEOBJECT file, ULONG code, const std::vector<uint8_t>& input, size_t outputLength,
                    const std::vector<uint8_t>& directData) {
  FileObject* f = FileOf(file, "NewIoControl");
  Request* r = NewRequest(f->device, f);
  r->type = WdfRequestTypeDeviceControl;
  r->ioControlCode = code;
  r->inputLength = input.size();
  r->outputLength = outputLength;
  const ULONG method = MethodOf(code);
  if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
    r->systemBuffer = input;
    r->directBuffer = directData;
    r->directBuffer.resize(outputLength);
    if (outputLength > 0) {
      r->mdl.MappedSystemVa = r->directBuffer.data();
      r->mdl.ByteCount = static_cast<ULONG>(outputLength);
    }
  } else {
    r->systemBuffer.assign(std::max(input.size(), outputLength), 0xCC);  // bytes the driver did not write show
    std::copy(input.begin(), input.end(), r->systemBuffer.begin());
  }
  // The IoCall shares the outcome, so the result outlives the request that Finish deletes.
  r->outcome = std::make_shared<Outcome>();
  return IoCall{HandleOf<WDFREQUEST>(r), r->outcome};
}

namespace {

// Every request the queue holds, oldest first; the queue is left empty.
std::vector<Request*> TakeAllLocked(Queue& q) {
  std::vector<std::pair<uint64_t, Request*>> all;
  for (auto& [file, list] : q.held) all.insert(all.end(), list.begin(), list.end());
  q.held.clear();
  std::sort(all.begin(), all.end());
  std::vector<Request*> requests;
  for (auto& [order, r] : all) {
    r->queue = nullptr;
    requests.push_back(r);
  }
  return requests;
}

}  // namespace

// With forGood set, later forwards to this queue get STATUS_WDF_BUSY until WdfIoQueueStart. The
// taken requests are completed with STATUS_CANCELLED and zero information after the lock is
// released.
void PurgeQueue(Queue& queue, bool forGood) {
  std::vector<Request*> taken;
  {
    std::lock_guard lock(queue.mutex);
    if (forGood) queue.purged = true;
    taken = TakeAllLocked(queue);
  }
  for (Request* r : taken) WdfRequestCompleteWithInformation(HandleOf<WDFREQUEST>(r), STATUS_CANCELLED, 0);
}

// Unlike a purge, deletion does not set purged.
void Queue::OnDelete() {
  // A queue that goes with its device cancels what it still holds.
  std::vector<Request*> taken;
  {
    std::lock_guard lock(mutex);
    taken = TakeAllLocked(*this);
  }
  for (Request* r : taken) {
    r->queue = nullptr;
    WdfRequestCompleteWithInformation(HandleOf<WDFREQUEST>(r), STATUS_CANCELLED, 0);
  }
}

}  // namespace kxsim::fx

using namespace kxsim::fx;

void WdfRequestGetParameters(WDFREQUEST request, WDF_REQUEST_PARAMETERS* parameters) {
  Request* r = RequestOf(request, "WdfRequestGetParameters");
  WDF_REQUEST_PARAMETERS_INIT(parameters);
  parameters->Type = r->type;
  parameters->Parameters.DeviceIoControl.IoControlCode = r->ioControlCode;
  parameters->Parameters.DeviceIoControl.InputBufferLength = r->inputLength;
  parameters->Parameters.DeviceIoControl.OutputBufferLength = r->outputLength;
}

// The assertions reject a second completion, completion while queued, and STATUS_PENDING. They
// also reject information beyond the larger of the two buffers, except for a create. For example,
// outputLength 8 with inputLength 32 allows up to 32. A driver-created request only records its
// outcome and is not finished here.
void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
  Request* r = RequestOf(request, "WdfRequestComplete");
  KX_PLATFORM_ASSERT(!r->completed, "request completed twice");
  KX_PLATFORM_ASSERT(r->queue == nullptr, "request completed while a queue holds it");
  KX_PLATFORM_ASSERT(status != STATUS_PENDING, "request completed with STATUS_PENDING");
  KX_PLATFORM_ASSERT(information <= std::max(r->outputLength, r->inputLength) || r->type == WdfRequestTypeCreate,
                     "request completed with more information than its buffers hold");
  r->completed = true;
  r->status = status;
  r->information = information;
  if (r->createdByDriver) return;  // the driver deletes its own requests
  Finish(r);
}

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
  Request* r = RequestOf(request, "WdfRequestComplete");
  // Completes with whatever information was last set on the request, for example by
  // WdfRequestSetInformation.
  WdfRequestCompleteWithInformation(request, status, r->information);
}

void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) {
  RequestOf(request, "WdfRequestSetInformation")->information = information;
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST request) { return RequestOf(request, "WdfRequestGetStatus")->status; }

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request) {
  return HandleOf<WDFFILEOBJECT>(RequestOf(request, "WdfRequestGetFileObject")->file);
}

// The IRP is built on first use and kept with the request. MdlAddress is set only when a direct
// buffer is mapped, and SystemBuffer is null when the system buffer is empty.
IRP* WdfRequestWdmGetIrp(WDFREQUEST request) {
  Request* r = RequestOf(request, "WdfRequestWdmGetIrp");
  if (!r->irp) {
    r->irp = std::make_unique<IRP>();
    r->irp->MdlAddress = r->mdl.MappedSystemVa != nullptr ? &r->mdl : nullptr;
    r->irp->AssociatedIrp.SystemBuffer = r->systemBuffer.empty() ? nullptr : r->systemBuffer.data();
  }
  return r->irp.get();
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request) {
  return HandleOf<WDFQUEUE>(RequestOf(request, "WdfRequestGetIoQueue")->queue);
}

namespace {
// The outputs are cleared first, so a failure leaves a null buffer and zero length. Zero available
// bytes is too small even when the minimum is zero. Both input and output are served from the
// system buffer.
NTSTATUS RetrieveBuffer(Request* r, size_t available, size_t minimum, PVOID* buffer, size_t* length) {
  if (buffer != nullptr) *buffer = nullptr;
  if (length != nullptr) *length = 0;
  if (available == 0 || available < minimum) return STATUS_BUFFER_TOO_SMALL;
  if (buffer != nullptr) *buffer = r->systemBuffer.data();
  if (length != nullptr) *length = available;
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimumRequiredSize, PVOID* buffer,
                                        size_t* length) {
  Request* r = RequestOf(request, "WdfRequestRetrieveOutputBuffer");
  const ULONG method = MethodOf(r->ioControlCode);
  if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
    if (buffer != nullptr) *buffer = nullptr;
    if (length != nullptr) *length = 0;
    // A direct method's output comes from the direct buffer, sized by outputLength.
    if (r->outputLength == 0 || r->outputLength < minimumRequiredSize) return STATUS_BUFFER_TOO_SMALL;
    if (buffer != nullptr) *buffer = r->directBuffer.data();
    if (length != nullptr) *length = r->outputLength;
    return STATUS_SUCCESS;
  }
  return RetrieveBuffer(r, r->outputLength, minimumRequiredSize, buffer, length);
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumRequiredSize, PVOID* buffer,
                                       size_t* length) {
  Request* r = RequestOf(request, "WdfRequestRetrieveInputBuffer");
  return RetrieveBuffer(r, r->inputLength, minimumRequiredSize, buffer, length);
}

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES requestAttributes, WDFOBJECT, WDFREQUEST* request) {
  Request* created = nullptr;
  // The request is parented to the driver object. The createdByDriver flag stops completion from
  // finishing and deleting it.
  NTSTATUS status = Create(requestAttributes, static_cast<Object*>(static_cast<void*>(WdfGetDriver())), &created);
  if (!NT_SUCCESS(status)) return status;
  created->createdByDriver = true;
  *request = HandleOf<WDFREQUEST>(created);
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destinationQueue) {
  Request* r = RequestOf(request, "WdfRequestForwardToIoQueue");
  Queue* q = QueueOf(destinationQueue, "WdfRequestForwardToIoQueue");
  KX_PLATFORM_ASSERT(!r->completed && r->queue == nullptr, "forward of a request that is completed or queued");
  KX_PLATFORM_ASSERT(q->config.DispatchType == WdfIoQueueDispatchManual,
                     "this framework forwards to manual queues only");
  std::lock_guard lock(q->mutex);
  // The request is appended to its file's list with the queue's next arrival number.
  if (q->purged) return STATUS_WDF_BUSY;
  r->queue = q;
  q->held[r->file].emplace_back(q->arrivals++, r);
  return STATUS_SUCCESS;
}

NTSTATUS WdfIoQueueRetrieveRequestByFileObject(WDFQUEUE queue, WDFFILEOBJECT fileObject, WDFREQUEST* outRequest) {
  Queue* q = QueueOf(queue, "WdfIoQueueRetrieveRequestByFileObject");
  *outRequest = nullptr;
  std::lock_guard lock(q->mutex);
  // Lists are erased as soon as they become empty, so a key that is found always has a front
  // request.
  auto it = q->held.find(static_cast<void*>(fileObject));
  if (it == q->held.end()) return STATUS_NO_MORE_ENTRIES;
  Request* r = it->second.front().second;
  it->second.pop_front();
  if (it->second.empty()) q->held.erase(it);
  r->queue = nullptr;
  *outRequest = HandleOf<WDFREQUEST>(r);
  return STATUS_SUCCESS;
}

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* outRequest) {
  Queue* q = QueueOf(queue, "WdfIoQueueRetrieveNextRequest");
  *outRequest = nullptr;
  std::lock_guard lock(q->mutex);
  auto oldest = q->held.end();
  for (auto it = q->held.begin(); it != q->held.end(); ++it)
    if (oldest == q->held.end() || it->second.front().first < oldest->second.front().first) oldest = it;
  if (oldest == q->held.end()) return STATUS_NO_MORE_ENTRIES;
  Request* r = oldest->second.front().second;
  oldest->second.pop_front();
  if (oldest->second.empty()) q->held.erase(oldest);
  r->queue = nullptr;
  *outRequest = HandleOf<WDFREQUEST>(r);
  return STATUS_SUCCESS;
}

void WdfIoQueuePurgeSynchronously(WDFQUEUE queue) { PurgeQueue(*QueueOf(queue, "WdfIoQueuePurgeSynchronously"), true); }

void WdfIoQueueStart(WDFQUEUE queue) {
  Queue* q = QueueOf(queue, "WdfIoQueueStart");
  std::lock_guard lock(q->mutex);
  // Start only clears purged; it does not change powerHeld.
  q->purged = false;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) { return HandleOf<WDFDEVICE>(QueueOf(queue, "WdfIoQueueGetDevice")->device); }

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT fileObject) {
  return HandleOf<WDFDEVICE>(FileOf(fileObject, "WdfFileObjectGetDevice")->device);
}
