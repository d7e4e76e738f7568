// Power: the device request each system request turns into, the order in
// which requests reach the bottom of the stack, the early completion of a
// resume, and the requests that pass straight down.
#include <gtest/gtest.h>

#include "fixture.h"

namespace kxredevira::testing {
namespace {

// A power request as it reached the bus: "set S4" / "query D3" ...
std::string Text(const kxsim::PowerRequestSeen& r) {
  const char* verb = r.minor == IRP_MN_SET_POWER ? "set" : "query";
  return std::string(verb) + (r.system ? " S" + std::to_string(r.state - 1) : " D" + std::to_string(r.state - 1));
}

std::vector<std::string> PowerLog(kxsim::DeviceNode* node, size_t from = 0) {
  std::vector<std::string> out;
  const std::vector<kxsim::PowerRequestSeen> seen = node->PowerRequests();
  for (size_t i = from; i < seen.size(); ++i) out.push_back(Text(seen[i]));
  return out;
}

// The device power states kxRedevIra reported, with their times.
std::vector<kxsim::PowerStateReport> DriverReports(kxsim::DeviceNode* node) {
  std::vector<kxsim::PowerStateReport> out;
  for (const kxsim::PowerStateReport& r : node->PowerReports())
    if (r.reporter == "kxRedevIra") out.push_back(r);
  return out;
}

// The platform names the system states S0 (working) to S5 (shutdown); the
// request carries them as 1 to 6, as the device states D0-D3 are 1 to 4.
struct SleepCase {
  SYSTEM_POWER_STATE state;
  const char* name;
};

class SystemSleep : public ::testing::TestWithParam<SleepCase> {};

TEST_P(SystemSleep, AsksForD3AndOnResumeForD0) {
  const SYSTEM_POWER_STATE state = GetParam().state;
  const std::string s = "S" + std::to_string(state - 1);
  Host host;
  kxdev::PluggedDevice device = host.PlugProduct(10);
  host.Drain();
  const size_t before = device.node->PowerRequests().size();

  ASSERT_EQ(host.system.pnp.SetSystemPowerState(state), STATUS_SUCCESS);
  host.Drain();
  // The system request goes down first, then the device request made for it.
  EXPECT_EQ(PowerLog(device.node, before),
            (std::vector<std::string>{"query " + s, "query D3", "set " + s, "set D3"}));
  ASSERT_FALSE(DriverReports(device.node).empty());
  EXPECT_EQ(DriverReports(device.node).back().state, PowerDeviceD3);
  if (state == PowerSystemShutdown) return;

  const size_t asleep = device.node->PowerRequests().size();
  ASSERT_EQ(host.system.pnp.SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
  host.Drain();
  EXPECT_EQ(PowerLog(device.node, asleep), (std::vector<std::string>{"set S0", "set D0"}));
  EXPECT_EQ(DriverReports(device.node).back().state, PowerDeviceD0);
}

INSTANTIATE_TEST_SUITE_P(States, SystemSleep,
                         ::testing::Values(SleepCase{PowerSystemSleeping1, "S1"}, SleepCase{PowerSystemSleeping2, "S2"},
                                           SleepCase{PowerSystemSleeping3, "S3"},
                                           SleepCase{PowerSystemHibernate, "Hibernate"},
                                           SleepCase{PowerSystemShutdown, "Shutdown"}),
                         [](const auto& info) { return std::string(info.param.name); });

// On resume the system request completes as soon as the device request for
// D0 reaches the driver, before the hub has brought the device back.
TEST(Resume, SystemRequestCompletesBeforeTheDeviceIsPoweredUp) {
  Host host;
  kxdev::PluggedDevice device = host.PlugProduct(18);
  host.Drain();
  ASSERT_EQ(host.system.pnp.SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
  host.Drain();
  host.Wheel(device)->Port()->resumeLatency = kxsim::Ms(50);

  const kxsim::Ticks resume = host.system.scheduler.Now();
  ASSERT_EQ(host.system.pnp.SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
  const kxsim::Ticks systemDone = host.system.scheduler.Now();
  EXPECT_NE(DriverReports(device.node).back().state, PowerDeviceD0);

  host.system.scheduler.Sleep(kxsim::Ms(100));
  host.Drain();
  const kxsim::PowerStateReport last = DriverReports(device.node).back();
  EXPECT_EQ(last.state, PowerDeviceD0);
  // The driver records D0 only after the lower drivers have powered up.
  EXPECT_GE(last.time - resume, kxsim::Ms(50));
  EXPECT_LT(systemDone, last.time);
}

// A device request for the state the device already has takes the
// power-down path and reports nothing new.
TEST(DevicePower, SameStateIsPassedDownWithoutAReport) {
  Host host;
  kxdev::PluggedDevice device = host.PlugProduct(12);
  host.Drain();
  const size_t reports = DriverReports(device.node).size();
  const size_t before = device.node->PowerRequests().size();

  struct Done {
    KEVENT event;
    NTSTATUS status;
  } done{};
  KeInitializeEvent(&done.event, NotificationEvent, FALSE);
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  ASSERT_EQ(PoRequestPowerIrp(
                &device.node->pdo, IRP_MN_SET_POWER, d0,
                [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io) {
                  auto* d = static_cast<Done*>(context);
                  d->status = io->Status;
                  KeSetEvent(&d->event, IO_NO_INCREMENT, FALSE);
                },
                &done, nullptr),
            STATUS_PENDING);
  KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(done.status, STATUS_SUCCESS);
  EXPECT_EQ(PowerLog(device.node, before), std::vector<std::string>{"set D0"});
  EXPECT_EQ(DriverReports(device.node).size(), reports);
}

// Before the start every power request passes straight down: no device
// request is made and no state is reported.
TEST(DevicePower, NeverStartedDevicePassesSystemRequestsDown) {
  Host host;
  host.system.pnp.HoldStarts(true);
  kxdev::PluggedDevice device = host.PlugProduct(14);
  const size_t reports = DriverReports(device.node).size();
  ASSERT_EQ(host.system.pnp.SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(host.system.pnp.SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
  host.Drain();
  EXPECT_EQ(PowerLog(device.node), (std::vector<std::string>{"query S3", "set S3", "set S0"}));
  EXPECT_EQ(DriverReports(device.node).size(), reports);
  host.system.pnp.HoldStarts(false);
}

// Wait-wake and power-sequence requests reach the bus untouched (the bus
// answers both itself).
TEST(DevicePower, WaitWakeAndPowerSequencePassDown) {
  Host host;
  kxdev::PluggedDevice device = host.PlugProduct(20);
  host.Drain();
  EXPECT_EQ(kxsim::SendStackRequest(*device.node, IRP_MJ_POWER, IRP_MN_WAIT_WAKE), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(kxsim::SendStackRequest(*device.node, IRP_MJ_POWER, IRP_MN_POWER_SEQUENCE), STATUS_NOT_IMPLEMENTED);
}

// A system request the lower drivers fail is completed with that failure
// and makes no device request.
TEST(DevicePower, SystemRequestFailedBelowMakesNoDeviceRequest) {
  Host host;
  kxdev::PluggedDevice device = host.PlugProduct(10);
  host.Drain();
  const size_t before = device.node->PowerRequests().size();
  host.Wheel(device)->Port()->failNextSystemPower = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(host.system.pnp.SetSystemPowerState(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
  host.Drain();
  EXPECT_EQ(PowerLog(device.node, before), std::vector<std::string>{"query S3"});
  EXPECT_EQ(DriverReports(device.node).back().state, PowerDeviceD0);
}

// A power-up the lower drivers fail: the system has already resumed (the
// system request completed early) and the driver keeps D3.
TEST(Resume, PowerUpFailedBelowKeepsD3) {
  Host host;
  kxdev::PluggedDevice device = host.PlugProduct(11);
  host.Drain();
  ASSERT_EQ(host.system.pnp.SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
  host.Drain();
  host.Wheel(device)->Port()->failNextPowerUp = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(host.system.pnp.SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
  host.Drain();
  host.system.pnp.WaitIdle();
  EXPECT_EQ(DriverReports(device.node).back().state, PowerDeviceD3);
}

}  // namespace
}  // namespace kxredevira::testing
