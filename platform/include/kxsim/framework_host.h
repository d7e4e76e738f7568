// What the simulated plug-and-play manager asks of the framework: add a
// device through the driver's add callback, and remove it again. Also the
// views tests take of framework objects.
#pragma once

#include <vector>

#include "kxsim/driver_loader.h"
#include "kxsim/system.h"
#include "platform/framework.h"

namespace kxsim::fx {

// Builds the device-init record for `node`, calls the driver's add callback and
// keeps the device it created. On failure the framework discards the device
// and everything created under it. Returns the callback's status.
NTSTATUS AddDevice(LoadedDriver& driver, DeviceNode& node);
// Deletes the framework device of `node` (its context clean-up runs) and its
// device interfaces.
void RemoveDevice(DeviceNode& node);

struct QueueView {
  WDF_IO_QUEUE_DISPATCH_TYPE dispatchType;
  bool defaultQueue;
  WDF_TRI_STATE powerManaged;
  bool allowZeroLength;
  bool hasDeviceControl;
};
struct DeviceView {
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

}  // namespace kxsim::fx
