// I/O targets: sending packets to the next lower device, synchronously with
// a time-out or asynchronously with a completion routine, and stopping a
// target so that nothing it sent is still running.
#include <algorithm>

#include "fx_io.h"

namespace kxsim::fx {

// A packet the target sent. Whoever drops the last reference frees it, so a
// stop can cancel it while its completion runs.
struct IoTarget::Sent {
  // Freed with IoFreeIrp by whichever side drops the last reference.
  PIRP irp = nullptr;
  // The caller's completion work, run once by TrackedComplete.
  std::function<void(PIRP)> completed;
  IoTarget* target = nullptr;
  // Starts at one, owned by the completion. CancelSentAndWait adds one per packet it cancels, so
  // the packet is not freed while IoCancelIrp uses it.
  std::atomic<int> references{1};
  // Set by TrackedComplete after the callback has run and the packet has left the target's list.
  // CancelSentAndWait waits on it.
  bool done = false;  // guarded by the scheduler lock
};

namespace {

void DropReference(const std::shared_ptr<IoTarget::Sent>& sent) {
  // fetch_sub returns the prior count, so 1 means this call dropped the last reference. For
  // example, with the completion's and a cancel's references at 2, the second drop frees the
  // packet.
  if (sent->references.fetch_sub(1) == 1) IoFreeIrp(sent->irp);
}

NTSTATUS TrackedComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* holder = static_cast<std::shared_ptr<IoTarget::Sent>*>(context);
  // Takes the shared pointer out of the heap holder SendTracked made and frees the holder. The
  // local copy keeps the record alive until this routine ends.
  std::shared_ptr<IoTarget::Sent> sent = std::move(*holder);
  delete holder;
  // The callback runs before the packet leaves the list and before done is set. A stop that is
  // waiting returns only after the callback has finished.
  sent->completed(irp);
  IoTarget* target = sent->target;
  {
    std::lock_guard lock(target->sentMutex);
    std::erase(target->sent, sent);
  }
  Scheduler& scheduler = System::Current().scheduler;
  {
    auto lock = scheduler.Locked();
    // Set under the scheduler lock and woken by the record's address, which is the key
    // CancelSentAndWait waits with.
    sent->done = true;
    scheduler.WakeWaitersLocked(sent.get());
  }
  DropReference(sent);
  // Stops the I/O manager from completing the packet any further, because the framework frees it
  // itself through DropReference.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Completion of a synchronous send: signals the sender, who frees the packet.
NTSTATUS SignalComplete(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  // The packet stays valid so that SendUrbSynchronously can read its status and then free it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Null for a device with no node, and otherwise whatever USB port the node has.
UsbPort* PortOf(Device& device) { return device.node != nullptr ? device.node->usbPort : nullptr; }

// Created on first use as a child of the device and counted as a framework object. Later calls
// return the same target.
IoTarget* DefaultTarget(Device& device) {
  if (device.defaultTarget == nullptr) {
    auto target = std::make_unique<IoTarget>();
    target->device = &device;
    // The lower device is read once, when the target is created.
    target->lower = device.fdo.LowerDevice;
    target->parent = &device;
    device.children.push_back(target.get());
    ++System::Current().frameworkObjects;
    device.defaultTarget = target.release();
  }
  return device.defaultTarget;
}

void SendTracked(IoTarget& target, PIRP irp, std::function<void(PIRP)> completed) {
  auto sent = std::make_shared<IoTarget::Sent>();
  sent->irp = irp;
  sent->completed = std::move(completed);
  sent->target = &target;
  {
    std::lock_guard lock(target.sentMutex);
    // Listed before it is sent, so a stop that runs at the same time can find and cancel it.
    target.sent.push_back(sent);
  }
  // The three TRUEs run the completion on success, on error and on cancel. The heap holder is
  // freed by TrackedComplete.
  IoSetCompletionRoutine(irp, TrackedComplete, new std::shared_ptr<IoTarget::Sent>(sent), TRUE, TRUE, TRUE);
  // The result comes only through the completion routine, so the call's return value is not used.
  IofCallDriver(target.lower, irp);
}

void CancelSentAndWait(IoTarget& target) {
  std::vector<std::shared_ptr<IoTarget::Sent>> inFlight;
  {
    std::lock_guard lock(target.sentMutex);
    inFlight = target.sent;
    // Each packet is copied and given an extra reference under the lock. It then stays allocated
    // while being cancelled, even if its completion drops its own reference meanwhile.
    for (auto& s : inFlight) s->references++;
  }
  for (auto& s : inFlight) {
    IoCancelIrp(s->irp);
    // Drops the extra reference. If the completion has already run, this frees the packet.
    DropReference(s);
  }
  Scheduler& scheduler = System::Current().scheduler;
  // Each lambda holds a shared pointer, so done can still be read after the packet itself is
  // freed. Packets sent after the copy are not waited for.
  for (auto& s : inFlight) scheduler.Wait([s] { return s->done; }, std::nullopt, "sent request to complete", s.get());
}

NTSTATUS SendUrbSynchronously(IoTarget& target, PURB urb, std::optional<LONGLONG> timeout, bool ignoreTargetState) {
  // A stopped target refuses at once unless the caller asked to ignore its state.
  if (!target.started && !ignoreTargetState) return STATUS_INVALID_DEVICE_STATE;
  PDEVICE_OBJECT lower = target.lower;
  PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // The URB goes in the next stack location, which the lower device reads as its current one.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, SignalComplete, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IofCallDriver(lower, irp);
  // The event is waited on in every case, so the packet is never freed before its completion
  // routine has signalled.
  if (status == STATUS_PENDING) {
    LARGE_INTEGER limit;
    // Only fills the structure. It is passed only when a time-out was given; otherwise the wait
    // has no limit.
    limit.QuadPart = timeout.value_or(0);
    if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, timeout ? &limit : nullptr) == STATUS_TIMEOUT) {
      // After a time-out the packet is cancelled and waited for without limit, so it is not freed
      // while the lower driver still holds it. The result is STATUS_IO_TIMEOUT whatever the packet
      // completed with.
      IoCancelIrp(irp);
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      IoFreeIrp(irp);
      return STATUS_IO_TIMEOUT;
    }
  } else {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  }
  // The outcome is the packet's final status, not IofCallDriver's return value.
  status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

}  // namespace kxsim::fx

using namespace kxsim::fx;

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device) {
  return HandleOf<WDFIOTARGET>(DefaultTarget(*As<Device>(device, Kind::Device, "WdfDeviceGetIoTarget")));
}

// A USB device's target also restarts each of its pipes' targets and their continuous readers. A
// pipe's own target restarts only its reader.
NTSTATUS WdfIoTargetStart(WDFIOTARGET ioTarget) {
  IoTarget* target = As<IoTarget>(ioTarget, Kind::IoTarget, "WdfIoTargetStart");
  target->started = true;
  for (UsbPipe* pipe : target->pipes) {
    pipe->target->started = true;
    StartReader(*pipe);
  }
  if (target->pipe != nullptr) StartReader(*target->pipe);
  return STATUS_SUCCESS;
}

// Must run at passive level because it can block on outstanding packets. Stopping a device's
// target also stops its pipes' targets and their readers.
void WdfIoTargetStop(WDFIOTARGET ioTarget, WDF_IO_TARGET_SENT_IO_ACTION action) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "WdfIoTargetStop above passive level");
  IoTarget* target = As<IoTarget>(ioTarget, Kind::IoTarget, "WdfIoTargetStop");
  target->started = false;
  std::vector<IoTarget*> targets{target};
  for (UsbPipe* pipe : target->pipes) targets.push_back(pipe->target);
  for (IoTarget* t : targets) {
    t->started = false;
    if (t->pipe != nullptr) StopReader(*t->pipe);
    // Only WdfIoTargetCancelSentIo cancels and waits. Any other action leaves sent packets
    // running.
    if (action == WdfIoTargetCancelSentIo) CancelSentAndWait(*t);
  }
}

NTSTATUS WdfIoTargetSendInternalIoctlOthersSynchronously(WDFIOTARGET ioTarget, WDFREQUEST, ULONG ioctlCode,
                                                         WDF_MEMORY_DESCRIPTOR* otherArg1, WDF_MEMORY_DESCRIPTOR*,
                                                         WDF_MEMORY_DESCRIPTOR*,
                                                         WDF_REQUEST_SEND_OPTIONS* requestOptions,
                                                         ULONG_PTR* bytesReturned) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "synchronous send above passive level");
  IoTarget* target = As<IoTarget>(ioTarget, Kind::IoTarget, "WdfIoTargetSendInternalIoctlOthersSynchronously");
  // Stays zero, because the send below reports no byte count.
  if (bytesReturned != nullptr) *bytesReturned = 0;
  KX_PLATFORM_ASSERT(ioctlCode == IOCTL_INTERNAL_USB_SUBMIT_URB, "this framework sends request blocks only");
  KX_PLATFORM_ASSERT(otherArg1 != nullptr && otherArg1->Type == WdfMemoryDescriptorTypeBuffer,
                     "the request block is passed as a buffer descriptor");
  std::optional<LONGLONG> timeout;
  // The time-out applies only when its flag is set. Without it the send waits as long as the
  // packet takes.
  if (requestOptions != nullptr && (requestOptions->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) != 0)
    timeout = requestOptions->Timeout;
  const bool ignoreState =
      requestOptions != nullptr && (requestOptions->Flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0;
  // The buffer descriptor's memory is passed to the lower device as the URB itself.
  return SendUrbSynchronously(*target, static_cast<PURB>(otherArg1->u.BufferType.Buffer), timeout, ignoreState);
}

// The routine is stored and later called from the completion that WdfRequestSend installs.
void WdfRequestSetCompletionRoutine(WDFREQUEST request, PFN_WDF_REQUEST_COMPLETION_ROUTINE completionRoutine,
                                    WDFCONTEXT completionContext) {
  Request* r = As<Request>(request, Kind::Request, "WdfRequestSetCompletionRoutine");
  r->completionRoutine = completionRoutine;
  r->completionContext = completionContext;
}

// Meaningful only after the request has completed through WdfRequestSend, which fills the
// parameters being copied.
void WdfRequestGetCompletionParams(WDFREQUEST request, PWDF_REQUEST_COMPLETION_PARAMS params) {
  Request* r = As<Request>(request, Kind::Request, "WdfRequestGetCompletionParams");
  *params = r->completionParams;
}

// FALSE means the request was never sent and its status says why. TRUE means the outcome arrives
// later through the completion routine.
BOOLEAN WdfRequestSend(WDFREQUEST request, WDFIOTARGET ioTarget, WDF_REQUEST_SEND_OPTIONS*) {
  Request* r = As<Request>(request, Kind::Request, "WdfRequestSend");
  IoTarget* target = As<IoTarget>(ioTarget, Kind::IoTarget, "WdfRequestSend");
  KX_PLATFORM_ASSERT(r->formattedFor == target && r->urbMemory != nullptr,
                     "request sent to a target it was not formatted for");
  // A stopped target refuses without allocating a packet.
  if (!target->started) {
    r->status = STATUS_INVALID_DEVICE_STATE;
    return FALSE;
  }
  PIRP irp = IoAllocateIrp(target->lower->StackSize, FALSE);
  if (irp == nullptr) {
    r->status = STATUS_INSUFFICIENT_RESOURCES;
    return FALSE;
  }
  auto* urb = static_cast<PURB>(r->urbMemory->buffer);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  // The lambda captures the request, target and URB by raw pointer, so all three must outlive the
  // packet.
  SendTracked(*target, irp, [r, target, urb](PIRP done) {
    r->usbParams = WDF_USB_REQUEST_COMPLETION_PARAMS{};
    // The USB status is read from the URB header, which the lower device filled in.
    r->usbParams.UsbdStatus = urb->UrbHeader.Status;
    r->usbParams.Type = WdfUsbRequestTypeDeviceUrb;
    r->usbParams.Parameters.DeviceUrb.Buffer = HandleOf<WDFMEMORY>(r->urbMemory);
    r->completionParams = WDF_REQUEST_COMPLETION_PARAMS{};
    r->completionParams.Size = sizeof r->completionParams;
    r->completionParams.Type = WdfRequestTypeUsb;
    r->completionParams.IoStatus = done->IoStatus;
    r->completionParams.Parameters.Usb.Completion = &r->usbParams;
    r->status = done->IoStatus.Status;
    // Clearing it means the request must be formatted again before another send; a repeat without
    // that asserts.
    r->formattedFor = nullptr;
    // Without a completion routine, the outcome is only recorded in the request.
    if (r->completionRoutine != nullptr)
      r->completionRoutine(HandleOf<WDFREQUEST>(r), HandleOf<WDFIOTARGET>(target), &r->completionParams,
                           r->completionContext);
  });
  return TRUE;
}
