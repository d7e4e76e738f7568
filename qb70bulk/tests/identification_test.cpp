// Product identification from hardware ids and from the device descriptor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/identification.h"
#include "core/product_identity.h"
#include "kxdev/bus.h"
#include "kxsim/system.h"

namespace {

// Runs the add-time rule over a raw hardware-id property.
struct Identified {
  NTSTATUS status;
  ULONG productType;
};
Identified Identify(const std::vector<uint8_t>& property, NTSTATUS readFailure = 0) {
  kxsim::System system;
  kxsim::DeviceNode& node = system.CreateDeviceNode("USB\\VID_0000&PID_0000", "1&2&3&4", property);
  node.hardwareIdStatus = readFailure;
  Identified result{};
  result.status = QB70utils_determineProductType(&node.pdo, &result.productType);
  system.DestroyDeviceNode(node);
  return result;
}

std::string Hex4(USHORT v, bool upper = true) {
  char text[8];
  std::snprintf(text, sizeof text, upper ? "%04X" : "%04x", v);
  return text;
}

// The matching order of the product table, row by row, as the contract
// gives it (written out here, not taken from the driver's table).
constexpr ULONG kTypeOfRow[QB70_PRODUCT_TYPE_COUNT] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  27, 10, 11, 13, 12,
                                                       14, 15, 16, 17, 19, 18, 21, 22, 28, 20, 23, 24, 25, 26};

TEST(Identification, EveryProductByHardwareIdsAndByDescriptorAgree) {
  for (ULONG type = 1; type <= QB70_PRODUCT_TYPE_COUNT; ++type) {
    SCOPED_TRACE("product type " + std::to_string(type));
    const USHORT productId = KxProductIdOfType(type);  // the unit's own id
    auto ids = kxdev::MultiString(kxdev::UsbHardwareIds(KX_FAMILY_VENDOR_ID, productId, 0x0100));
    const Identified byIds = Identify(ids);
    EXPECT_EQ(byIds.status, STATUS_SUCCESS);
    EXPECT_EQ(byIds.productType, type);
    USB_DEVICE_DESCRIPTOR descriptor{};
    descriptor.idVendor = KX_FAMILY_VENDOR_ID;
    descriptor.idProduct = productId;
    EXPECT_EQ(qb70utils_GetProductCodeBasedOnDeviceDescriptor(&descriptor), type);
    descriptor.idVendor = KX_SECOND_VENDOR_ID;
    EXPECT_EQ(qb70utils_GetProductCodeBasedOnDeviceDescriptor(&descriptor), type);
    descriptor.idVendor = 0x1234;
    EXPECT_EQ(qb70utils_GetProductCodeBasedOnDeviceDescriptor(&descriptor), 0u);
  }
  USB_DEVICE_DESCRIPTOR unknown{};
  unknown.idVendor = QB70_FAMILY_VENDOR_ID;
  unknown.idProduct = 0x0001;
  EXPECT_EQ(qb70utils_GetProductCodeBasedOnDeviceDescriptor(&unknown), 0u);
}

TEST(Identification, AnEarlierRowWinsOverEveryLaterOne) {
  // An id holding the product ids of two neighbouring rows, the later row's
  // first: the earlier row decides. Over all neighbours this fixes the order.
  const std::string vid = Hex4(KX_FAMILY_VENDOR_ID);
  for (ULONG row = 0; row + 1 < QB70_PRODUCT_TYPE_COUNT; ++row) {
    const ULONG earlier = kTypeOfRow[row], later = kTypeOfRow[row + 1];
    SCOPED_TRACE("rows " + std::to_string(row + 1) + " and " + std::to_string(row + 2));
    const Identified result = Identify(kxdev::MultiString(std::vector<std::string>{
        "USB\\VID_" + vid + "&PID_" + Hex4(KxProductIdOfType(later)) + "&MI_" + Hex4(KxProductIdOfType(earlier))}));
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.productType, earlier);
  }
}

TEST(Identification, HardwareIdCases) {
  const std::string vid = Hex4(KX_FAMILY_VENDOR_ID);
  const std::string vidLower = Hex4(KX_FAMILY_VENDOR_ID, false);
  const USHORT row6 = KxProductIdOfType(6);     // row 6
  const USHORT row25 = KxProductIdOfType(23);   // row 25
  const USHORT digits = KxProductIdOfType(1);   // row 1, digits only
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    NTSTATUS status;
    ULONG type;
  } cases[] = {
      {"earlier row wins within one id",
       {"USB\\VID_" + vid + "&PID_" + Hex4(row25) + "&MI_" + Hex4(row6)}, STATUS_SUCCESS, 6},
      {"lower-case vendor and product match", {"usb\\vid_" + vidLower + "&pid_" + Hex4(row6, false)}, STATUS_SUCCESS, 6},
      {"mixed case does not match a row with letters",
       {"USB\\VID_" + vid + "&PID_" + Hex4(row6, false), "usb\\vid_" + vidLower + "&pid_" + Hex4(row6)},
       STATUS_UNSUCCESSFUL, 0},
      {"digit-only product matches with either vendor case",
       {"USB\\VID_" + vidLower + "&PID_" + Hex4(digits)}, STATUS_SUCCESS, 1},
      {"later id matches when earlier ones do not", {"HID\\SOMETHING_ELSE", "USB\\VID_" + vid + "&PID_" + Hex4(row6)},
       STATUS_SUCCESS, 6},
      {"one-character first id ends the search", {"X", "USB\\VID_" + vid + "&PID_" + Hex4(row6)}, STATUS_UNSUCCESSFUL, 0},
      {"no id matches", {"USB\\VID_1234&PID_5678"}, STATUS_UNSUCCESSFUL, 0},
      {"revision fields are not product ids", {"USB\\VID_" + vid + "&PID_0001&REV_0700", "USB\\VID_" + vid + "&REV_0251"},
       STATUS_UNSUCCESSFUL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Identified result = Identify(kxdev::MultiString(c.ids));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.productType, c.type);
  }
}

TEST(Identification, MalformedPropertiesAreReadOnlyWithinTheirBytes) {
  const auto good = kxdev::MultiString(std::vector<std::string>{"USB\\VID_2E4C&PID_C1D6"});
  // Without the closing empty string, and with the last id unterminated: the
  // buffer's end ends the id and the list. ASan checks no byte past it is read.
  std::vector<uint8_t> noClosing(good.begin(), good.end() - 2);
  std::vector<uint8_t> unterminated(good.begin(), good.end() - 4);
  std::vector<uint8_t> oddBytes = unterminated;
  oddBytes.push_back('Z');
  std::vector<uint8_t> nonMatchingUnterminated = kxdev::MultiString(std::vector<std::string>{"USB\\VID_1111"});
  nonMatchingUnterminated.resize(nonMatchingUnterminated.size() - 4);
  struct Case {
    const char* what;
    std::vector<uint8_t> property;
    NTSTATUS readFailure;
    NTSTATUS status;
    ULONG type;
  } cases[] = {
      {"no closing empty string", noClosing, 0, STATUS_SUCCESS, 6},
      {"last id unterminated", unterminated, 0, STATUS_SUCCESS, 6},
      {"odd byte count", oddBytes, 0, STATUS_SUCCESS, 6},
      {"unterminated id that does not match", nonMatchingUnterminated, 0, STATUS_UNSUCCESSFUL, 0},
      {"empty property", {}, 0, STATUS_UNSUCCESSFUL, 0},
      {"only the closing empty string", {0, 0}, 0, STATUS_UNSUCCESSFUL, 0},
      {"a single byte", {'U'}, 0, STATUS_UNSUCCESSFUL, 0},
      {"property cannot be read", good, STATUS_NO_SUCH_DEVICE, STATUS_UNSUCCESSFUL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Identified result = Identify(c.property, c.readFailure);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.productType, c.type);
  }
}

TEST(Identification, ChosenIdsKeepTheMatchingRuleUnambiguous) {
  // Every id is four hex digits, distinct, and neither a substring of another
  // id, of a vendor id, nor of the revision texts; digit-only exactly in rows
  // 1, 2, 19 and 20; the vendor id has a letter. The driver's table holds
  // the rows in the contract's order with the family's ids.
  std::vector<std::string> others = {Hex4(QB70_FAMILY_VENDOR_ID), Hex4(QB70_SECOND_VENDOR_ID), "REV_0700",
                                     "REV_0251"};
  EXPECT_NE(Hex4(QB70_FAMILY_VENDOR_ID), Hex4(QB70_FAMILY_VENDOR_ID, false));
  for (size_t i = 0; i < QB70_PRODUCT_TYPE_COUNT; ++i) {
    EXPECT_EQ(QB70_PRODUCT_TABLE[i].ProductType, kTypeOfRow[i]) << "row " << i + 1;
    EXPECT_EQ(QB70_PRODUCT_TABLE[i].ProductId, KxProductIdOfType(kTypeOfRow[i])) << "row " << i + 1;
    const std::string id = Hex4(QB70_PRODUCT_TABLE[i].ProductId);
    EXPECT_EQ(std::u16string(QB70_PRODUCT_TABLE[i].Text.Upper), kxsim::Utf16(id));
    const bool digitsOnly = id.find_first_not_of("0123456789") == std::string::npos;
    const bool shouldBeDigits = i == 0 || i == 1 || i == 18 || i == 19;
    EXPECT_EQ(digitsOnly, shouldBeDigits) << "row " << i + 1;
    for (const std::string& other : others) {
      EXPECT_EQ(other.find(id), std::string::npos) << id << " in " << other;
    }
    for (size_t j = 0; j < QB70_PRODUCT_TYPE_COUNT; ++j) {
      if (j != i) {
        EXPECT_NE(QB70_PRODUCT_TABLE[i].ProductId, QB70_PRODUCT_TABLE[j].ProductId);
      }
    }
  }
  // Each product type appears in exactly one row.
  for (ULONG type = 1; type <= QB70_PRODUCT_TYPE_COUNT; ++type) {
    EXPECT_NE(Qb70ProductIdOfType(type), 0) << type;
  }
}

}  // namespace
