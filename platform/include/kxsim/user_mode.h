// What a user-mode program sees of the simulated machine's devices: it finds
// a device by its device interface, opens it, sends device-control requests
// the way DeviceIoControl does, synchronously or overlapped, cancels them and
// closes the handle. Behind each call the I/O manager sends request packets
// to the top of the device's stack, as on the platform:
//   open  -> IRP_MJ_CREATE (a file object for the handle);
//   DeviceIoControl -> IRP_MJ_DEVICE_CONTROL with the buffers of the code's
//            transfer method: METHOD_BUFFERED copies the input into one
//            system buffer of max(input, output) bytes and, unless the
//            request failed, copies the reported bytes back into the
//            caller's output; the direct methods pass the input in a system
//            buffer and the output as a memory descriptor list over the
//            caller's own buffer; METHOD_NEITHER passes both addresses as
//            they are;
//   close -> IRP_MJ_CLEANUP at once, IRP_MJ_CLOSE once every request made on
//            the handle has completed.
// Calls are made from managed threads and wait in virtual time. Results are
// the platform's status values, as NtDeviceIoControlFile reports them.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kxsim/scheduler.h"
#include "platform/io.h"

namespace kxsim::user {

struct PendingIo;

// The record of an overlapped request. It may be reused once its request
// has completed; it must not be given to a new request before.
class Overlapped {
 public:
  Overlapped() = default;
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;

  bool Done() const;
  // STATUS_PENDING while the request runs, then its final status.
  NTSTATUS Status() const;
  // The byte count the request reported (0 while it runs).
  ULONG_PTR Information() const;

 private:
  friend struct IoAccess;
  std::shared_ptr<PendingIo> pending_;
};

// Symbolic links of the enabled interfaces of a class, in the order they were
// registered (what a program enumerates with the "present" flag).
std::vector<std::u16string> DeviceInterfaces(const GUID& interfaceClass);

// Opens the device of an enabled interface. STATUS_OBJECT_NAME_NOT_FOUND when
// no enabled interface has that link; STATUS_DELETE_PENDING for a device on
// its way out; otherwise the status the driver completed the create with.
NTSTATUS OpenDevice(std::u16string_view symbolicLink, HANDLE* handle);

// DeviceIoControl. Without `overlapped` the call returns once the request
// has completed, with its status; `bytesReturned` receives its byte count.
// With `overlapped` it returns STATUS_PENDING once the driver has taken the
// request (or a failure status when the request never reached the driver);
// the outcome arrives in `overlapped`, and the buffers must stay valid until
// then. STATUS_INVALID_HANDLE for a handle that is not open;
// STATUS_INVALID_USER_BUFFER for a null buffer of a non-zero length.
NTSTATUS DeviceIoControl(HANDLE handle, ULONG ioControlCode, const void* input, ULONG inputLength, void* output,
                         ULONG outputLength, ULONG* bytesReturned, Overlapped* overlapped);

// The outcome of an overlapped request: with `wait`, once it has completed;
// without, STATUS_PENDING while it runs.
NTSTATUS GetOverlappedResult(Overlapped& overlapped, ULONG* bytesReturned, bool wait);

// Waits until one of the requests has completed; its index, or nothing when
// `timeout` (virtual time) passed first.
std::optional<size_t> WaitForAny(std::span<Overlapped* const> requests, std::optional<Ticks> timeout = std::nullopt);

// CancelIoEx: asks the driver side to cancel the request of `overlapped`, or
// every request made on the handle when it is null. A request the driver
// holds in one of its framework queues completes with STATUS_CANCELLED; one
// it is working on finishes as the driver decides. False when no such
// request is running.
bool CancelIoEx(HANDLE handle, Overlapped* overlapped);

// Closes the handle. STATUS_INVALID_HANDLE when it is not open.
NTSTATUS CloseHandle(HANDLE handle);

// What the platform does for a process that ends: every request its
// threads made is cancelled, then every handle it left open is closed.
void EndProcess();

// Handles open now (not yet closed by their program).
size_t OpenHandleCount();

// ---- conveniences over the calls above, for tests and tools

struct IoResult {
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  // The output buffer's first min(information, output length) bytes.
  std::vector<uint8_t> output;
};

// A synchronous request with an output buffer of `outputLength` bytes that
// starts as `initialOutput` (zero-filled to the length).
IoResult Control(HANDLE handle, ULONG ioControlCode, std::span<const uint8_t> input, size_t outputLength,
                 std::span<const uint8_t> initialOutput = {});

// An overlapped request that owns its buffers: they live until the request
// has completed, even when this object goes first.
class AsyncControl {
 public:
  AsyncControl(HANDLE handle, ULONG ioControlCode, std::span<const uint8_t> input, size_t outputLength,
               std::span<const uint8_t> initialOutput = {});
  AsyncControl(AsyncControl&&) noexcept = default;
  AsyncControl& operator=(AsyncControl&&) noexcept = default;

  // What DeviceIoControl returned: STATUS_PENDING when the driver took it.
  NTSTATUS Submitted() const { return submitted_; }
  bool Done() const;
  // Waits (in virtual time); false when the time-out passed first.
  bool Wait(std::optional<Ticks> timeout = std::nullopt) const;
  NTSTATUS Status() const;  // STATUS_PENDING while it runs
  IoResult Result() const;  // waits for completion
  bool Cancel() const;
  Overlapped& Record() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  NTSTATUS submitted_ = STATUS_PENDING;
};

}  // namespace kxsim::user
