// The plug-and-play and power manager and the framework's part in it: the
// order of a framework driver's callbacks for start, stop, removal,
// surprise removal and system sleep, what each callback's failure leads to,
// and the same manager driving a WDM driver through its dispatch table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kxsim/driver_loader.h"
#include "kxsim/framework_host.h"
#include "kxsim/usb_host.h"
#include "platform/framework.h"

namespace {

// ---------------------------------------------------------------- a framework driver that records

struct Script {
  // Each field is the status the matching callback returns. A test sets one to a failure to take
  // that branch of the PnP state machine.
  NTSTATUS prepare = STATUS_SUCCESS;
  NTSTATUS d0Entry = STATUS_SUCCESS;
  NTSTATUS d0EntryAfterSleep = STATUS_SUCCESS;
  NTSTATUS ioInit = STATUS_SUCCESS;
  NTSTATUS queryStop = STATUS_SUCCESS;
  NTSTATUS queryRemove = STATUS_SUCCESS;
};
// Callbacks read these globals because they receive only a device handle. Machine resets them on
// construction.
Script gScript;
std::vector<std::string> gCalls;
// Once set, D0Entry returns d0EntryAfterSleep instead of d0Entry, so a failure can be made to hit
// only the wake path.
bool gSlept = false;

// Gives the state passed to D0Entry and D0Exit a short name in the recorded call list. Any state
// outside the three named ones becomes "other".
const char* StateName(WDF_POWER_DEVICE_STATE s) {
  switch (s) {
    case WdfPowerDeviceD0: return "D0";
    case WdfPowerDeviceD3: return "D3";
    case WdfPowerDeviceD3Final: return "D3Final";
    default: return "other";
  }
}

NTSTATUS Prepare(WDFDEVICE, WDFCMRESLIST, WDFCMRESLIST) {
  gCalls.push_back("prepare");
  return gScript.prepare;
}
NTSTATUS Release(WDFDEVICE, WDFCMRESLIST) {
  gCalls.push_back("release");
  return STATUS_SUCCESS;
}
NTSTATUS D0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) {
  gCalls.push_back(std::string("D0Entry(") + StateName(previous) + ")");
  return gSlept ? gScript.d0EntryAfterSleep : gScript.d0Entry;
}
NTSTATUS D0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
  gCalls.push_back(std::string("D0Exit(") + StateName(target) + ")");
  return STATUS_SUCCESS;
}
NTSTATUS IoInit(WDFDEVICE) {
  gCalls.push_back("IoInit");
  return gScript.ioInit;
}
NTSTATUS IoRestart(WDFDEVICE) {
  gCalls.push_back("IoRestart");
  return STATUS_SUCCESS;
}
NTSTATUS IoSuspend(WDFDEVICE) {
  gCalls.push_back("IoSuspend");
  return STATUS_SUCCESS;
}
void IoFlush(WDFDEVICE) { gCalls.push_back("IoFlush"); }
void IoCleanup(WDFDEVICE) { gCalls.push_back("IoCleanup"); }
void SurpriseRemoval(WDFDEVICE) { gCalls.push_back("SurpriseRemoval"); }
NTSTATUS QueryStop(WDFDEVICE) {
  gCalls.push_back("QueryStop");
  return gScript.queryStop;
}
NTSTATUS QueryRemove(WDFDEVICE) {
  gCalls.push_back("QueryRemove");
  return gScript.queryRemove;
}
void DeviceCleanup(WDFOBJECT) { gCalls.push_back("cleanup"); }

constexpr GUID kTestInterface = {0x1234ABCD, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

// Registers every recorded callback, then creates the device, a power-managed default queue, a
// non-power-managed manual queue and a device interface. Tests expect the interface to be enabled
// only once the device starts.
NTSTATUS RecordingAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = Prepare;
  pnp.EvtDeviceReleaseHardware = Release;
  pnp.EvtDeviceD0Entry = D0Entry;
  pnp.EvtDeviceD0Exit = D0Exit;
  pnp.EvtDeviceSelfManagedIoInit = IoInit;
  pnp.EvtDeviceSelfManagedIoRestart = IoRestart;
  pnp.EvtDeviceSelfManagedIoSuspend = IoSuspend;
  pnp.EvtDeviceSelfManagedIoFlush = IoFlush;
  pnp.EvtDeviceSelfManagedIoCleanup = IoCleanup;
  pnp.EvtDeviceSurpriseRemoval = SurpriseRemoval;
  pnp.EvtDeviceQueryStop = QueryStop;
  pnp.EvtDeviceQueryRemove = QueryRemove;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.EvtCleanupCallback = DeviceCleanup;
  WDFDEVICE device;
  NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) return status;
  WDF_IO_QUEUE_CONFIG config;
  // Index 0 in the device view is this default queue. DefaultQueueHeld reads it to see whether
  // power management is holding its requests.
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);  // power-managed by default
  status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
  if (!NT_SUCCESS(status)) return status;
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
  // This queue is exempt from power management, so it is never held, unlike the default queue.
  config.PowerManaged = WdfFalse;
  status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
  if (!NT_SUCCESS(status)) return status;
  return WdfDeviceCreateDeviceInterface(device, &kTestInterface, nullptr);
}

NTSTATUS RecordingEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, RecordingAdd);
  return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

using Calls = std::vector<std::string>;

// A machine with the recording driver and one device node on a bus that
// has no USB device behind it.
struct Machine {
  // Members initialise in declaration order: the driver and the node need the System already
  // built, so this order must be kept.
  kxsim::System system;
  std::unique_ptr<kxsim::LoadedDriver> driver = kxsim::LoadDriver(system, "fxpnp", RecordingEntry, nullptr);
  kxsim::DeviceNode* node = &system.CreateDeviceNode("USB\\VID_0001&PID_0002", "5&1&0&1", {});
  bool gone = false;

  // The constructor resets the shared globals, so each Machine starts with its own script and an
  // empty call list, and gone records when the node reports that it has left.
  explicit Machine(Script script = {}) {
    gScript = script;
    gCalls.clear();
    gSlept = false;
    kxsim::usb::Attach(*node, nullptr);
    node->onGone = [this](kxsim::DeviceNode&) { gone = true; };
  }
  ~Machine() {
    // A test may already have removed the device. Only a stack that is still attached is removed
    // before the node is destroyed and the driver unloaded.
    if (node->pdo.AttachedDevice != nullptr) system.pnp.RemoveDevice(*node);
    system.DestroyDeviceNode(*node);
    kxsim::UnloadDriver(*driver);
  }
  // Returns the recorded calls and leaves the list empty, so each expectation sees only the calls
  // since the previous take.
  Calls TakeCalls() { return std::exchange(gCalls, {}); }
  WDFDEVICE Device() { return static_cast<WDFDEVICE>(node->frameworkDevice); }
  // Looks up the single interface registered with kTestInterface. If none is registered, it
  // reports disabled.
  bool InterfaceEnabled() {
    for (const auto& r : system.Interfaces())
      if (r.classGuid == kTestInterface) return r.enabled;
    return false;
  }
  bool DefaultQueueHeld() { return kxsim::fx::ViewDevice(Device()).queues[0].powerHeld; }
};

TEST(Pnp, StartCallsTheCallbacksInOrderAndOpensTheDevice) {
  Machine m;
  // Holding starts makes arrival run only the add, so the state between add and start can be
  // inspected.
  m.system.pnp.HoldStarts(true);
  ASSERT_EQ(m.system.pnp.DeviceArrived(*m.node, *m.driver).add, STATUS_SUCCESS);
  EXPECT_TRUE(m.TakeCalls().empty());
  EXPECT_TRUE(m.DefaultQueueHeld());
  EXPECT_FALSE(m.InterfaceEnabled());
  NTSTATUS open = STATUS_SUCCESS;
  // Before start, no handle can be opened, and the status reports that the device does not exist
  // yet.
  EXPECT_EQ(kxsim::fx::OpenHandle(*m.node, &open), nullptr);  // not started: no handle
  EXPECT_EQ(open, STATUS_NO_SUCH_DEVICE);

  ASSERT_EQ(m.system.pnp.StartDevice(*m.node), STATUS_SUCCESS);
  // A first start goes from D3Final into D0 and runs self-managed I/O init, not restart.
  EXPECT_EQ(m.TakeCalls(), (Calls{"prepare", "D0Entry(D3Final)", "IoInit"}));
  EXPECT_FALSE(m.DefaultQueueHeld());
  EXPECT_FALSE(kxsim::fx::ViewDevice(m.Device()).queues[1].powerHeld);
  EXPECT_TRUE(m.InterfaceEnabled());
  EXPECT_EQ(m.node->state, kxsim::DeviceNode::State::Started);
  EXPECT_EQ(m.node->powerState, PowerDeviceD0);
  // Starting enabled the interface, which is exactly one recorded change.
  EXPECT_EQ(m.system.InterfaceChanges().size(), 1u);
}

struct FailedStartCase {
  const char* what;
  Script script;
  Calls calls;
};

// Each case fails one start step. The expected lists show that only the steps that ran are undone,
// in reverse, before the stack is removed and the device cleaned up.
TEST(Pnp, AFailedStartUndoesWhatRanAndRemovesTheStack) {
  const NTSTATUS failure = STATUS_DEVICE_DATA_ERROR;
  const FailedStartCase cases[] = {
      {"prepare-hardware fails", {.prepare = failure}, {"prepare", "release", "cleanup"}},
      {"D0 entry fails: no D0 exit", {.d0Entry = failure}, {"prepare", "D0Entry(D3Final)", "release", "cleanup"}},
      {"self-managed I/O init fails",
       {.ioInit = failure},
       {"prepare", "D0Entry(D3Final)", "IoInit", "D0Exit(D3Final)", "release", "IoFlush", "IoCleanup", "cleanup"}},
  };
  for (const FailedStartCase& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m(c.script);
    const kxsim::ArrivalOutcome outcome = m.system.pnp.DeviceArrived(*m.node, *m.driver);
    EXPECT_EQ(outcome.add, STATUS_SUCCESS);
    EXPECT_EQ(outcome.start, failure);
    EXPECT_EQ(m.TakeCalls(), c.calls);
    EXPECT_EQ(m.node->pdo.AttachedDevice, nullptr);  // removed at once
    EXPECT_EQ(m.node->frameworkDevice, nullptr);
    EXPECT_EQ(m.node->state, kxsim::DeviceNode::State::Removed);
    EXPECT_TRUE(m.system.InterfaceChanges().empty());  // never enabled
    // The one remaining framework object is the driver, so the failed device left nothing behind.
    EXPECT_EQ(m.system.frameworkObjects.load(), 1);   // the driver alone
  }
}

TEST(Pnp, StopAndRestartReleaseAndPrepareAgain) {
  Machine m;
  ASSERT_EQ(m.system.pnp.DeviceArrived(*m.node, *m.driver).start, STATUS_SUCCESS);
  m.TakeCalls();
  ASSERT_EQ(m.system.pnp.StopDevice(*m.node), STATUS_SUCCESS);
  // Stopping powers down to D3Final and releases the hardware, but it suspends rather than flushes
  // self-managed I/O.
  EXPECT_EQ(m.TakeCalls(), (Calls{"QueryStop", "IoSuspend", "D0Exit(D3Final)", "release"}));
  EXPECT_TRUE(m.DefaultQueueHeld());
  EXPECT_TRUE(m.InterfaceEnabled());  // a rebalance keeps the interface
  ASSERT_EQ(m.system.pnp.StartDevice(*m.node), STATUS_SUCCESS);
  // A restart after stop prepares the hardware again and resumes self-managed I/O with IoRestart
  // rather than IoInit.
  EXPECT_EQ(m.TakeCalls(), (Calls{"prepare", "D0Entry(D3Final)", "IoRestart"}));
  EXPECT_FALSE(m.DefaultQueueHeld());

  // A veto leaves the device running.
  gScript.queryStop = STATUS_UNSUCCESSFUL;
  // The failing QueryStop is returned as the stop's status, and no other callback runs.
  EXPECT_EQ(m.system.pnp.StopDevice(*m.node), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(m.TakeCalls(), (Calls{"QueryStop"}));
  EXPECT_EQ(m.node->state, kxsim::DeviceNode::State::Started);
}

TEST(Pnp, OrderlyRemovalRunsTheWholeTeardownUnlessVetoed) {
  Machine m;
  ASSERT_EQ(m.system.pnp.DeviceArrived(*m.node, *m.driver).start, STATUS_SUCCESS);
  m.TakeCalls();
  // A handle still open vetoes, and so does the driver.
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  WDFFILEOBJECT handle = kxsim::fx::OpenHandle(*m.node, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(m.system.pnp.RemoveDevice(*m.node), STATUS_DEVICE_BUSY);
  kxsim::fx::CloseHandle(handle);
  gScript.queryRemove = STATUS_ACCESS_DENIED;
  EXPECT_EQ(m.system.pnp.RemoveDevice(*m.node), STATUS_ACCESS_DENIED);
  EXPECT_EQ(m.TakeCalls(), (Calls{"QueryRemove", "QueryRemove"}));
  EXPECT_TRUE(m.InterfaceEnabled());

  gScript.queryRemove = STATUS_SUCCESS;
  ASSERT_EQ(m.system.pnp.RemoveDevice(*m.node), STATUS_SUCCESS);
  // Orderly removal is a stop plus flush, self-managed cleanup and object cleanup, in this order.
  EXPECT_EQ(m.TakeCalls(), (Calls{"QueryRemove", "IoSuspend", "D0Exit(D3Final)", "release", "IoFlush", "IoCleanup",
                                  "cleanup"}));
  EXPECT_FALSE(m.InterfaceEnabled());
  EXPECT_EQ(m.node->pdo.AttachedDevice, nullptr);
}

TEST(Pnp, SurpriseRemovalWaitsForTheLastHandleBeforeTheRemoval) {
  Machine m;
  ASSERT_EQ(m.system.pnp.DeviceArrived(*m.node, *m.driver).start, STATUS_SUCCESS);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  WDFFILEOBJECT handle = kxsim::fx::OpenHandle(*m.node, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  m.TakeCalls();
  // Unplugging runs the surprise-removal path up to releasing the hardware, then waits because a
  // handle is still open.
  m.system.pnp.DeviceUnplugged(*m.node);
  EXPECT_EQ(m.TakeCalls(), (Calls{"SurpriseRemoval", "IoSuspend", "D0Exit(D3Final)", "release"}));
  EXPECT_FALSE(m.InterfaceEnabled());
  EXPECT_FALSE(m.gone);
  EXPECT_EQ(kxsim::fx::OpenHandle(*m.node, &status), nullptr);  // no new handle on a device on its way out
  EXPECT_EQ(status, STATUS_DELETE_PENDING);
  kxsim::fx::CloseHandle(handle);
  // Closing the last handle finishes the removal: flush, self-managed cleanup and object cleanup,
  // after which the node reports that it has gone.
  EXPECT_EQ(m.TakeCalls(), (Calls{"IoFlush", "IoCleanup", "cleanup"}));
  EXPECT_TRUE(m.gone);
  EXPECT_EQ(m.node->pdo.AttachedDevice, nullptr);
}

TEST(Pnp, SleepPowersTheDeviceDownAndWakeBringsItBack) {
  Machine m;
  ASSERT_EQ(m.system.pnp.DeviceArrived(*m.node, *m.driver).start, STATUS_SUCCESS);
  m.TakeCalls();
  // A sleep state takes the device to D3, not D3Final, and suspends self-managed I/O without
  // flushing it.
  ASSERT_EQ(m.system.pnp.SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(m.TakeCalls(), (Calls{"IoSuspend", "D0Exit(D3)"}));
  EXPECT_TRUE(m.DefaultQueueHeld());
  EXPECT_EQ(m.node->powerState, PowerDeviceD3);
  EXPECT_EQ(m.system.pnp.SystemPowerState(), PowerSystemSleeping3);
  ASSERT_EQ(m.system.pnp.SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
  // Waking enters D0 from D3 and resumes with IoRestart.
  EXPECT_EQ(m.TakeCalls(), (Calls{"D0Entry(D3)", "IoRestart"}));
  EXPECT_FALSE(m.DefaultQueueHeld());
  EXPECT_EQ(m.node->powerState, PowerDeviceD0);
}

TEST(Pnp, ADeviceThatFailsToWakeIsRemoved) {
  Machine m({.d0EntryAfterSleep = STATUS_IO_DEVICE_ERROR});
  ASSERT_EQ(m.system.pnp.DeviceArrived(*m.node, *m.driver).start, STATUS_SUCCESS);
  ASSERT_EQ(m.system.pnp.SetSystemPowerState(PowerSystemSleeping1), STATUS_SUCCESS);
  // gSlept is set after the sleep has completed, so only the wake's D0Entry returns the failure,
  // not the first start.
  gSlept = true;
  m.TakeCalls();
  ASSERT_EQ(m.system.pnp.SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
  m.system.pnp.WaitIdle();  // the failure's removal follows
  // D0 entry failed, so no D0Exit follows, and the removal goes through the surprise-removal path.
  EXPECT_EQ(m.TakeCalls(), (Calls{"D0Entry(D3)", "SurpriseRemoval", "release", "IoFlush", "IoCleanup", "cleanup"}));
  EXPECT_TRUE(m.node->failed);
  EXPECT_EQ(m.node->pdo.AttachedDevice, nullptr);
}

// ---------------------------------------------------------------- a WDM driver on the same manager

struct WDM_EXTENSION {
  // The next device down, which receives the IRPs passed on by this driver.
  PDEVICE_OBJECT Lower;
  // The PDO the device stack was built on, which is the target of this driver's own device power
  // requests.
  PDEVICE_OBJECT Pdo;
};
std::vector<std::string> gWdmSeen;

NTSTATUS WdmAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  const NTSTATUS status = IoCreateDevice(driver, sizeof(WDM_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  auto* ext = static_cast<WDM_EXTENSION*>(fdo->DeviceExtension);
  ext->Pdo = pdo;
  // Attaching returns the device the FDO now sits on, which is where later IRPs are forwarded.
  ext->Lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  // Clearing this flag marks the FDO as ready to receive IRPs.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  // Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this level, so the dispatch
  // routine owns the IRP again and completes it itself.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS WdmDispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  auto* ext = static_cast<WDM_EXTENSION*>(fdo->DeviceExtension);
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  gWdmSeen.push_back("pnp " + std::to_string(minor));
  // The start IRP must be handled by the lower drivers first. It is sent down, waited for through
  // the event, and only then completed here.
  if (minor == IRP_MN_START_DEVICE) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    IoCallDriver(ext->Lower, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  // Other minor codes are passed down unchanged. On removal, the FDO detaches and deletes itself
  // only after the lower drivers have seen the IRP.
  IoSkipCurrentIrpStackLocation(irp);
  const NTSTATUS status = IoCallDriver(ext->Lower, irp);
  if (minor == IRP_MN_REMOVE_DEVICE) {
    IoDetachDevice(ext->Lower);
    IoDeleteDevice(fdo);
  }
  return status;
}

// Runs when the device power request finishes. It then forwards the pending system IRP, whose
// current stack location still belongs to the FDO, to the lower driver.
void DeviceRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
  auto* systemIrp = static_cast<PIRP>(context);
  auto* ext = static_cast<WDM_EXTENSION*>(IoGetCurrentIrpStackLocation(systemIrp)->DeviceObject->DeviceExtension);
  PoStartNextPowerIrp(systemIrp);
  IoSkipCurrentIrpStackLocation(systemIrp);
  PoCallDriver(ext->Lower, systemIrp);
}

NTSTATUS WdmDispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
  auto* ext = static_cast<WDM_EXTENSION*>(fdo->DeviceExtension);
  const IO_STACK_LOCATION& s = *IoGetCurrentIrpStackLocation(irp);
  const bool system = s.Parameters.Power.Type == SystemPowerState;
  // The label subtracts one from each enumeration. For example, PowerSystemWorking (1) becomes S0,
  // PowerSystemHibernate (5) becomes S4, and PowerDeviceD3 (4) becomes D3.
  gWdmSeen.push_back(std::string(s.MinorFunction == IRP_MN_SET_POWER ? "set " : "query ") +
                     (system ? "S" + std::to_string(s.Parameters.Power.State.SystemState - 1)
                             : "D" + std::to_string(s.Parameters.Power.State.DeviceState - 1)));
  if (system && s.MinorFunction == IRP_MN_SET_POWER) {
    // Its own device request first, the system request down afterwards.
    POWER_STATE device;
    // Only the working state maps to D0; every sleep or hibernate state maps to D3.
    device.DeviceState = s.Parameters.Power.State.SystemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    IoMarkIrpPending(irp);
    PoRequestPowerIrp(ext->Pdo, IRP_MN_SET_POWER, device, DeviceRequestDone, irp, nullptr);
    return STATUS_PENDING;
  }
  // A device set-power records the new state before it is passed down, which is what the node's
  // powerState reflects.
  if (!system && s.MinorFunction == IRP_MN_SET_POWER) PoSetPowerState(fdo, DevicePowerState, s.Parameters.Power.State);
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext->Lower, irp);
}

NTSTATUS WdmEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING) {
  driverObject->DriverExtension->AddDevice = WdmAddDevice;
  driverObject->MajorFunction[IRP_MJ_PNP] = WdmDispatchPnp;
  driverObject->MajorFunction[IRP_MJ_POWER] = WdmDispatchPower;
  return STATUS_SUCCESS;
}

TEST(Pnp, AWdmDriverIsDrivenThroughItsOwnDispatchTable) {
  kxsim::System system;
  auto driver = kxsim::LoadDriver(system, "wdmtest", WdmEntry, nullptr);
  auto& node = system.CreateDeviceNode("USB\\VID_0001&PID_0003", "5&1&0&2", {});
  kxsim::usb::Attach(node, nullptr);
  gWdmSeen.clear();
  const kxsim::ArrivalOutcome outcome = system.pnp.DeviceArrived(node, *driver);
  ASSERT_EQ(outcome.add, STATUS_SUCCESS);
  EXPECT_EQ(outcome.start, STATUS_SUCCESS);
  ASSERT_NE(node.fdo, nullptr);
  EXPECT_EQ(node.fdo->DriverObject, &driver->object);
  // The FDO sits one above the PDO, giving a stack of two locations.
  EXPECT_EQ(node.fdo->StackSize, 2);
  EXPECT_EQ(system.pnp.SetSystemPowerState(PowerSystemHibernate), STATUS_SUCCESS);
  EXPECT_EQ(node.powerState, PowerDeviceD3);
  EXPECT_EQ(system.pnp.SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(node.powerState, PowerDeviceD0);
  EXPECT_EQ(system.pnp.RemoveDevice(node), STATUS_SUCCESS);
  // The pnp numbers are minor codes: 0 is start, 1 is query-remove and 2 is remove. Each system
  // set is followed by the device set it requested.
  EXPECT_EQ(gWdmSeen, (std::vector<std::string>{"pnp 0", "query S4", "set S4", "set D3", "set S0", "set D0", "pnp 1",
                                                "pnp 2"}));
  EXPECT_EQ(node.pdo.AttachedDevice, nullptr);
  EXPECT_EQ(driver->object.DeviceObject, nullptr);  // deleted: its pool block is back
  system.DestroyDeviceNode(node);
}

}  // namespace
