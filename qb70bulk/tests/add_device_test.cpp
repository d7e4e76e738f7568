// Adding devices: the device object, context, queues and interface, the
// outcome in the event log, and every failure of add with nothing leaked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/driver.h"
#include "core/product_identity.h"
#include "host/kxwbulk_host.h"
#include "kxsim/framework_host.h"

namespace {

// Event-log texts in order, so a whole log can be compared with one vector.
std::vector<std::string> Texts(kxsim::System& system) {
  std::vector<std::string> texts;
  for (const auto& e : system.eventLog.Entries()) texts.push_back(e.text);
  return texts;
}

// Types run from 1 to QB70_PRODUCT_TYPE_COUNT, each on a fresh host, so the log and interface list
// hold only that one device.
TEST(AddDevice, EveryProductTypeIsAddedWithItsInterfaceAndOutcome) {
  for (ULONG type = 1; type <= QB70_PRODUCT_TYPE_COUNT; ++type) {
    SCOPED_TRACE("product type " + std::to_string(type));
    kxwbulk::Host host;
    host.system.pnp.HoldStarts(true);  // the device as add leaves it
    auto device = host.PlugProduct(type);
    ASSERT_TRUE(device.Added());
    // Starts are held, so the start reports pending instead of running.
    EXPECT_EQ(device.startStatus, STATUS_PENDING);
    PFDO_DATA context = kxwbulk::Host::Context(device);
    EXPECT_EQ(context->ProductType, type);
    EXPECT_EQ(context->PhysicalDeviceObject, &device.node->pdo);
    // The lower device object expected here is the PDO itself.
    EXPECT_EQ(context->LowerDeviceObject, &device.node->pdo);
    EXPECT_EQ(context->FunctionalDeviceObject, device.node->fdo);
    EXPECT_EQ(context->DriverObject, &host.driver->object);
    // Only types 24 and 25 have the DFU interface; both flags and the stored GUID follow from
    // that.
    const bool dfu = type == 24 || type == 25;
    EXPECT_EQ(context->HasDfuInterface, dfu ? 1 : 0);
    EXPECT_EQ(context->RegisterDfuInterface, dfu ? 1 : 0);
    EXPECT_EQ(context->DfuInterfaceGuid == QB70_DFU_INTERFACE_GUID, dfu);

    auto interfaces = host.system.Interfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    // The class GUID table is indexed by the product type itself.
    EXPECT_EQ(interfaces[0].classGuid, QB70_INTERFACE_CLASS_GUIDS[type]);
    EXPECT_FALSE(interfaces[0].enabled);  // enabled when the device starts

    const std::string pdo = device.node->pdoName;
    // Exactly two entries: the announcement carrying the product code, then the success with code
    // 0 and status 0.
    EXPECT_EQ(Texts(host.system),
              (std::vector<std::string>{"AddDevice: device:" + pdo + " ProductCode:" + std::to_string(type) + ".",
                                        "AddDevice: succeeded for device " + pdo + ", Results:Code:0 status:0."}));
    EXPECT_EQ(host.system.eventLog.Entries()[1].messageId, 0x40070004u);

    // The interface is enabled once the device has started.
    ASSERT_EQ(host.system.pnp.StartDevice(*device.node), STATUS_SUCCESS);
    EXPECT_TRUE(host.system.Interfaces()[0].enabled);
  }
}

// The range includes index 0, and every pair is compared once. No entry may equal the DFU GUID, so
// no product's interface can be mistaken for another's or for DFU.
TEST(AddDevice, InterfaceIdentifiersAreDistinctPerProduct) {
  for (ULONG a = 0; a <= QB70_PRODUCT_TYPE_COUNT; ++a) {
    EXPECT_FALSE(QB70_DFU_INTERFACE_GUID == QB70_INTERFACE_CLASS_GUIDS[a]);
    for (ULONG b = a + 1; b <= QB70_PRODUCT_TYPE_COUNT; ++b)
      EXPECT_FALSE(QB70_INTERFACE_CLASS_GUIDS[a] == QB70_INTERFACE_CLASS_GUIDS[b]) << a << " " << b;
  }
}

TEST(AddDevice, DeviceIsSetUpAsTheFrameworkExpects) {
  kxwbulk::Host host;
  host.system.pnp.HoldStarts(true);
  auto device = host.PlugProduct(6);
  ASSERT_TRUE(device.Added());
  // ViewDevice exposes the settings add gave the framework device, so the init choices can be
  // checked directly.
  auto view = kxsim::fx::ViewDevice(static_cast<WDFDEVICE>(device.node->frameworkDevice));
  EXPECT_TRUE(view.powerPageable);
  EXPECT_TRUE(view.surpriseRemovalOk);
  EXPECT_EQ(view.address, 0xFFFFFFFFu);
  EXPECT_EQ(view.uiNumber, 0xFFFFFFFFu);
  EXPECT_NE(view.pnp.EvtDevicePrepareHardware, nullptr);
  EXPECT_NE(view.pnp.EvtDeviceReleaseHardware, nullptr);
  EXPECT_NE(view.pnp.EvtDeviceSurpriseRemoval, nullptr);
  EXPECT_NE(view.fileConfig.EvtDeviceFileCreate, nullptr);
  EXPECT_NE(view.fileConfig.EvtFileCleanup, nullptr);
  EXPECT_TRUE(view.hasInCallerContext);
  ASSERT_EQ(view.queues.size(), 4u);
  // parallel default queue, sequential queue, read queue, notification queue
  EXPECT_EQ(view.queues[0].dispatchType, WdfIoQueueDispatchParallel);
  EXPECT_TRUE(view.queues[0].defaultQueue);
  EXPECT_EQ(view.queues[0].powerManaged, WdfTrue);
  EXPECT_TRUE(view.queues[0].allowZeroLength);
  EXPECT_TRUE(view.queues[0].hasDeviceControl);
  EXPECT_EQ(view.queues[1].dispatchType, WdfIoQueueDispatchSequential);
  EXPECT_FALSE(view.queues[1].defaultQueue);
  EXPECT_TRUE(view.queues[1].hasDeviceControl);
  // Queues 2 and 3 are manual and not power-managed, so the device's power state does not hold
  // them.
  for (int i : {2, 3}) {
    EXPECT_EQ(view.queues[i].dispatchType, WdfIoQueueDispatchManual);
    EXPECT_EQ(view.queues[i].powerManaged, WdfFalse);
  }
  // Before the start the device is not in D0: only the power-managed queues hold.
  EXPECT_FALSE(view.inD0);
  // With the device out of D0, i < 2 selects the two power-managed queues as the only held ones.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(view.queues[i].powerHeld, i < 2) << i;
  PFDO_DATA context = kxwbulk::Host::Context(device);
  // Both file-object collections start empty.
  EXPECT_EQ(WdfCollectionGetCount(context->OpenFileObjects), 0u);
  EXPECT_EQ(WdfCollectionGetCount(context->NotificationFileObjects), 0u);
  EXPECT_NE(context->BulkBufferLookaside, nullptr);
  EXPECT_NE(context->BufferEntryLookaside, nullptr);
  EXPECT_TRUE(IsListEmpty(&context->ReadyList));
  // AnswerEvent starts not signaled, and TargetedMutex starts unowned, which reads as state 1.
  EXPECT_EQ(KeReadStateEvent(&context->AnswerEvent), 0);
  EXPECT_EQ(KeReadStateMutex(&context->TargetedMutex), 1);
  // The instance string: the instance id without its last two "&" fields.
  EXPECT_EQ(std::u16string(context->InstanceString), kxsim::Utf16(device.node->instanceId.substr(0, 10)));
  // Byte size: 10 UTF-16 characters plus a terminator give 22 bytes, and 6 more make 28.
  EXPECT_EQ(context->InstanceStringSize, (10u + 1) * 2 + 6);
}

// Control requests are not part of this build yet: every one is completed
// at once as an unknown code, never left pending.
TEST(AddDevice, WorkNotYetBuiltIsRefusedWithoutStrandingRequests) {
  kxwbulk::Host host;
  auto device = host.PlugProduct(6);
  ASSERT_TRUE(device.Started());
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  PFDO_DATA context = kxwbulk::Host::Context(device);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // The requests are made on a file object, so a handle is opened first.
  WDFFILEOBJECT handle = kxsim::fx::OpenHandle(*device.node, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  const std::vector<uint8_t> input(4, 0x5A);
  // Each request goes straight to its callback with its own code, the same 4-byte input and an
  // output length. The result therefore shows that path's completion alone.
  auto inCaller = kxsim::fx::NewIoControl(handle, 0x222000, input, 848);
  QB70BulkDeviceEvtIoInCallerContext(wdf, inCaller.request);
  auto parallel = kxsim::fx::NewIoControl(handle, 0x222050, input, 64);
  QB70BulkDeviceEvtIoDeviceControlParallel(context->ParallelQueue, parallel.request, 64, 4, 0x222050);
  auto sequential = kxsim::fx::NewIoControl(handle, 0x222010, input, 4);
  QB70BulkDeviceEvtIoDeviceControlSequential(context->SequentialQueue, sequential.request, 4, 4, 0x222010);
  for (const auto* call : {&inCaller, &parallel, &sequential}) {
    ASSERT_TRUE(call->Done());
    EXPECT_EQ(call->Result().status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(call->Result().information, 0u);
  }
  // After the three completions, no request anywhere is still outstanding.
  EXPECT_EQ(kxsim::fx::OutstandingRequests(), 0u);
  kxsim::fx::CloseHandle(handle);
}

// A family vendor id with product id 0x0001 is not a known product. Add fails at step 2, before
// any device object exists, so the entry names the driver rather than a device.
TEST(AddDevice, UnknownProductFailsOnTheDriverObject) {
  kxwbulk::Host host;
  kxdev::DeviceIdentity identity;
  identity.vendorId = QB70_FAMILY_VENDOR_ID;
  identity.productId = 0x0001;
  auto device = host.bus->Plug(identity);
  EXPECT_EQ(device.addStatus, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(device.node->fdo, nullptr);
  auto entries = host.system.eventLog.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].messageId, 0xC0070006u);
  EXPECT_EQ(entries[0].text, "AddDevice: failure for driver kxwbulk, Results:Code:2 status:c0000001.");
  EXPECT_TRUE(host.system.Interfaces().empty());
}

// The instance string is the instance id cut before its second-to-last "&". For example,
// "7&1&2&3&4" loses "&3&4" and gives "7&1&2". Fewer than two "&" leave nothing to cut, and add
// fails at step 5.
TEST(AddDevice, InstanceStringRules) {
  struct Case {
    const char* instanceId;
    const char16_t* expected;  // null: add fails at step 5
  } cases[] = {
      {"6&2c9a8b1f&0&1", u"6&2c9a8b1f"},
      {"A&B&C", u"A"},
      {"7&1&2&3&4", u"7&1&2"},
      // One "&" in the instance id: the device id's "&" must not be used.
      {"6&2c9a8b1f", nullptr},
      {"NOAMPERSAND", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instanceId);
    kxwbulk::Host host;
    host.system.pnp.HoldStarts(true);  // a device without USB side: add alone
    // Product 9's identity with only the instance id replaced, so the cases differ in that alone.
    auto identity = kxwbulk::IdentityOfProduct(9);
    identity.instanceId = c.instanceId;
    auto device = host.bus->Plug(identity);
    if (c.expected != nullptr) {
      ASSERT_TRUE(device.Added());
      EXPECT_EQ(std::u16string(kxwbulk::Host::Context(device)->InstanceString), c.expected);
    } else {
      EXPECT_EQ(device.addStatus, STATUS_INSUFFICIENT_RESOURCES);
      auto entries = host.system.eventLog.Entries();
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.back().messageId, 0xC0070005u);
      EXPECT_EQ(entries.back().text, "AddDevice: failure for device " + device.node->pdoName +
                                         ", Results:Code:5 status:c000009a.");
    }
  }
}

// Every allocation add makes, in order, with the step it belongs to.
TEST(AddDevice, EachAllocationFailureFailsAddAtItsStepWithoutLeaks) {
  // A first run on its own host counts the allocations add makes for product 12. That count must
  // match the step list, so that each allocation is failed exactly once below.
  uint64_t allocations = 0;
  {
    kxwbulk::Host host;
    host.system.pnp.HoldStarts(true);  // add's allocations alone
    const uint64_t before = host.system.pool.AllocationCount();
    ASSERT_TRUE(host.PlugProduct(12).Added());
    allocations = host.system.pool.AllocationCount() - before;
  }
  // Step 5 appears twice because it makes two allocations.
  const std::vector<ULONG> expectedSteps = {2, 4, 5, 5, 11, 12, 13, 14, 15, 18, 19, 20, 21};
  ASSERT_EQ(allocations, expectedSteps.size());
  for (size_t i = 0; i < allocations; ++i) {
    SCOPED_TRACE("allocation " + std::to_string(i));
    kxwbulk::Host host;
    host.system.pnp.HoldStarts(true);
    const size_t baseline = host.system.pool.OutstandingBlocks();
    // The i-th allocation from now fails, the same position in the sequence the counting run
    // measured.
    host.system.pool.FailAllocationNumber(host.system.pool.AllocationCount() + i);
    auto device = host.PlugProduct(12);
    EXPECT_EQ(device.addStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(device.node->fdo, nullptr);
    // Every block taken before the failure has been freed again.
    EXPECT_EQ(host.system.pool.OutstandingBlocks(), baseline) << host.system.pool.DescribeOutstanding();
    // Only the driver object remains; the failed device's framework objects are all gone.
    EXPECT_EQ(host.system.frameworkObjects.load(), 1);  // the driver object alone
    const auto entries = host.system.eventLog.Entries();
    ASSERT_FALSE(entries.empty());
    const ULONG step = expectedSteps[i];
    // Failures at steps 1 to 4 are logged with the driver-level message id, later steps with the
    // device-level one, matching the unknown-product and instance-string cases.
    EXPECT_EQ(entries.back().messageId, step <= 4 ? 0xC0070006u : 0xC0070005u);
    EXPECT_NE(entries.back().text.find("Results:Code:" + std::to_string(step) + " status:c000009a."),
              std::string::npos)
        << entries.back().text;
    EXPECT_TRUE(host.system.Interfaces().empty());
  }
}

// Two units of the same product, so that freeing is checked for each context separately.
TEST(AddDevice, UnpluggingFreesTheContextsBlocks) {
  kxwbulk::Host host;
  const size_t baseline = host.system.pool.OutstandingBlocks();
  auto first = host.PlugProduct(18);
  auto second = host.PlugProduct(18);
  ASSERT_TRUE(first.Started() && second.Started());
  EXPECT_GT(host.system.pool.OutstandingBlocks(), baseline);
  host.bus->Unplug(first);
  host.bus->Unplug(second);
  EXPECT_EQ(host.system.pool.OutstandingBlocks(), baseline);
  // Unplugging also leaves no registry handle open.
  EXPECT_EQ(host.system.registry.OpenHandleCount(), 0u);
}

}  // namespace
