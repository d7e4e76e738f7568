// Queues: how requests reach the driver's callbacks, and how manual queues
// hold them until the driver takes them.
//
// A presenting queue (parallel or sequential) presents a request in the
// thread that queued it when that thread runs at passive level: a parallel
// queue at once, whatever else it presented; a sequential queue only when
// the driver owns none of its requests any more. A request that cannot be
// presented waits in the queue and is presented later by the queue's
// dispatcher thread: when a sequential queue's request is completed or passed
// on, when a power-managed queue resumes, or when the request was queued
// above passive level. A manual queue presents nothing: the driver retrieves
// its requests, by file object or oldest first.
//
// Every request a queue holds can be cancelled: by its requester (the
// packet's cancel routine takes it out and completes it with
// STATUS_CANCELLED), when its handle is cleaned up, and when the queue is
// purged. A purged queue refuses new requests: the framework completes them
// with STATUS_INVALID_DEVICE_STATE, and a driver's forward fails with
// STATUS_WDF_BUSY.
#include <algorithm>

#include "fx_io.h"

namespace kxsim::fx {

namespace {

Scheduler& Sched() { return System::Current().scheduler; }

Queue* QueueOf(WDFQUEUE queue, const char* routine) { return As<Queue>(queue, Kind::Queue, routine); }

bool IsManual(const Queue& q) { return q.config.DispatchType == WdfIoQueueDispatchManual; }

// Removes a request that the queue holds (the caller holds the queue's lock).
void RemoveLocked(Queue& q, Request* r) {
  if (IsManual(q)) {
    auto it = q.held.find(r->file);
    KX_PLATFORM_ASSERT(it != q.held.end(), "request missing from the manual queue that holds it");
    // Usually the oldest: found at once, so long queues stay cheap.
    auto& list = it->second;
    auto entry = std::find_if(list.begin(), list.end(), [r](const auto& e) { return e.second == r; });
    KX_PLATFORM_ASSERT(entry != list.end(), "request missing from the manual queue that holds it");
    list.erase(entry);
    if (list.empty()) q.held.erase(it);
  } else {
    auto entry = std::find(q.waiting.begin(), q.waiting.end(), r);
    if (entry != q.waiting.end()) q.waiting.erase(entry);
  }
  r->queue = nullptr;
}

// Takes the request from the queue's cancellation: false when its requester
// is cancelling it right now (its cancel routine will take it out).
bool Disarm(Request* r) { return IoSetCancelRoutine(r->irp, nullptr) != nullptr; }

void CancelQueuedRequest(PDEVICE_OBJECT, PIRP irp) {
  auto* r = static_cast<Request*>(irp->Tail.Overlay.DriverContext[3]);
  // The request stays in its queue until this routine takes it out: every
  // other taker leaves a request alone whose cancel routine is gone.
  Queue* q = r->queue;
  {
    std::lock_guard lock(q->mutex);
    RemoveLocked(*q, r);
  }
  CompleteRequest(r, STATUS_CANCELLED, 0);
}

// Takes every request the queue holds that `pick` chooses and that is not
// being cancelled; the caller holds the queue's lock.
template <typename Pick>
std::vector<Request*> TakeLocked(Queue& q, Pick pick) {
  std::vector<std::pair<uint64_t, Request*>> chosen;
  for (auto& [file, list] : q.held)
    for (auto& entry : list)
      if (pick(entry.second)) chosen.push_back(entry);
  std::sort(chosen.begin(), chosen.end());
  uint64_t order = 0;
  for (Request* r : q.waiting)
    if (pick(r)) chosen.emplace_back(order++, r);
  std::vector<Request*> taken;
  for (auto& [order, r] : chosen) {
    if (!Disarm(r)) continue;
    RemoveLocked(q, r);
    taken.push_back(r);
  }
  return taken;
}

void CancelAll(const std::vector<Request*>& requests) {
  for (Request* r : requests) CompleteRequest(r, STATUS_CANCELLED, 0);
}

// The next request a presenting queue may present now, marked as presented;
// null when it may present none. The caller holds the queue's lock.
Request* TakeNextToPresentLocked(Queue& q) {
  if (q.powerHeld || q.purged) return nullptr;
  if (q.config.DispatchType == WdfIoQueueDispatchSequential && q.presented > 0) return nullptr;
  for (Request* r : q.waiting) {
    if (!Disarm(r)) continue;
    RemoveLocked(q, r);
    ++q.presented;
    r->owner = &q;
    return r;
  }
  return nullptr;
}

bool CanPresentLocked(const Queue& q) {
  if (q.powerHeld || q.purged || q.waiting.empty()) return false;
  return q.config.DispatchType != WdfIoQueueDispatchSequential || q.presented == 0;
}

void Present(Queue& q, Request* r) {
  // A queue without a callback for the request's kind refuses it.
  if (q.config.EvtIoDeviceControl == nullptr) {
    CompleteRequest(r, STATUS_INVALID_DEVICE_REQUEST, 0);
    return;
  }
  q.config.EvtIoDeviceControl(HandleOf<WDFQUEUE>(&q), HandleOf<WDFREQUEST>(r), r->outputLength, r->inputLength,
                              r->ioControlCode);
}

void DispatcherBody(Queue& q) {
  for (;;) {
    Request* r = nullptr;
    {
      std::lock_guard lock(q.mutex);
      r = TakeNextToPresentLocked(q);
      if (r == nullptr) {
        q.dispatcherActive = false;
        break;
      }
    }
    Present(q, r);
  }
  // Nothing of the queue is touched after this: it may go now.
  auto lock = Sched().Locked();
  Sched().WakeWaitersLocked(&q);
}

// Starts the queue's dispatcher on a system worker thread unless it runs
// already. Never waits: it may be called above passive level.
void ScheduleDispatchLocked(Queue& q) {
  if (q.dispatcherActive || !CanPresentLocked(q)) return;
  q.dispatcherActive = true;
  System::Current().workQueue.Queue("queue dispatcher", [&q] { DispatcherBody(q); });
}

// Presents what the queue can present now: in the calling thread when it may
// run the driver's callbacks, else on the dispatcher.
void Dispatch(Queue& q) {
  Request* r = nullptr;
  {
    std::lock_guard lock(q.mutex);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      ScheduleDispatchLocked(q);
      return;
    }
    r = TakeNextToPresentLocked(q);
  }
  if (r != nullptr) Present(q, r);
}

// Queues the request and arms its cancellation; false when its requester
// cancelled it before it got in (it is out of the queue again then).
bool InsertLocked(Queue& q, Request* r) {
  KX_PLATFORM_ASSERT(r->irp != nullptr, "only requests of packets are queued");
  r->queue = &q;
  if (IsManual(q))
    q.held[r->file].emplace_back(q.arrivals++, r);
  else
    q.waiting.push_back(r);
  IoSetCancelRoutine(r->irp, CancelQueuedRequest);
  if (__atomic_load_n(&r->irp->Cancel, __ATOMIC_SEQ_CST) && Disarm(r)) {
    RemoveLocked(q, r);
    return false;
  }
  return true;
}

}  // namespace

NTSTATUS EnqueueRequest(Queue& q, Request* r, bool forwarded) {
  KX_PLATFORM_ASSERT(!r->completed && r->queue == nullptr, "a request queued that is completed or queued already");
  // The queue that presented it (when it is forwarded) no longer owns it.
  ReleasePresented(r);
  bool cancelled = false;
  {
    std::lock_guard lock(q.mutex);
    if (q.purged) return forwarded ? STATUS_WDF_BUSY : STATUS_INVALID_DEVICE_STATE;
    cancelled = !InsertLocked(q, r);
  }
  if (cancelled) {
    CompleteRequest(r, STATUS_CANCELLED, 0);  // its requester cancelled it on its way in
    return STATUS_SUCCESS;
  }
  if (!IsManual(q)) Dispatch(q);
  return STATUS_SUCCESS;
}

void ReleasePresented(Request* r) {
  Queue* q = r->owner;
  if (q == nullptr) return;
  r->owner = nullptr;
  std::lock_guard lock(q->mutex);
  --q->presented;
  ScheduleDispatchLocked(*q);
}

void PurgeQueue(Queue& q, bool forGood) {
  std::vector<Request*> taken;
  {
    std::lock_guard lock(q.mutex);
    if (forGood) q.purged = true;
    taken = TakeLocked(q, [](Request*) { return true; });
  }
  CancelAll(taken);
}

void HoldQueue(Queue& q, bool held) {
  if (!IsPowerManaged(q)) return;
  std::lock_guard lock(q.mutex);
  q.powerHeld = held;
  if (!held) ScheduleDispatchLocked(q);
}

void CancelRequestsOf(Queue& q, FileObject* file) {
  std::vector<Request*> taken;
  {
    std::lock_guard lock(q.mutex);
    taken = TakeLocked(q, [file](Request* r) { return r->file == file; });
  }
  CancelAll(taken);
}

void Queue::OnDelete() {
  // A queue that goes with its device cancels what it still holds; its
  // dispatcher has nothing left to present then and ends.
  PurgeQueue(*this, true);
  Sched().Wait([this] { return !dispatcherActive.load(); }, std::nullopt, "queue dispatcher to end", this);
}

}  // namespace kxsim::fx

using namespace kxsim::fx;

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, WDF_IO_QUEUE_CONFIG* config, PWDF_OBJECT_ATTRIBUTES queueAttributes,
                          WDFQUEUE* queue) {
  Device* d = As<Device>(device, Kind::Device, "WdfIoQueueCreate");
  KX_PLATFORM_ASSERT(config->Size == sizeof *config, "queue configuration not initialised");
  KX_PLATFORM_ASSERT(config->DispatchType != WdfIoQueueDispatchInvalid, "queue without a dispatch type");
  if (config->DefaultQueue && d->defaultQueue != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  Queue* created = nullptr;
  const NTSTATUS status = Create(queueAttributes, d, &created);
  if (!NT_SUCCESS(status)) return status;
  created->device = d;
  created->config = *config;
  created->powerHeld = IsPowerManaged(*created) && !d->inD0;  // presents nothing out of D0
  d->queues.push_back(created);
  if (config->DefaultQueue) d->defaultQueue = created;
  if (queue != nullptr) *queue = reinterpret_cast<WDFQUEUE>(static_cast<Object*>(created));
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceEnqueueRequest(WDFDEVICE device, WDFREQUEST request) {
  Device* d = As<Device>(device, Kind::Device, "WdfDeviceEnqueueRequest");
  Request* r = As<Request>(request, Kind::Request, "WdfDeviceEnqueueRequest");
  if (d->defaultQueue == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  return EnqueueRequest(*d->defaultQueue, r, false);
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destinationQueue) {
  Request* r = As<Request>(request, Kind::Request, "WdfRequestForwardToIoQueue");
  Queue* q = QueueOf(destinationQueue, "WdfRequestForwardToIoQueue");
  KX_PLATFORM_ASSERT(r->owner != nullptr, "a request forwarded that no queue presented to the driver");
  KX_PLATFORM_ASSERT(q->device == r->owner->device, "a request forwarded to a queue of another device");
  return EnqueueRequest(*q, r, true);
}

NTSTATUS WdfIoQueueRetrieveRequestByFileObject(WDFQUEUE queue, WDFFILEOBJECT fileObject, WDFREQUEST* outRequest) {
  Queue* q = QueueOf(queue, "WdfIoQueueRetrieveRequestByFileObject");
  KX_PLATFORM_ASSERT(IsManual(*q), "requests are retrieved from manual queues only");
  *outRequest = nullptr;
  std::lock_guard lock(q->mutex);
  auto it = q->held.find(static_cast<void*>(fileObject));
  if (it == q->held.end()) return STATUS_NO_MORE_ENTRIES;
  for (auto& [order, r] : it->second) {
    if (!Disarm(r)) continue;  // its requester is cancelling it
    Request* taken = r;
    RemoveLocked(*q, taken);
    *outRequest = HandleOf<WDFREQUEST>(taken);
    return STATUS_SUCCESS;
  }
  return STATUS_NO_MORE_ENTRIES;
}

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* outRequest) {
  Queue* q = QueueOf(queue, "WdfIoQueueRetrieveNextRequest");
  KX_PLATFORM_ASSERT(IsManual(*q), "requests are retrieved from manual queues only");
  *outRequest = nullptr;
  std::lock_guard lock(q->mutex);
  std::vector<std::pair<uint64_t, Request*>> all;
  for (auto& [file, list] : q->held) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  for (auto& [order, r] : all) {
    if (!Disarm(r)) continue;  // its requester is cancelling it
    Request* taken = r;
    RemoveLocked(*q, taken);
    *outRequest = HandleOf<WDFREQUEST>(taken);
    return STATUS_SUCCESS;
  }
  return STATUS_NO_MORE_ENTRIES;
}

void WdfIoQueuePurgeSynchronously(WDFQUEUE queue) { PurgeQueue(*QueueOf(queue, "WdfIoQueuePurgeSynchronously"), true); }

void WdfIoQueueStart(WDFQUEUE queue) {
  Queue* q = QueueOf(queue, "WdfIoQueueStart");
  std::lock_guard lock(q->mutex);
  q->purged = false;
  ScheduleDispatchLocked(*q);
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) { return HandleOf<WDFDEVICE>(QueueOf(queue, "WdfIoQueueGetDevice")->device); }
