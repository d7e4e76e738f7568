// Device settings: defaults, the value-size rule, and reads of any value.
#include <gtest/gtest.h>

#include <cstring>

#include "core/settings.h"
#include "host/kxwbulk_host.h"

namespace {

// Gives the braced byte lists in the cases below the vector type the Case field expects.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

// With no values in the registry, the device context holds these defaults after the add.
TEST(Settings, DefaultsWhenNothingIsSet) {
  kxwbulk::Host host;
  auto device = host.PlugProduct(3);
  PFDO_DATA c = kxwbulk::Host::Context(device);
  EXPECT_EQ(c->NoUpdateHandshake, 1u);
  EXPECT_EQ(c->SectorSize, 0u);
  EXPECT_EQ(c->SerialModeWorkaround, 0u);
  EXPECT_EQ(c->SerialModeWorkaroundTestLimit, 100u);
  EXPECT_EQ(c->SendAllPackets, 0u);
  EXPECT_EQ(c->FailSectorNoInput, 1u);
  EXPECT_EQ(c->TimeoutWaitReadDeviceMemorySpace, 1000u);
  EXPECT_EQ(c->SavePartialAddressDumpRequestsToFile, 0u);
  EXPECT_EQ(c->NvdsDumpFilesAllowed, 0u);
}

// The value is set before the plug, so the add reads it. In these cases, values of 4 to 8 bytes
// give their first four bytes little-endian whatever the registry type, while values of 0, 2 or 9
// bytes leave the default of 1000.
TEST(Settings, ValueSizeAndTypeRules) {
  struct Case {
    const char* what;
    ULONG type;
    std::vector<uint8_t> data;
    ULONG expected;
  } cases[] = {
      {"4-byte DWORD", REG_DWORD, Bytes({0x34, 0x12, 0, 0}), 0x1234},
      {"2 bytes leave the default", REG_BINARY, Bytes({7, 0}), 1000},
      {"8 bytes give the first 4", REG_QWORD, Bytes({1, 0, 0, 0, 9, 9, 9, 9}), 1},
      {"9 bytes do not fit and leave the default", REG_BINARY, Bytes({1, 0, 0, 0, 9, 9, 9, 9, 9}), 1000},
      // u"12" with its NUL: 6 bytes, read as the number 0x00320031.
      {"a string of 6 bytes is read as a number", REG_SZ, Bytes({'1', 0, '2', 0, 0, 0}), 0x00320031},
      {"empty value leaves the default", REG_BINARY, {}, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kxwbulk::Host host;
    host.system.registry.SetValue(kxwbulk::Host::ParametersKeyPath(), "TimeoutWaitReadDeviceMemorySpace", c.type,
                                  c.data);
    auto device = host.PlugProduct(6);
    ASSERT_TRUE(device.Added());
    EXPECT_EQ(kxwbulk::Host::Context(device)->TimeoutWaitReadDeviceMemorySpace, c.expected);
  }
}

TEST(Settings, EverySettingIsReadFromTheParametersKey) {
  kxwbulk::Host host;
  // Every entry of the settings table gets its own value, 500 + i, under the driver's Parameters
  // key.
  for (ULONG i = 0; i < QB70_ADD_TIME_SETTING_COUNT; ++i)
    host.system.registry.SetDword(kxwbulk::Host::ParametersKeyPath(), kxsim::Utf8(QB70_ADD_TIME_SETTINGS[i].Name),
                                  500 + i);
  // The device's own hardware key is not where settings live.
  auto device = host.PlugProduct(18);
  PFDO_DATA c = kxwbulk::Host::Context(device);
  // Each field is reached through the table's member pointer, so each entry must point at the
  // field it names.
  for (ULONG i = 0; i < QB70_ADD_TIME_SETTING_COUNT; ++i)
    EXPECT_EQ(c->*QB70_ADD_TIME_SETTINGS[i].Field, 500 + i) << kxsim::Utf8(QB70_ADD_TIME_SETTINGS[i].Name);
  // NoUpdateHandshake receives 500, so it is the table's first entry.
  EXPECT_EQ(c->NoUpdateHandshake, 500u);
}

TEST(Settings, UnreadableKeyLeavesDefaultsAndAddSucceeds) {
  kxwbulk::Host host;
  host.system.registry.SetDword(kxwbulk::Host::ParametersKeyPath(), "NoUpdateHandshake", 0);
  // Opens of the Parameters key fail with STATUS_ACCESS_DENIED. The 0 stored there is never read,
  // the default of 1 stays, and the add still succeeds.
  host.system.registry.FailOpensContaining("\\Services\\kxwbulk\\Parameters", STATUS_ACCESS_DENIED);
  auto device = host.PlugProduct(10);
  ASSERT_TRUE(device.Added());
  EXPECT_EQ(kxwbulk::Host::Context(device)->NoUpdateHandshake, 1u);
  EXPECT_NE(host.system.eventLog.Entries().back().text.find("Code:0 status:0"), std::string::npos);
}

// A read of any value fills the output only on success. A missing value, a value too long for a
// ULONG, and a failed pool allocation each leave it at 5 and return their own status.
TEST(Settings, GlobalParameterReadsAnyValueAndReportsItsStatus) {
  kxwbulk::Host host;
  auto device = host.PlugProduct(10);
  auto wdfDevice = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  host.system.registry.SetDword(kxwbulk::Host::ParametersKeyPath(), "AnyValue", 77);
  ULONG value = 5;
  EXPECT_EQ(ReadRegGlobalParameterDword(wdfDevice, u"AnyValue", &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 77u);
  value = 5;
  EXPECT_EQ(ReadRegGlobalParameterDword(wdfDevice, u"Missing", &value), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(value, 5u);
  host.system.registry.SetValue(kxwbulk::Host::ParametersKeyPath(), "Long", REG_BINARY, std::vector<uint8_t>(12, 1));
  EXPECT_EQ(ReadRegGlobalParameterDword(wdfDevice, u"Long", &value), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(value, 5u);
  // Makes an allocation made by the next read fail, so the read reports
  // STATUS_INSUFFICIENT_RESOURCES.
  host.system.pool.FailAllocationNumber(host.system.pool.AllocationCount());
  EXPECT_EQ(ReadRegGlobalParameterDword(wdfDevice, u"AnyValue", &value), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(value, 5u);
}

// Calling the key creation again after the add finds the handle already set, keeps it, and opens
// no second handle.
TEST(Settings, ParametersSubkeyOfTheHardwareKeyIsCreatedOnce) {
  kxwbulk::Host host;
  auto device = host.PlugProduct(10);
  PFDO_DATA c = kxwbulk::Host::Context(device);
  ASSERT_EQ(qb70utils_CreateDriverRegistryKeys(c->PhysicalDeviceObject, &c->BasicCaps, &c->DeviceParametersKey,
                                               &Qb70Driver.DriverRegistryPath),
            STATUS_SUCCESS);
  HANDLE first = c->DeviceParametersKey;
  EXPECT_TRUE(host.system.registry.KeyExists(device.node->HardwareKeyPath() + "\\Parameters"));
  EXPECT_EQ(qb70utils_CreateDriverRegistryKeys(c->PhysicalDeviceObject, &c->BasicCaps, &c->DeviceParametersKey,
                                               &Qb70Driver.DriverRegistryPath),
            STATUS_SUCCESS);
  EXPECT_EQ(c->DeviceParametersKey, first);
  EXPECT_EQ(host.system.registry.OpenHandleCount(), 1u);  // closed by the context's clean-up
}

}  // namespace
