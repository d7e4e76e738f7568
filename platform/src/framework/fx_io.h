// The framework's request, I/O target and USB objects.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "fx_object.h"
#include "kxsim/framework_host.h"
#include "kxsim/usb_bus.h"
#include "platform/usb.h"

namespace kxsim::fx {

struct Request : Object {
  Request() : Object(Kind::Request) {}
  Device* device = nullptr;
  FileObject* file = nullptr;
  Queue* queue = nullptr;  // the queue holding it (not yet presented, or in a manual queue)
  Queue* owner = nullptr;  // the queue that presented it, until it is completed or passed on
  WDF_REQUEST_TYPE type = WdfRequestTypeDeviceControl;
  ULONG ioControlCode = 0;
  size_t inputLength = 0;
  size_t outputLength = 0;
  PIRP irp = nullptr;  // the packet the request came in (null for the driver's own)
  bool completed = false;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  bool createdByDriver = false;
  // Sending.
  PFN_WDF_REQUEST_COMPLETION_ROUTINE completionRoutine = nullptr;
  WDFCONTEXT completionContext = nullptr;
  WDF_REQUEST_COMPLETION_PARAMS completionParams{};
  WDF_USB_REQUEST_COMPLETION_PARAMS usbParams{};
  Memory* urbMemory = nullptr;
  IoTarget* formattedFor = nullptr;
};

// A request for a packet the I/O manager sent: from the framework's pool of
// request objects. It goes back there when it is completed.
Request* NewRequest(Device* device, FileObject* file, PIRP irp);
// Completes a request: its packet goes back to the I/O manager.
void CompleteRequest(Request* request, NTSTATUS status, ULONG_PTR information);
// The queue hands a request to the queue `destination` (manual or
// presenting); `forwarded` tells a driver's forward from the framework's own
// queuing (they fail differently on a purged queue).
NTSTATUS EnqueueRequest(Queue& destination, Request* request, bool forwarded);
// The presenting queue that presented `request` no longer owns it (it was
// completed or passed on): a sequential queue may present its next one.
void ReleasePresented(Request* request);

struct UsbPipe;
struct ContinuousReader;

struct IoTarget : Object {
  IoTarget() : Object(Kind::IoTarget) {}
  Device* device = nullptr;
  PDEVICE_OBJECT lower = nullptr;   // where its packets go
  std::vector<UsbPipe*> pipes;      // a USB device's target starts and stops its pipes
  UsbPipe* pipe = nullptr;          // a pipe's own target
  std::atomic<bool> started{true};  // read by completion and failure handling on other threads
  // Packets sent and not yet completed.
  struct Sent;
  std::mutex sentMutex;
  std::vector<std::shared_ptr<Sent>> sent;
};

struct UsbInterface : Object {
  UsbInterface() : Object(Kind::UsbInterface) {}
  UCHAR number = 0;
  std::vector<UsbPipe*> pipes;
};

struct UsbDevice : Object {
  UsbDevice() : Object(Kind::UsbDevice) {}
  Device* device = nullptr;
  USB_DEVICE_DESCRIPTOR descriptor{};
  std::vector<uint8_t> configuration;
  std::vector<UsbInterface*> interfaces;
  IoTarget* target = nullptr;
  bool configured = false;
};

struct UsbPipe : Object {
  UsbPipe() : Object(Kind::UsbPipe) {}
  UsbDevice* usbDevice = nullptr;
  WDF_USB_PIPE_INFORMATION info{};
  PipeHandleRecord handle;
  IoTarget* target = nullptr;
  ContinuousReader* reader = nullptr;  // owned; destroyed with the pipe
  void OnDelete() override;
};

// The continuous reader of one pipe (usb_reader.cpp).
void StartReader(UsbPipe& pipe);
void StopReader(UsbPipe& pipe);
void DestroyReader(UsbPipe& pipe);

// Sends `irp` (whose next stack location is set up) to `target`; runs
// `completed` once it completes. Tracked so that a stop can cancel it.
void SendTracked(IoTarget& target, PIRP irp, std::function<void(PIRP)> completed);
// Cancels every tracked packet and waits until all have completed.
void CancelSentAndWait(IoTarget& target);
// Sends a request block synchronously to the target's lower device, with an
// optional relative time-out in 100-ns units (STATUS_IO_TIMEOUT when it runs
// out). A stopped target refuses it unless `ignoreTargetState` (the
// framework's own requests: descriptor reads, configuration selection).
NTSTATUS SendUrbSynchronously(IoTarget& target, PURB urb, std::optional<LONGLONG> timeout,
                              bool ignoreTargetState = false);

UsbPort* PortOf(Device& device);
IoTarget* DefaultTarget(Device& device);

}  // namespace kxsim::fx
