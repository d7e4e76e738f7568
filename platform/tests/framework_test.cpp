// The framework's object model as the driver relies on it: typed contexts
// start zeroed, children are cleaned up before their parent, a failed add
// discards what it created, and collections keep order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kxsim/driver_loader.h"
#include "kxsim/framework_host.h"
#include "kxsim/usb_host.h"
#include "platform/framework.h"

namespace {

// The context is large enough that its last byte, Bytes[63], lies well past the first field.
// TestAdd reads both ends to confirm the whole block started zeroed.
struct TEST_DEVICE_CONTEXT {
  ULONG Value;
  UCHAR Bytes[64];
};
// The macro generates TestGetContext, the typed accessor used to reach this context from a
// WDFDEVICE.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_DEVICE_CONTEXT, TestGetContext)

std::vector<std::string> gCleanups;
// TestAdd returns this value after it has created both the device and its queue. A failure set
// here therefore arrives with objects already in existence.
NTSTATUS gAddResult = STATUS_SUCCESS;
bool gContextWasZero = false;

// These callbacks append to gCleanups, so tests can assert the order in which the framework
// cleaned up the queue and the device.
void DeviceCleanup(WDFOBJECT) { gCleanups.push_back("device"); }
void QueueCleanup(WDFOBJECT) { gCleanups.push_back("queue"); }

NTSTATUS TestAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TEST_DEVICE_CONTEXT);
  attributes.EvtCleanupCallback = DeviceCleanup;
  WDFDEVICE device;
  // WdfDeviceCreate consumes the init structure through its address and clears the caller's
  // pointer, which the next check relies on.
  NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) return status;
  EXPECT_EQ(init, nullptr);
  TEST_DEVICE_CONTEXT* context = TestGetContext(device);
  // Both the first field and the last byte are checked, so zero fill is verified at both ends of
  // the context.
  gContextWasZero = context->Value == 0 && context->Bytes[63] == 0;
  WDF_IO_QUEUE_CONFIG config;
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
  WDF_OBJECT_ATTRIBUTES queueAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&queueAttributes);
  queueAttributes.EvtCleanupCallback = QueueCleanup;
  WDFQUEUE queue;
  // The queue is created with the device as its parent. Its cleanup is therefore expected to run
  // before the device's.
  status = WdfIoQueueCreate(device, &config, &queueAttributes, &queue);
  if (!NT_SUCCESS(status)) return status;
  return gAddResult;
}

NTSTATUS TestEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, TestAdd);
  return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

TEST(Framework, AddCreatesDeviceAndRemovalCleansUpChildrenFirst) {
  kxsim::System system;
  // Loading runs TestEntry, which registers TestAdd as the add callback used at device arrival.
  auto driver = kxsim::LoadDriver(system, "fxtest", TestEntry, nullptr);
  ASSERT_EQ(driver->entryStatus, STATUS_SUCCESS);
  auto& node = system.CreateDeviceNode("USB\\VID_0001&PID_0002", "5&1&0&1", {});
  // A null device attaches the node to the USB bus with no device behind it, which is enough for
  // add and start here.
  kxsim::usb::Attach(node, nullptr);
  // gCleanups and gAddResult are globals shared across tests, so they are reset before each
  // arrival.
  gCleanups.clear();
  gAddResult = STATUS_SUCCESS;
  const kxsim::ArrivalOutcome outcome = system.pnp.DeviceArrived(node, *driver);
  ASSERT_EQ(outcome.add, STATUS_SUCCESS);
  EXPECT_EQ(outcome.start, STATUS_SUCCESS);
  EXPECT_TRUE(gContextWasZero);
  ASSERT_NE(node.fdo, nullptr);
  EXPECT_EQ(node.fdo->LowerDevice, &node.pdo);
  EXPECT_EQ(node.pdo.AttachedDevice, node.fdo);
  // Attaching the framework's device above the PDO makes the stack one location deeper than the
  // PDO alone.
  EXPECT_EQ(node.fdo->StackSize, node.pdo.StackSize + 1);
  EXPECT_EQ(system.pnp.RemoveDevice(node), STATUS_SUCCESS);
  EXPECT_EQ(node.pdo.AttachedDevice, nullptr);
  // The queue is the device's child, so its cleanup runs first.
  EXPECT_EQ(gCleanups, (std::vector<std::string>{"queue", "device"}));
  system.DestroyDeviceNode(node);
  kxsim::UnloadDriver(*driver);
  // After the node and the driver are gone, the framework reports no live objects.
  EXPECT_EQ(system.frameworkObjects.load(), 0);
}

TEST(Framework, FailedAddDiscardsTheDevice) {
  kxsim::System system;
  auto driver = kxsim::LoadDriver(system, "fxtest", TestEntry, nullptr);
  auto& node = system.CreateDeviceNode("USB\\VID_0001&PID_0002", "5&1&0&1", {});
  kxsim::usb::Attach(node, nullptr);
  gCleanups.clear();
  gAddResult = STATUS_UNSUCCESSFUL;
  // The add fails after the device and the queue were made. Both are cleaned up, child first, and
  // the PDO is left with nothing attached.
  EXPECT_EQ(system.pnp.DeviceArrived(node, *driver).add, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(node.fdo, nullptr);
  EXPECT_EQ(node.pdo.AttachedDevice, nullptr);
  EXPECT_EQ(gCleanups, (std::vector<std::string>{"queue", "device"}));
  // An injected failure of the queue's allocation surfaces as the add's status.
  gAddResult = STATUS_SUCCESS;
  // The failure is set for the allocation after the current count, which is the next allocation in
  // the pool.
  system.pool.FailAllocationNumber(system.pool.AllocationCount() + 1);
  EXPECT_EQ(system.pnp.DeviceArrived(node, *driver).add, STATUS_INSUFFICIENT_RESOURCES);
  system.DestroyDeviceNode(node);
  kxsim::UnloadDriver(*driver);
}

TEST(Framework, CollectionsKeepOrderAndMemoryIsTracked) {
  kxsim::System system;
  auto driver = kxsim::LoadDriver(system, "fxtest", TestEntry, nullptr);
  WDFCOLLECTION collection;
  // With no attributes, the collection and both memory objects are parented to the driver.
  // Unloading therefore frees the one not deleted explicitly.
  ASSERT_EQ(WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &collection), STATUS_SUCCESS);
  WDFMEMORY a, b;
  PVOID bufferA;
  ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0, 100, &a, &bufferA), STATUS_SUCCESS);
  // The buffer output is optional, so b is created without asking for its address.
  ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0, 10, &b, nullptr), STATUS_SUCCESS);
  // The pool reports the requested sizes, 100 + 10 = 110 bytes, while both memory objects live.
  EXPECT_EQ(system.pool.OutstandingBytes(), 110u);
  WdfCollectionAdd(collection, a);
  WdfCollectionAdd(collection, b);
  EXPECT_EQ(WdfCollectionGetCount(collection), 2u);
  EXPECT_EQ(WdfCollectionGetFirstItem(collection), a);
  WdfCollectionRemove(collection, a);
  // Removing a shifts b down to index 0. Index 1 is then past the end and returns null rather than
  // failing.
  EXPECT_EQ(WdfCollectionGetItem(collection, 0), b);
  EXPECT_EQ(WdfCollectionGetItem(collection, 1), nullptr);
  size_t size = 0;
  // Removing a from the collection did not delete it, so its buffer and size of 100 are still
  // reported.
  EXPECT_EQ(WdfMemoryGetBuffer(a, &size), bufferA);
  EXPECT_EQ(size, 100u);
  WdfObjectDelete(a);
  // Deleting a returns its 100 bytes, leaving b's 10.
  EXPECT_EQ(system.pool.OutstandingBytes(), 10u);
  kxsim::UnloadDriver(*driver);  // the driver's children go with it
  EXPECT_EQ(system.pool.OutstandingBytes(), 0u);
}

}  // namespace
