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

// Where a request's outcome goes once completed: the originator's record.
struct Outcome {
  std::atomic<bool> done{false};    // set last: the fields below are final then
  std::atomic<bool> waited{false};  // a caller waits or will: a completion must wake it
  NTSTATUS status = 0;
  ULONG_PTR information = 0;
  std::vector<uint8_t> output;
};

struct Request : Object {
  Request() : Object(Kind::Request) {}
  Device* device = nullptr;
  FileObject* file = nullptr;
  Queue* queue = nullptr;  // the manual queue holding it, if any
  WDF_REQUEST_TYPE type = WdfRequestTypeDeviceControl;
  ULONG ioControlCode = 0;
  std::vector<uint8_t> systemBuffer;  // input first, results over it
  size_t inputLength = 0;
  size_t outputLength = 0;
  std::vector<uint8_t> directBuffer;  // the caller's buffer of a direct-I/O code
  MDL mdl{};
  std::unique_ptr<IRP> irp;  // the packet the request came in, made when the driver asks for it
  bool completed = false;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  std::shared_ptr<Outcome> outcome;
  bool createdByDriver = false;
  // Sending.
  PFN_WDF_REQUEST_COMPLETION_ROUTINE completionRoutine = nullptr;
  WDFCONTEXT completionContext = nullptr;
  WDF_REQUEST_COMPLETION_PARAMS completionParams{};
  WDF_USB_REQUEST_COMPLETION_PARAMS usbParams{};
  Memory* urbMemory = nullptr;
  IoTarget* formattedFor = nullptr;
};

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
