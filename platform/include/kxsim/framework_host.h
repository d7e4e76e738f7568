// What the simulated I/O manager asks of the framework (handles and control
// requests), and the views tests take of framework objects. Devices are
// added, started and removed by the plug-and-play manager (kxsim/pnp_manager.h).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "kxsim/driver_loader.h"
#include "kxsim/system.h"
#include "platform/framework.h"

namespace kxsim::fx {

struct QueueView {
  WDF_IO_QUEUE_DISPATCH_TYPE dispatchType;
  bool defaultQueue;
  WDF_TRI_STATE powerManaged;
  bool allowZeroLength;
  bool hasDeviceControl;
  bool powerHeld;  // a power-managed queue while its device is out of D0
};
struct DeviceView {
  bool started;
  bool inD0;
  bool powerPageable;
  bool surpriseRemovalOk;
  ULONG address;
  ULONG uiNumber;
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_FILEOBJECT_CONFIG fileConfig;
  bool hasInCallerContext;
  std::vector<QueueView> queues;
};
DeviceView ViewDevice(WDFDEVICE device);

// ---- handles and control requests, as the I/O manager presents them

// Opens a handle: the framework makes a file object and calls the driver's
// file-create callback. Null when the create failed (`status` tells why);
// a device that is not started refuses with STATUS_NO_SUCH_DEVICE, one on
// its way out with STATUS_DELETE_PENDING.
WDFFILEOBJECT OpenHandle(DeviceNode& node, NTSTATUS* status);
// Closes a handle: the driver's clean-up callback, then its close callback,
// then the file object goes. A removal that waited for the last handle
// happens then.
void CloseHandle(WDFFILEOBJECT file);
// Closes every handle still open on the device, as the I/O manager does for
// a process that ends without closing its handles.
void CloseOpenHandles(DeviceNode& node);

struct Outcome;
struct IoResult {
  NTSTATUS status = 0;
  ULONG_PTR information = 0;
  std::vector<uint8_t> output;  // the bytes reported, from the output buffer
};
// A device-control request made on a handle; it stays with the caller until
// handed to the driver, and its outcome arrives when the driver completes it.
struct IoCall {
  WDFREQUEST request = nullptr;
  std::shared_ptr<Outcome> outcome;
  bool Done() const;
  IoResult Result() const;  // valid once Done()
  NTSTATUS Status() const;  // the same, without copying the output
  // Waits (in virtual time) for completion; false on time-out.
  bool Wait(std::optional<Ticks> timeout = std::nullopt) const;
};
// Buffered codes share one system buffer of max(input, output) bytes. Direct
// codes (method 1 or 2) pass their output buffer through a memory descriptor
// list; `directData` gives its initial contents.
IoCall NewIoControl(WDFFILEOBJECT file, ULONG code, const std::vector<uint8_t>& input, size_t outputLength,
                    const std::vector<uint8_t>& directData = {});
// Counts requests the framework holds that were never completed.
size_t OutstandingRequests();
// Worker threads that run each continuous reader's completions; 1 keeps
// packets in arrival order.
void SetReaderCompletionThreads(int count);

}  // namespace kxsim::fx
