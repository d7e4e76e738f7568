// The two settings under the service's Parameters key and the sizes their
// data must have to be taken.
#include <gtest/gtest.h>

#include "fixture.h"

namespace kxredevira::testing {
namespace {

// One registry value written under the Parameters key before the device is plugged. The data is
// raw bytes, so its length can differ from what `type` implies, and the size cases depend on that.
struct Setting {
  const char* name;
  ULONG type;
  std::vector<uint8_t> data;
};

// `productType` picks the product that is plugged. `settings` are all written before the plug.
struct SettingsCase {
  const char* name;
  ULONG productType;
  std::vector<Setting> settings;
  std::optional<USHORT> code;  // the mode command's value; none: no vendor request at all
};

class Settings : public ::testing::TestWithParam<SettingsCase> {};

// The settings are written before PlugProduct, so the start reads them. In every case the start
// must succeed and the interface must be enabled, even when no vendor request is sent. When a code
// is expected, the first set-mode request must carry it as wValue.
TEST_P(Settings, DecideTheCommand) {
  const SettingsCase& c = GetParam();
  Host host;
  for (const Setting& s : c.settings) host.system.registry.SetValue(Host::ParametersKeyPath(), s.name, s.type, s.data);
  kxdev::PluggedDevice device = host.PlugProduct(c.productType);
  host.Drain();
  ASSERT_EQ(device.startStatus, STATUS_SUCCESS);
  EXPECT_TRUE(InterfaceEnabled(host, device.node));
  const std::vector<kxdev::HidRequestSeen> seen = host.Wheel(device)->Requests();
  if (!c.code) {
    // The streamed text is evaluated only when the expectation fails, so `seen.front()` is reached
    // only when `seen` is not empty.
    EXPECT_TRUE(seen.empty()) << "first request " << SetupText(seen.front().setup);
    return;
  }
  const auto command = FindRequest(seen, KX_HID_REQUEST_SET_MODE);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->setup.wValue, *c.code);
  EXPECT_FALSE(FindRequest(seen, KX_HID_REQUEST_SET_MODE, 1));
}

constexpr const char* kNoCommand = "NoDevIraimalCommand";
constexpr const char* kCode = "WorkItemDeviceCodeToSend";
// Builds byte vectors of any length, for data whose size does not match its registry type.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

// The expected code keeps only the low 16 bits: 0x0003000B gives 0x000B = 11, and 0x12345678 gives
// 0x5678. Eight bytes beginning 11,0,0,0 also give 11. Two or nine bytes are ignored, which leaves
// the default: 1 for type 10 and 11 for type 18. A NoDevIraimalCommand of DWORD 0 suppresses every
// vendor request, even with a code set. Any other value or size leaves the default.
INSTANTIATE_TEST_SUITE_P(
    Values, Settings,
    ::testing::Values(
        SettingsCase{"NoSettings", 10, {}, 1},
        SettingsCase{"CodeReplacesTheChosenOne", 10, {{kCode, REG_DWORD, Dword(11)}}, 11},
        SettingsCase{"CodeKeepsItsLow16Bits", 18, {{kCode, REG_DWORD, Dword(0x0003000B)}}, 11},
        SettingsCase{"CodeAboveSixteenBits", 10, {{kCode, REG_DWORD, Dword(0x12345678)}}, 0x5678},
        SettingsCase{"CodeOfTwoBytesIgnored", 18, {{kCode, REG_BINARY, Bytes({1, 0})}}, 11},
        SettingsCase{"CodeOfEightBytesTaken", 10, {{kCode, REG_QWORD, Bytes({11, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})}}, 11},
        SettingsCase{"CodeOfNineBytesIgnored", 10, {{kCode, REG_BINARY, Bytes({11, 0, 0, 0, 0, 0, 0, 0, 0})}}, 1},
        SettingsCase{"NoCommandZero", 11, {{kNoCommand, REG_DWORD, Dword(0)}, {kCode, REG_DWORD, Dword(11)}},
                     std::nullopt},
        SettingsCase{"NoCommandOtherValue", 10, {{kNoCommand, REG_DWORD, Dword(7)}}, 1},
        SettingsCase{"NoCommandOfEightBytesIgnored", 10, {{kNoCommand, REG_QWORD, Bytes({0, 0, 0, 0, 0, 0, 0, 0})}}, 1},
        SettingsCase{"NoCommandOfTwoBytesIgnored", 10, {{kNoCommand, REG_BINARY, Bytes({0, 0})}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A key that cannot be opened leaves the defaults.
TEST(Settings, UnopenableKeyLeavesTheDefaults) {
  // The setting that would suppress the command is written, but every open of a path containing
  // "Parameters" is denied. Type 18 must therefore still send its default of 11.
  Host host;
  host.system.registry.SetValue(Host::ParametersKeyPath(), kNoCommand, REG_DWORD, Dword(0));
  host.system.registry.FailOpensContaining("Parameters", STATUS_ACCESS_DENIED);
  kxdev::PluggedDevice device = host.PlugProduct(18);
  host.Drain();
  // The failure is removed only after Drain, so every registry open made during the start meets
  // it.
  host.system.registry.ClearFailures();
  const auto command = FindRequest(host.Wheel(device)->Requests(), KX_HID_REQUEST_SET_MODE);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->setup.wValue, 11);
}

}  // namespace
}  // namespace kxredevira::testing
