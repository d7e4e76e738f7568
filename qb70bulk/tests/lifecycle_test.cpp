// A device's life after its first start, driven as the platform drives it:
// stop and restart (resource rebalance), surprise removal during
// preparation and with handles open, system sleep with reads pending, and
// a device that no longer answers when it is suspended.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/driver.h"
#include "core/product_identity.h"
#include "start_rig.h"
#include "transport_fixture.h"

namespace kxtest {
namespace {

int CountEvents(kxsim::System& system, uint32_t id) {
  const auto entries = system.eventLog.Entries();
  return static_cast<int>(std::count_if(entries.begin(), entries.end(), [id](const auto& e) { return e.messageId == id; }));
}

class LifecycleTest : public TransportTest {};

TEST_F(LifecycleTest, StopAndRestartRebuildEverythingAndLeakNothing) {
  Start(6);
  const size_t started = host.system.pool.OutstandingBlocks();
  const WDFFILEOBJECT h = Open();
  auto pending = PendRead(h, 64);

  ASSERT_EQ(host.system.pnp.StopDevice(*device.node), STATUS_SUCCESS);
  // Release: reads cancelled, the reader stopped for good, the records and
  // the bus interface given back. The configuration block and the pipes
  // stay with the USB target until the next start replaces them.
  ASSERT_TRUE(pending.Done());
  EXPECT_EQ(pending.Status(), STATUS_CANCELLED);
  EXPECT_EQ(ReadShared(&ctx->ReaderRunning), 0);
  EXPECT_EQ(ReadShared(&ctx->BasicCapsValid), 0);
  EXPECT_EQ(ctx->BasicCaps.DeviceLayout, nullptr);
  EXPECT_EQ(ctx->AnswerBuffer, nullptr);
  EXPECT_EQ(wheel->Port().busInterfaceReferences.load(), 0);
  const size_t stopped = host.system.pool.OutstandingBlocks();
  EXPECT_LT(stopped, started - 8200);  // the ready entries and their buffers went
  EXPECT_EQ(StartContinuousReader(wdf, 1), STATUS_INVALID_DEVICE_STATE);  // no records: nothing to start

  wheel->Port().ClearTranscript();
  ASSERT_EQ(host.system.pnp.StartDevice(*device.node), STATUS_SUCCESS);
  host.system.scheduler.Settle();
  EXPECT_EQ(host.system.pool.OutstandingBlocks(), started);  // the old configuration block and pipes went
  EXPECT_EQ(CountEvents(host.system, 0x40070001), 2);
  EXPECT_FALSE(wheel->Port().Transcript().empty());  // prepared from the device again
  // The reader and the read queue work again.
  EXPECT_EQ(ReadShared(&ctx->ReaderRunning), 1);
  EXPECT_EQ(ReadShared(&ctx->ReadyCount), 8200);
  auto read = PendRead(h, 64);
  EXPECT_FALSE(read.Done());
  DeviceSends({7, 7});
  ASSERT_TRUE(read.Done());
  EXPECT_EQ(read.Result().output, AsRead({7, 7}));
  // Every further stop and start leaves the same behind.
  ASSERT_EQ(host.system.pnp.StopDevice(*device.node), STATUS_SUCCESS);
  EXPECT_EQ(host.system.pool.OutstandingBlocks(), stopped);
  ASSERT_EQ(host.system.pnp.StartDevice(*device.node), STATUS_SUCCESS);
  EXPECT_EQ(host.system.pool.OutstandingBlocks(), started);
}

TEST(Lifecycle, SurpriseRemovalDuringPreparationLeavesNothing) {
  StartRig rig(MakeShapedWheel(6));
  rig.Add(6);
  const std::string pdo = rig.Pdo();
  // Pulled out while preparation waits for the device to settle.
  rig.host.system.scheduler.ScheduleAfter(kxsim::Ms(500), [&rig] { rig.host.bus->UnplugLater(rig.device); });
  EXPECT_EQ(rig.Start(), STATUS_NO_SUCH_DEVICE);
  rig.host.system.pnp.WaitIdle();
  EXPECT_TRUE(rig.host.system.DeviceNodes().empty());  // removed and forgotten
  std::vector<std::string> texts;
  for (const auto& e : rig.Events()) texts.push_back(e.text);
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "StartDevice failure for device " + pdo + ", Results:Code:12 status:c000000e."),
            texts.end());
  EXPECT_EQ(CountEvents(rig.host.system, 0x40070001), 0);
  kxsim::System& s = rig.host.system;
  EXPECT_EQ(s.pool.OutstandingBlocks(), rig.blocksBeforePlug) << s.pool.DescribeOutstanding();
  EXPECT_EQ(s.frameworkObjects.load(), 1);
  EXPECT_EQ(s.registry.OpenHandleCount(), 0u);
  rig.device.node = nullptr;  // gone with the removal
}

TEST_F(LifecycleTest, SurpriseRemovalCancelsReadsAndDisablesEachInterfaceOnce) {
  Start(24);
  const WDFFILEOBJECT h = Open();
  auto pending = PendRead(h, 512);
  kxdev::PluggedDevice unplugged = device;
  host.bus->Unplug(unplugged);
  // The device stays until its handle closes; its reads are cancelled and
  // its interfaces are gone already.
  ASSERT_TRUE(pending.Done());
  EXPECT_EQ(pending.Status(), STATUS_CANCELLED);
  EXPECT_EQ(ReadShared(&ctx->DfuInterfaceEnabled), 0);
  EXPECT_EQ(ctx->DfuCallbackObject, nullptr);
  EXPECT_EQ(host.system.callbacks.OutstandingReferences(), 0);
  EXPECT_TRUE(host.system.callbacks.Find(u"\\Callback\\KxStmDfu32ClassDrvNot").has_value());  // permanent
  ASSERT_EQ(host.system.DeviceNodes().size(), 1u);
  Close(h);
  host.system.pnp.WaitIdle();
  EXPECT_TRUE(host.system.DeviceNodes().empty());
  // One arrival and one removal of each interface.
  std::map<std::u16string, std::pair<int, int>> changes;
  for (const auto& c : host.system.InterfaceChanges()) (c.enabled ? changes[c.symbolicLink].first : changes[c.symbolicLink].second)++;
  ASSERT_EQ(changes.size(), 2u);
  for (const auto& [link, counts] : changes) EXPECT_EQ(counts, std::make_pair(1, 1)) << kxsim::Utf8(link);
  device.node = nullptr;
}

TEST(Lifecycle, HandlesLeftOpenCloseAsTheirProcessEnds) {
  TransportUnit unit;
  ASSERT_EQ(unit.Start(10), STATUS_SUCCESS);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  WDFFILEOBJECT first = kxsim::fx::OpenHandle(*unit.device.node, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  ASSERT_NE(kxsim::fx::OpenHandle(*unit.device.node, &status), nullptr);
  auto read = kxsim::fx::NewIoControl(first, kPendReadCode, {}, 64);
  PendBulkReadRequest(unit.wdf, read.request);
  kxsim::DeviceNode* node = unit.device.node;
  unit.host.bus->Unplug(unit.device);
  ASSERT_EQ(node->openHandles.load(), 2);  // the removal waits for them
  kxsim::fx::CloseOpenHandles(*node);
  ASSERT_TRUE(read.Done());
  EXPECT_EQ(read.Status(), STATUS_CANCELLED);
  unit.host.system.pnp.WaitIdle();
  EXPECT_TRUE(unit.host.system.DeviceNodes().empty());
}

TEST_F(LifecycleTest, SleepKeepsPendingReadsAndTheReaderResumes) {
  Start(6);
  const WDFFILEOBJECT h = Open();
  auto first = PendRead(h, 64);
  auto second = PendRead(h, 64);
  InterlockedExchange(&ctx->TargetedCode, 3);
  InterlockedExchange(&ctx->TargetedCaptureEnabled, 1);
  DeviceSends({3, 1});  // captured, and taken by the first read
  ASSERT_TRUE(first.Done());
  ASSERT_EQ(host.system.pnp.SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(device.node->powerState, PowerDeviceD3);
  EXPECT_TRUE(wheel->Port().suspended);
  EXPECT_EQ(ReadShared(&ctx->ReaderRunning), 0);
  EXPECT_FALSE(second.Done());  // the device answered the suspend probe
  wheel->Send({3, 2});          // waits in the device: nothing reads while asleep
  host.system.scheduler.Settle();
  EXPECT_FALSE(second.Done());
  EXPECT_EQ(ReadShared(&ctx->FilledCount), 1);

  ASSERT_EQ(host.system.pnp.SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
  host.system.scheduler.Settle();
  EXPECT_EQ(device.node->powerState, PowerDeviceD0);
  EXPECT_FALSE(wheel->Port().suspended);
  ASSERT_TRUE(second.Done());
  EXPECT_EQ(second.Result().output, AsRead({3, 2}));
  // The same pool: one ready entry per captured packet fewer.
  EXPECT_EQ(ReadShared(&ctx->FilledCount), 2);
  EXPECT_EQ(ReadShared(&ctx->ReadyCount), 8198);
  TransferAllFilledTargetedBulkBuffersToReadyList(wdf);
}

TEST_F(LifecycleTest, ADeviceGoneAtSuspendHasItsReadsCancelledUntilTheNextStart) {
  Start(10);
  const WDFFILEOBJECT h = Open();
  auto pending = PendRead(h, 64);
  wheel->Port().Disconnect();  // gone, though nobody told the system yet
  ASSERT_EQ(host.system.pnp.SetSystemPowerState(PowerSystemSleeping1), STATUS_SUCCESS);
  ASSERT_TRUE(pending.Done());
  EXPECT_EQ(pending.Status(), STATUS_CANCELLED);
  ASSERT_EQ(host.system.pnp.SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
  auto refused = PendRead(h, 64);  // the read queue takes nothing until it is started again
  ASSERT_TRUE(refused.Done());
  EXPECT_FALSE(NT_SUCCESS(refused.Status()));
}

TEST(Lifecycle, EveryDeviceObjectGetsItsOwnIdentity) {
  kxwbulk::Host host;
  auto first = host.PlugProduct(6);
  auto second = host.PlugProduct(6);
  const ULONG64 a = kxwbulk::Host::Context(first)->DeviceUniqueId;
  const ULONG64 b = kxwbulk::Host::Context(second)->DeviceUniqueId;
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  host.bus->Unplug(first);
  auto again = host.PlugProduct(6);  // a new device object: a value never given before
  const ULONG64 c = kxwbulk::Host::Context(again)->DeviceUniqueId;
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
}

}  // namespace
}  // namespace kxtest
