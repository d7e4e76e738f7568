// Driver entry: the driver-wide state, its failures, the CRC and the timer
// resolution count.
#include <gtest/gtest.h>

#include "core/driver.h"
#include "host/kxwbulk_host.h"
#include "kxsim/driver_loader.h"

namespace {

TEST(DriverEntry, BuildsTheParametersKeyPath) {
  kxwbulk::Host host;
  ASSERT_EQ(host.driver->entryStatus, STATUS_SUCCESS);
  // ParametersKeyPath.Length counts bytes, so halving it gives the number of UTF-16 units that the
  // expected path is compared against.
  const std::u16string path(Qb70Driver.ParametersKeyPath.Buffer, Qb70Driver.ParametersKeyPath.Length / 2);
  EXPECT_EQ(path, kxsim::Utf16(kxwbulk::Host::ParametersKeyPath()));
  EXPECT_EQ(Qb70Driver.ParametersKeyPath.Buffer[path.size()], 0);  // NUL-terminated
  // The buffer's capacity is pinned to the registry path's byte length plus a fixed 26 bytes, so
  // any change in how much room entry reserves shows up here.
  EXPECT_EQ(Qb70Driver.ParametersKeyPath.MaximumLength, Qb70Driver.DriverRegistryPath.Length + 26);
}

TEST(DriverEntry, AllocationFailuresFailEntryWithoutLeaks) {
  // Fails in turn the first, second and third pool allocation after the system starts. That
  // assumes entry makes at least three, and every one of them must end entry with insufficient
  // resources, with no pool block or framework object left behind.
  for (int failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE(failing);
    kxsim::System system;
    system.pool.FailAllocationNumber(system.pool.AllocationCount() + failing);
    auto driver = kxsim::LoadDriver(system, "kxwbulk", DriverEntry, nullptr);
    EXPECT_EQ(driver->entryStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(system.pool.OutstandingBlocks(), 0u) << system.pool.DescribeOutstanding();
    EXPECT_EQ(system.frameworkObjects.load(), 0);
  }
}

TEST(Crc16, KnownAnswers) {
  kxwbulk::Host host;
  const UCHAR check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // The XMODEM check string must give its published check value. Zero length returns the zero
  // initial value, and the single byte 0x01 picks out the table entry equal to the polynomial.
  EXPECT_EQ(Crc16(check, sizeof check), 0x31C3);  // CRC-16/XMODEM check value
  EXPECT_EQ(Crc16(check, 0), 0);
  const UCHAR one[] = {0x01};
  EXPECT_EQ(Crc16(one, 1), 0x1021);
  EXPECT_EQ(Qb70Driver.Crc16Table[0x80], 0x9188);
}

TEST(TimerResolution, RequestedOnceWhileAnyUserHoldsIt) {
  kxwbulk::Host host;
  // Acquiring twice issues one set request, so the raised resolution is counted per user and not
  // requested again.
  AcquireTimerResolution();
  AcquireTimerResolution();
  auto state = host.system.TimerResolutionState();
  EXPECT_EQ(state.setRequests, 1);
  EXPECT_TRUE(state.raised);
  // The first release leaves it raised because a user still holds it, and only the second release
  // sends the one release request. Acquiring afterwards must request again, which brings the set
  // count to 2.
  ReleaseTimerResolution();
  EXPECT_TRUE(host.system.TimerResolutionState().raised);
  ReleaseTimerResolution();
  state = host.system.TimerResolutionState();
  EXPECT_FALSE(state.raised);
  EXPECT_EQ(state.releaseRequests, 1);
  AcquireTimerResolution();
  EXPECT_EQ(host.system.TimerResolutionState().setRequests, 2);
  ReleaseTimerResolution();
}

}  // namespace
