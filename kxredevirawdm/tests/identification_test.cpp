// Which product a device is, from its hardware-id property: the add fails
// for a list without a matching id; the interface class registered names
// the product type found.
#include <gtest/gtest.h>

#include "fixture.h"

namespace kxredevira::testing {
namespace {

// The property as UTF-16 bytes: each string with its NUL, then the closing
// empty string unless `terminated` is false (then the last NUL is dropped too).
std::vector<uint8_t> Property(const std::vector<std::string>& ids, bool terminated = true) {
  std::vector<uint8_t> bytes = kxdev::MultiString(ids);
  if (!terminated) bytes.resize(bytes.size() - 4);
  return bytes;
}

struct IdCase {
  const char* name;
  std::vector<uint8_t> property;
  ULONG productType;  // 0: not added
};

class HardwareIds : public ::testing::TestWithParam<IdCase> {};

TEST_P(HardwareIds, IdentifyTheProduct) {
  const IdCase& c = GetParam();
  Host host;
  kxdev::PluggedDevice device = host.Plug(kxdev::HidShapeOfProduct(10), c.property);
  host.Drain();
  if (c.productType == 0) {
    EXPECT_EQ(device.addStatus, STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(host.Wheel(device)->Requests().empty());
    return;
  }
  ASSERT_EQ(device.addStatus, STATUS_SUCCESS);
  EXPECT_EQ(RegisteredProductType(host, device.node), c.productType);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, HardwareIds,
    ::testing::Values(
        IdCase{"FirstProduct", Property({"USB\\VID_2E4C&PID_E21A&REV_0100", "USB\\VID_2E4C&PID_E21A"}), 10},
        IdCase{"SecondProductLowerCase", Property({"usb\\vid_2e4c&pid_e21b"}), 11},
        IdCase{"ThirdProductRev0700", Property({"USB\\VID_2E4C&PID_E21C&REV_0700"}), 12},
        IdCase{"ThirdProductRev0251", Property({"USB\\VID_2E4C&PID_E21C&REV_0251"}), 20},
        IdCase{"ThirdProductLowerRevisionText", Property({"USB\\VID_2E4C&PID_E21C&rev_0251"}), 20},
        IdCase{"ThirdProductAllLowerCase", Property({"usb\\vid_2e4c&pid_e21c&rev_0700"}), 12},
        IdCase{"FourthProduct", Property({"USB\\VID_2E4C&PID_E21D"}), 14},
        IdCase{"FifthProduct", Property({"USB\\VID_2E4C&PID_E21E&REV_0100"}), 18},
        // The third product id without a revision text matches no row; the
        // walk goes on to the next string.
        IdCase{"ThirdProductOtherRevisionThenNext",
               Property({"USB\\VID_2E4C&PID_E21C&REV_0100", "USB\\VID_2E4C&PID_E21E"}), 18},
        IdCase{"ThirdProductOtherRevisionOnly", Property({"USB\\VID_2E4C&PID_E21C&REV_0100"}), 0},
        // The product id must have the vendor id's case.
        IdCase{"MixedCase", Property({"USB\\VID_2E4C&PID_e21a"}), 0},
        IdCase{"OtherVendor", Property({"USB\\VID_1234&PID_E21A"}), 0},
        // A string shorter than 2 characters ends the search.
        IdCase{"ShortFirstString", Property({"X", "USB\\VID_2E4C&PID_E21A"}), 0},
        IdCase{"EmptyList", Property({}), 0},
        IdCase{"NoProperty", {}, 0},
        // The walk stays inside the bytes the property holds.
        IdCase{"UnterminatedMatch", Property({"USB\\VID_2E4C&PID_E21D"}, false), 14},
        IdCase{"UnterminatedNoMatch", Property({"USB\\VID_2E4C&PID_9999"}, false), 0},
        IdCase{"OddByteCount", [] {
                 std::vector<uint8_t> p = Property({"USB\\VID_2E4C&PID_9999"}, false);
                 p.push_back('Z');
                 return p;
               }(), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HardwareIds, UnreadablePropertyIsNotAdded) {
  Host host;
  kxdev::DeviceIdentity identity;
  identity.vendorId = KX_FAMILY_VENDOR_ID;
  identity.productId = KX_HID_PRODUCT_IDS[0];
  identity.hardwareIdStatus = STATUS_INSUFFICIENT_RESOURCES;
  kxdev::HidModeWheel wheel(kxdev::HidShapeOfProduct(10));
  kxdev::PluggedDevice device = host.bus->Plug(identity, &wheel);
  EXPECT_EQ(device.addStatus, STATUS_INVALID_DEVICE_STATE);
  EXPECT_TRUE(wheel.Requests().empty());
  host.bus->Unplug(device);
}

}  // namespace
}  // namespace kxredevira::testing
