// The mode command's work item against requests that outlive their time
// limit, removal while it runs, and stop followed by a second start.
#include <gtest/gtest.h>

#include "fixture.h"

namespace kxredevira::testing {
namespace {

using kxdev::TransferFault;
constexpr kxsim::Ticks kFiveSeconds = 5 * kxsim::kTicksPerSecond;

// Plugs a unit of the product type with its start held, so that faults can
// be set before the start sends anything.
kxdev::PluggedDevice PlugHeld(Host& host, ULONG productType) {
  host.system.pnp.HoldStarts(true);
  kxdev::PluggedDevice device = host.PlugProduct(productType);
  host.system.pnp.HoldStarts(false);
  return device;
}

std::string OutcomeOf(Host& host, const kxdev::PluggedDevice& device, uint8_t request) {
  for (const kxsim::UsbExchange& e : host.Transcript(device))
    if (e.kind == kxsim::UsbExchange::Kind::Setup && e.setup.bRequest == request) return e.outcome;
  return "";
}

// A status read that is never answered is cancelled after 5 s (else the
// work item would wait for ever); the mode command follows it.
TEST(TimeLimit, UnansweredStatusReadIsCancelledThenTheCommandIsSent) {
  Host host;
  kxdev::PluggedDevice device = PlugHeld(host, 18);
  host.Wheel(device)->FailNext(KX_HID_REQUEST_STATUS, {TransferFault::Kind::Never, 0, 0});
  ASSERT_EQ(host.system.pnp.StartDevice(*device.node), STATUS_SUCCESS);
  host.Drain();
  const std::vector<kxdev::HidRequestSeen> seen = host.Wheel(device)->Requests();
  const auto read = FindRequest(seen, KX_HID_REQUEST_STATUS);
  const auto command = FindRequest(seen, KX_HID_REQUEST_SET_MODE);
  ASSERT_TRUE(read);
  ASSERT_TRUE(command);
  EXPECT_EQ(OutcomeOf(host, device, KX_HID_REQUEST_STATUS), "never");
  EXPECT_GE(command->time - read->time, kFiveSeconds);
  EXPECT_EQ(host.Wheel(device)->DeviceCode(), KX_HID_DEVICE_CODE_EXTENDED);
}

// An unanswered mode query holds the start for 5 s and leaves the standard code.
TEST(TimeLimit, UnansweredModeQueryGivesTheStandardCode) {
  Host host;
  kxdev::PluggedDevice device = PlugHeld(host, 11);
  host.Wheel(device)->FailNext(KX_HID_REQUEST_MODE_QUERY, {TransferFault::Kind::Never, 0, 0});
  const kxsim::Ticks before = host.system.scheduler.Now();
  ASSERT_EQ(host.system.pnp.StartDevice(*device.node), STATUS_SUCCESS);
  EXPECT_GE(host.system.scheduler.Now() - before, kFiveSeconds);
  host.Drain();
  const auto command = FindRequest(host.Wheel(device)->Requests(), KX_HID_REQUEST_SET_MODE);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->setup.wValue, KX_HID_DEVICE_CODE_STANDARD);
}

// An answer that comes late but within the limit counts.
TEST(TimeLimit, LateStatusReadWithinTheLimitCompletes) {
  Host host;
  kxdev::PluggedDevice device = PlugHeld(host, 10);
  host.Wheel(device)->FailNext(KX_HID_REQUEST_STATUS, {TransferFault::Kind::Late, 0, kxsim::Ms(4000)});
  ASSERT_EQ(host.system.pnp.StartDevice(*device.node), STATUS_SUCCESS);
  host.Drain();
  EXPECT_EQ(OutcomeOf(host, device, KX_HID_REQUEST_STATUS), "late");
  EXPECT_TRUE(FindRequest(host.Wheel(device)->Requests(), KX_HID_REQUEST_SET_MODE));
}

// A command that is stalled or never answered is not repeated and does not
// change the start's result.
TEST(TimeLimit, FailedCommandIsNotRetried) {
  for (TransferFault::Kind kind : {TransferFault::Kind::Stall, TransferFault::Kind::Never}) {
    Host host;
    kxdev::PluggedDevice device = PlugHeld(host, 18);
    host.Wheel(device)->FailNext(KX_HID_REQUEST_SET_MODE, {kind, 0, 0});
    ASSERT_EQ(host.system.pnp.StartDevice(*device.node), STATUS_SUCCESS);
    host.Drain();
    const std::vector<kxdev::HidRequestSeen> seen = host.Wheel(device)->Requests();
    EXPECT_TRUE(FindRequest(seen, KX_HID_REQUEST_SET_MODE));
    EXPECT_FALSE(FindRequest(seen, KX_HID_REQUEST_SET_MODE, 1));
    EXPECT_EQ(host.Wheel(device)->DeviceCode(), KX_HID_DEVICE_CODE_STANDARD);
    EXPECT_TRUE(InterfaceEnabled(host, device.node));
  }
}

// Removal that arrives while the work item waits for its status read waits
// until the item has sent the command and finished.
TEST(Removal, WaitsForTheRunningWorkItem) {
  Host host;
  kxdev::PluggedDevice device = PlugHeld(host, 18);
  kxdev::HidModeWheel& wheel = *host.Wheel(device);
  wheel.FailNext(KX_HID_REQUEST_STATUS, {TransferFault::Kind::Never, 0, 0});
  ASSERT_EQ(host.system.pnp.StartDevice(*device.node), STATUS_SUCCESS);
  host.system.scheduler.Sleep(kxsim::Ms(1000));
  ASSERT_TRUE(FindRequest(wheel.Requests(), KX_HID_REQUEST_STATUS));
  ASSERT_FALSE(FindRequest(wheel.Requests(), KX_HID_REQUEST_SET_MODE));

  EXPECT_EQ(host.system.pnp.RemoveDevice(*device.node), STATUS_SUCCESS);
  const auto command = FindRequest(wheel.Requests(), KX_HID_REQUEST_SET_MODE);
  ASSERT_TRUE(command);
  EXPECT_LE(command->time, host.system.scheduler.Now());
  EXPECT_EQ(device.node->fdo, nullptr);
  EXPECT_FALSE(InterfaceEnabled(host, device.node));
}

// A removal that arrives before the work item has run still lets it send.
TEST(Removal, RightAfterTheStartWaitsForTheWorkItem) {
  Host host;
  kxdev::PluggedDevice device = host.PlugProduct(20);
  EXPECT_EQ(host.system.pnp.RemoveDevice(*device.node), STATUS_SUCCESS);
  EXPECT_TRUE(FindRequest(host.Wheel(device)->Requests(), KX_HID_REQUEST_SET_MODE));
}

// The wheel pulled out while the status read waits: the work item ends with
// failed requests and the stack goes.
TEST(Removal, SurpriseRemovalDuringTheWorkItem) {
  Host host;
  kxdev::PluggedDevice device = PlugHeld(host, 18);
  kxdev::HidModeWheel& wheel = *host.Wheel(device);
  wheel.FailNext(KX_HID_REQUEST_STATUS, {TransferFault::Kind::Never, 0, 0});
  ASSERT_EQ(host.system.pnp.StartDevice(*device.node), STATUS_SUCCESS);
  host.system.scheduler.Sleep(kxsim::Ms(1000));
  host.bus->Unplug(device);
  host.Drain();
  EXPECT_FALSE(FindRequest(wheel.Requests(), KX_HID_REQUEST_SET_MODE));
  const std::vector<kxsim::InterfaceChange> changes = host.system.InterfaceChanges();
  ASSERT_FALSE(changes.empty());
  EXPECT_FALSE(changes.back().enabled);
}

// A stop and a second start read the descriptors again and send the command
// again, after the second start has finished (here the enabling of the
// interface takes 200 ms).
TEST(Restart, SecondStartSendsAgainAfterItHasFinished) {
  Host host;
  kxdev::PluggedDevice device = host.PlugProduct(18);
  host.Drain();
  kxdev::HidModeWheel& wheel = *host.Wheel(device);
  ASSERT_EQ(wheel.Requests().size(), 2u);

  ASSERT_EQ(host.system.pnp.StopDevice(*device.node), STATUS_SUCCESS);
  host.system.interfaceStateDelay = kxsim::Ms(200);
  const kxsim::Ticks restart = host.system.scheduler.Now();
  EXPECT_TRUE(NT_SUCCESS(host.system.pnp.StartDevice(*device.node)));
  host.Drain();
  host.system.interfaceStateDelay = 0;

  const std::vector<kxdev::HidRequestSeen> seen = wheel.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].setup.bRequest, KX_HID_REQUEST_STATUS);
  EXPECT_EQ(seen[3].setup.bRequest, KX_HID_REQUEST_SET_MODE);
  EXPECT_GE(seen[2].time - restart, kxsim::Ms(200));

  int deviceDescriptorReads = 0;
  for (const std::string& setup : SetupsSeen(host, device)) deviceDescriptorReads += setup == "80 06 0100 0000 0012";
  EXPECT_EQ(deviceDescriptorReads, 2);
}

}  // namespace
}  // namespace kxredevira::testing

namespace kxredevira::testing {
namespace {

// The driver's pool tag, as a debugger shows its blocks ("RdvI").
constexpr uint32_t kDriverTag = 'R' | 'd' << 8 | 'v' << 16 | 'I' << 24;

// Each of the driver's own allocations during add, start and the mode
// command made to fail in turn: the device either fails to start or
// starts, nothing leaks (the machine checks its pool when it shuts down),
// and a command, when sent, carries the product's code.
TEST(AllocationFailure, EveryDriverAllocationOfAStartCanFail) {
  int allocations = 0;
  {
    Host host;
    host.system.pool.FailWhen([&](size_t, uint32_t tag) {
      allocations += tag == kDriverTag;
      return false;
    });
    host.PlugProduct(11);
    host.Drain();
    host.bus->UnplugAll();
    host.system.pool.ClearFailures();
  }
  ASSERT_GT(allocations, 5);
  for (int failing = 0; failing < allocations; ++failing) {
    SCOPED_TRACE("driver allocation " + std::to_string(failing));
    Host host;
    int seen = 0;
    host.system.pool.FailWhen([&](size_t, uint32_t tag) { return tag == kDriverTag && seen++ == failing; });
    kxdev::PluggedDevice device = host.PlugProduct(11);
    host.Drain();
    const auto command = FindRequest(host.Wheel(device)->Requests(), KX_HID_REQUEST_SET_MODE);
    host.bus->UnplugAll();
    host.system.pool.ClearFailures();
    if (!NT_SUCCESS(device.startStatus) || !NT_SUCCESS(device.addStatus)) {
      EXPECT_FALSE(command);
    }
    if (command) {
      EXPECT_TRUE(command->setup.wValue == 11 || command->setup.wValue == 1);
    }
  }
}

}  // namespace
}  // namespace kxredevira::testing
