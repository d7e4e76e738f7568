// The views tests take of framework objects. Devices are added, started and
// removed by the plug-and-play manager (kxsim/pnp_manager.h); programs open
// them and send them requests through the I/O manager (kxsim/user_mode.h).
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

// Requests the framework made for packets it was sent and has not completed.
size_t OutstandingRequests();
// Worker threads that run each continuous reader's completions; 1 keeps
// packets in arrival order.
void SetReaderCompletionThreads(int count);

}  // namespace kxsim::fx
