// The simulated machine the drivers run on: virtual time, pool, registry,
// event log, device nodes and device interfaces. One System exists at a time
// in a process; the platform routines reach it through System::Current().
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <atomic>
#include <functional>

#include "kxsim/callback_objects.h"
#include "kxsim/event_log.h"
#include "kxsim/file_store.h"
#include "kxsim/pnp_manager.h"
#include "kxsim/pool.h"
#include "kxsim/processor.h"
#include "kxsim/registry.h"
#include "kxsim/scheduler.h"
#include "kxsim/work_queue.h"
#include "platform/io.h"

namespace kxsim {

class UsbPort;

// A device the bus has enumerated: its identity and its device stack.
struct DeviceNode {
  std::string deviceId;               // "USB\VID_xxxx&PID_yyyy"
  std::string instanceId;             // "6&2c9a8b1f&0&1"
  std::vector<uint8_t> hardwareIds;   // the raw hardware-id property (UTF-16 multi-string bytes)
  NTSTATUS hardwareIdStatus = 0;      // non-zero: reading the property fails with it
  std::string pdoName;                // "\Device\USBPDO-n"
  DEVICE_OBJECT pdo{};
  DEVICE_OBJECT* fdo = nullptr;       // the function driver's device object, once added
  void* frameworkDevice = nullptr;    // the framework's device object (WDFDEVICE)
  UsbPort* usbPort = nullptr;   // the simulated USB device behind it, if any

  // What the plug-and-play manager keeps of the device.
  enum class State { Enumerated, Added, Started, Stopped, SurpriseRemoved, Removed };
  // Changed on the manager's thread; read from any.
  std::atomic<State> state{State::Enumerated};
  LoadedDriver* functionDriver = nullptr;
  std::atomic<bool> present{true};        // false once it left the bus
  std::atomic<bool> failed{false};        // its stack reported it failed
  std::atomic<bool> removalWaits{false};  // removal held until the last handle closes
  std::atomic<int> openHandles{0};
  NTSTATUS lastStartStatus = STATUS_SUCCESS;
  DEVICE_POWER_STATE powerState = PowerDeviceUnspecified;  // as the stack reported it
  std::function<void(DeviceNode&)> onGone;  // runs once an unplugged device is removed

  std::string HardwareKeyPath() const;  // the instance's "Device Parameters" key
};

struct DeviceInterfaceRecord {
  GUID classGuid;
  std::u16string referenceString;
  std::u16string symbolicLink;
  bool enabled = false;
  DeviceNode* device = nullptr;
};

// An arrival (enabled) or removal (disabled) of a device interface, as
// components registered for device-interface notification see them.
struct InterfaceChange {
  std::u16string symbolicLink;
  bool enabled;
};

struct LoadedDriver;

// Object references handed out by ObReferenceObjectByHandle and not yet dropped.
long OutstandingObjectReferences();

class System {
 public:
  // Registers the constructing thread as a managed thread named "test".
  System();
  // Checks that nothing leaked (pool blocks, registry handles, error-log
  // entries, framework objects) and aborts with a report when something did.
  ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  static System& Current();
  static bool Exists();

  Scheduler scheduler;
  Pool pool;
  Registry registry;
  EventLog eventLog;
  FileStore files;
  Processor processor;
  WorkQueue workQueue{scheduler};
  CallbackDirectory callbacks;
  PnpManager pnp{*this};

  // Device nodes.
  DeviceNode& CreateDeviceNode(std::string deviceId, std::string instanceId, std::vector<uint8_t> hardwareIds);
  void DestroyDeviceNode(DeviceNode& node);
  std::vector<DeviceNode*> DeviceNodes();

  // Device interfaces. Enabling an enabled interface gives
  // STATUS_OBJECT_NAME_EXISTS, disabling one that is not enabled
  // STATUS_OBJECT_NAME_NOT_FOUND, as on the platform.
  NTSTATUS RegisterInterface(DeviceNode* device, const GUID& classGuid, std::u16string referenceString,
                             std::u16string* symbolicLink);
  NTSTATUS SetInterfaceState(std::u16string_view symbolicLink, bool enable);
  std::vector<DeviceInterfaceRecord> Interfaces();
  // Every arrival and removal so far, in order.
  std::vector<InterfaceChange> InterfaceChanges();
  // The plug-and-play manager disables what a removed device left enabled.
  void DisableInterfacesOf(DeviceNode* device);
  void RemoveInterfacesOf(DeviceNode* device);

  // Timer resolution requested by drivers.
  struct TimerResolution {
    int setRequests = 0;
    int releaseRequests = 0;
    bool raised = false;
  };
  ULONG SetTimerResolution(ULONG desired, bool set);
  TimerResolution TimerResolutionState();

  // Error-log entries allocated and not yet written or freed.
  void ErrorLogEntryAllocated(void* entry);
  bool ErrorLogEntryReleased(void* entry);
  // Fault injection: the next `count` error-log allocations fail.
  void FailErrorLogAllocations(int count);
  bool TakeErrorLogFailure();

  // Framework objects alive (maintained by the framework substitute).
  std::atomic<long> frameworkObjects{0};

  // Empty when nothing leaked; otherwise one line per leaked resource.
  std::string LeakReport();

 private:
  ManagedThreadScope mainThread_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<DeviceNode>> nodes_;
  std::vector<DeviceInterfaceRecord> interfaces_;
  std::vector<InterfaceChange> interfaceChanges_;
  TimerResolution timerResolution_;
  std::vector<void*> openErrorLogEntries_;
  int errorLogFailures_ = 0;
  int nextPdoNumber_ = 0;
};

}  // namespace kxsim
