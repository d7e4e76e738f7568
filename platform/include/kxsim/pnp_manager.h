// The plug-and-play and power manager of the simulated machine. It drives
// every device stack the way the platform does: through the AddDevice
// routine of the device's function driver and through request packets
// (IRP_MJ_PNP, IRP_MJ_POWER) sent to the top of the stack, one device event
// at a time on its own thread. Whatever a driver does with those packets is
// the driver's (or its framework's) business; the manager only sees how
// they complete.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "kxsim/scheduler.h"
#include "platform/io.h"

namespace kxsim {

struct DeviceNode;
struct LoadedDriver;
class System;

struct ArrivalOutcome {
  NTSTATUS add = STATUS_SUCCESS;
  NTSTATUS start = STATUS_SUCCESS;  // STATUS_PENDING: the start was held (see holdStarts)
};

class PnpManager {
 public:
  explicit PnpManager(System& system);
  ~PnpManager();
  PnpManager(const PnpManager&) = delete;
  PnpManager& operator=(const PnpManager&) = delete;

  // Each of the following returns once its work is done. Called from the
  // manager's own thread (a driver's callback), it runs at once.

  // A device the bus enumerated: `driver`'s AddDevice, then the start (unless
  // starts are held). A failed start is followed by IRP_MN_REMOVE_DEVICE, as
  // on the platform: the node stays, without a driver stack.
  ArrivalOutcome DeviceArrived(DeviceNode& node, LoadedDriver& driver);
  // IRP_MN_START_DEVICE for an added or stopped device (remove after a failure).
  NTSTATUS StartDevice(DeviceNode& node);
  // Resource rebalance, first half: IRP_MN_QUERY_STOP_DEVICE, then
  // IRP_MN_STOP_DEVICE, or IRP_MN_CANCEL_STOP_DEVICE when a driver vetoes.
  NTSTATUS StopDevice(DeviceNode& node);
  // Orderly removal: IRP_MN_QUERY_REMOVE_DEVICE, then IRP_MN_REMOVE_DEVICE,
  // or IRP_MN_CANCEL_REMOVE_DEVICE when a driver vetoes.
  NTSTATUS RemoveDevice(DeviceNode& node);
  // The device left the bus: IRP_MN_SURPRISE_REMOVAL for a started device,
  // then IRP_MN_REMOVE_DEVICE once no handle is open on it. When that has
  // happened, node.onGone runs (the bus forgets the device).
  void DeviceUnplugged(DeviceNode& node);
  // The same without waiting, for callers that must not block (a device
  // model pulled out in the middle of a transfer).
  void PostDeviceUnplugged(DeviceNode& node);
  // A driver stack reports its device failed (a power-up that failed): the
  // manager removes the stack as after a surprise removal. Never waits.
  void ReportDeviceFailed(DeviceNode& node);
  // A system power transition: IRP_MN_QUERY_POWER to every started device
  // (a veto sends the working state back to those queried and fails), then
  // IRP_MN_SET_POWER with the system state. Returns the first veto or success.
  NTSTATUS SetSystemPowerState(SYSTEM_POWER_STATE state);
  SYSTEM_POWER_STATE SystemPowerState();

  // Handles opened and closed on a device (the I/O manager reports them).
  void HandleOpened(DeviceNode& node);
  void HandleClosed(DeviceNode& node);

  // Waits until every event posted so far has been handled.
  void WaitIdle();
  // While set, arrived devices are added but not started (as a device whose
  // start waits for resources); StartDevice starts them.
  void HoldStarts(bool hold);

  // Stops the manager's thread; called when the system shuts down.
  void Shutdown();

 private:
  struct Event;
  void Post(std::shared_ptr<Event> event);
  void Run(std::function<void()> work);
  void ThreadBody();
  bool OnManagerThread() const;

  NTSTATUS DoStart(DeviceNode& node);
  void DoRemove(DeviceNode& node);
  void DoUnplugged(DeviceNode& node);
  void DoFailed(DeviceNode& node);
  void FinishRemovalIfDue(DeviceNode& node);

  System& system_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Event>> events_;  // guarded by the scheduler lock
  ThreadHandle thread_;
  std::atomic<bool> stopping_{false};
  bool busy_ = false;
  bool holdStarts_ = false;
  SYSTEM_POWER_STATE systemState_ = PowerSystemWorking;
};

// Sends one plug-and-play or power request packet to the top of the stack
// of `node` and waits for it to complete; returns its final status.
// `prepare` fills the first stack location (major and minor set already).
NTSTATUS SendStackRequest(DeviceNode& node, UCHAR major, UCHAR minor,
                          const std::function<void(IO_STACK_LOCATION&)>& prepare = {});

// The device at the top of the stack that `device` belongs to.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);

}  // namespace kxsim
