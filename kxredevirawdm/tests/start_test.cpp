// Start-up: the requests a start sends, per product type, byte for byte;
// the mode query of product type 11; starts that fail on the descriptors.
#include <gtest/gtest.h>

#include "fixture.h"

namespace kxredevira::testing {
namespace {

// One product type and the start sequence expected for it.
struct ProductCase {
  ULONG productType;
  bool asksMode;   // sends the mode query before the command
  USHORT code;     // the mode command's value
};

class StartPerProduct : public ::testing::TestWithParam<ProductCase> {};

// Each setup is written as bmRequestType, bRequest, wValue, wIndex and wLength in hex. The
// sequence starts with the standard USB reads: the 18-byte device descriptor, the 9-byte
// configuration header, then the whole configuration, followed by SET_CONFIGURATION 1. After that
// come the vendor IN requests 0x47 (type 11 only) and 0x56 of 8 bytes each, and finally the vendor
// OUT request 0x53 carrying the code.
TEST_P(StartPerProduct, SendsDescriptorsSelectionStatusReadAndModeCommand) {
  const ProductCase c = GetParam();
  Host host;
  kxdev::PluggedDevice device = host.PlugProduct(c.productType);
  ASSERT_EQ(device.addStatus, STATUS_SUCCESS);
  ASSERT_EQ(device.startStatus, STATUS_SUCCESS);
  host.Drain();

  kxdev::HidModeWheel& wheel = *host.Wheel(device);
  char full[32];
  // The full read asks for exactly the descriptor's size. For example, a 34-byte descriptor gives
  // "80 06 0200 0000 0022".
  std::snprintf(full, sizeof full, "80 06 0200 0000 %04zx", wheel.ConfigurationDescriptor().size());
  std::vector<std::string> expected = {"80 06 0100 0000 0012", "80 06 0200 0000 0009", full, "00 09 0001 0000 0000"};
  if (c.asksMode) expected.push_back("c1 47 0000 0000 0008");
  expected.push_back("c1 56 0000 0000 0008");
  char command[32];
  // Code 11 gives "41 53 000b 0000 0000".
  std::snprintf(command, sizeof command, "41 53 %04x 0000 0000", c.code);
  expected.push_back(command);
  EXPECT_EQ(SetupsSeen(host, device), expected);

  EXPECT_EQ(wheel.DeviceCode(), c.code);
  EXPECT_TRUE(wheel.Configured());
  EXPECT_EQ(RegisteredProductType(host, device.node), c.productType);
  EXPECT_TRUE(InterfaceEnabled(host, device.node));
}

// Only type 11 sends the mode query. Types 18 and 20 expect code 11, and types 10, 12 and 14
// expect code 1.
INSTANTIATE_TEST_SUITE_P(Products, StartPerProduct,
                         ::testing::Values(ProductCase{10, false, 1}, ProductCase{11, true, 11},
                                           ProductCase{12, false, 1}, ProductCase{14, false, 1},
                                           ProductCase{18, false, 11}, ProductCase{20, false, 11}),
                         [](const auto& info) { return "Type" + std::to_string(info.param.productType); });

// Product type 11 sends the extended code only for an answer of exactly 8
// bytes whose byte 7 says the unit offers it.
struct QueryCase {
  // `fault` is injected into the mode query. Without one, the unit answers normally, according to
  // `offersExtendedMode`.
  const char* name;
  bool offersExtendedMode;
  std::optional<kxdev::TransferFault> fault;
  USHORT code;
};

class ModeQuery : public ::testing::TestWithParam<QueryCase> {};

// The unit's shape is taken from product type 11 and changed only in whether it offers the
// extended mode.
TEST_P(ModeQuery, ChoosesTheCodeFromTheAnswer) {
  const QueryCase& c = GetParam();
  Host host;
  kxdev::HidWheelShape shape = kxdev::HidShapeOfProduct(11);
  shape.offersExtendedMode = c.offersExtendedMode;
  // The fault must meet the start's query: the start is held until it is set.
  host.system.pnp.HoldStarts(true);
  kxdev::PluggedDevice device = host.Plug(shape);
  if (c.fault) host.Wheel(device)->FailNext(KX_HID_REQUEST_MODE_QUERY, *c.fault);
  host.system.pnp.HoldStarts(false);
  // The start is run explicitly once the fault is in place, and it must succeed whatever the
  // answer was.
  ASSERT_EQ(host.system.pnp.StartDevice(*device.node), STATUS_SUCCESS);
  host.Drain();
  const std::vector<kxdev::HidRequestSeen> seen = host.Wheel(device)->Requests();
  const auto command = FindRequest(seen, KX_HID_REQUEST_SET_MODE);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->setup.wValue, c.code);
}

// A unit that offers the extended mode and answers in full gets 11. One that does not offer it
// gets 1. A 7-byte answer or a stall also gets 1, even when the unit offers the mode.
INSTANTIATE_TEST_SUITE_P(
    Answers, ModeQuery,
    ::testing::Values(QueryCase{"Extended", true, std::nullopt, 11}, QueryCase{"Standard", false, std::nullopt, 1},
                      QueryCase{"SevenBytes", true, kxdev::TransferFault{kxdev::TransferFault::Kind::Short, 7, 0}, 1},
                      QueryCase{"Stalled", true, kxdev::TransferFault{kxdev::TransferFault::Kind::Stall, 0, 0}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A configuration descriptor built from its parts, lengths as given.
std::vector<uint8_t> Configuration(uint8_t interfaces, std::vector<std::vector<uint8_t>> parts,
                                   std::optional<uint16_t> totalLength = std::nullopt) {
  // The 9-byte header has total length in bytes 2 and 3 (little-endian), the interface count in
  // byte 4, configuration value 1, attributes 0x80 and power 250. Header, kInterface0 and
  // kEndpoint give 9+9+7 = 25, so c[2] = 25 and c[3] = 0. A given `totalLength` such as 200
  // replaces the real size.
  std::vector<uint8_t> c = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 250};
  for (const auto& p : parts) c.insert(c.end(), p.begin(), p.end());
  const uint16_t total = totalLength.value_or(static_cast<uint16_t>(c.size()));
  c[2] = static_cast<uint8_t>(total & 0xFF);
  c[3] = static_cast<uint8_t>(total >> 8);
  return c;
}

// Interface 0 of class 3 (HID) with one endpoint.
const std::vector<uint8_t> kInterface0 = {9, 4, 0, 0, 1, 3, 0, 0, 0};
// Interface 1 of class 3 with no endpoints.
const std::vector<uint8_t> kInterface1 = {9, 4, 1, 0, 0, 3, 0, 0, 0};
// Endpoint 0x81 (IN), attribute 3 (interrupt), 64-byte packets, interval 1.
const std::vector<uint8_t> kEndpoint = {7, 5, 0x81, 3, 64, 0, 1};

struct BadConfigurationCase {
  const char* name;
  std::vector<uint8_t> configuration;
};

class BadConfiguration : public ::testing::TestWithParam<BadConfigurationCase> {};

// The start fails, nothing is selected, no vendor request is sent and the
// interface stays disabled.
TEST_P(BadConfiguration, FailsTheStartWithoutAnyRequest) {
  // The descriptor of product type 10 is replaced by the case's bytes.
  Host host;
  kxdev::HidWheelShape shape = kxdev::HidShapeOfProduct(10);
  shape.configuration = GetParam().configuration;
  kxdev::PluggedDevice device = host.Plug(shape);
  host.Drain();
  EXPECT_EQ(device.startStatus, STATUS_INVALID_DEVICE_STATE);
  EXPECT_FALSE(host.Wheel(device)->Configured());
  EXPECT_TRUE(host.Wheel(device)->Requests().empty());
  EXPECT_FALSE(InterfaceEnabled(host, device.node));
}

// Each case breaks one rule. The interface count is 0 or above the interfaces present. The total
// length is below the header's 9 bytes or beyond the 25 real bytes. A descriptor's length is 0 or
// 1, or it runs past the end. Or the interface descriptor is shorter than 9 bytes.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, BadConfiguration,
    ::testing::Values(
        BadConfigurationCase{"NoInterfaces", Configuration(0, {kInterface0, kEndpoint})},
        BadConfigurationCase{"MoreInterfacesThanDescribed", Configuration(2, {kInterface0, kEndpoint})},
        BadConfigurationCase{"TotalLengthBelowNine", Configuration(1, {kInterface0, kEndpoint}, 8)},
        BadConfigurationCase{"TotalLengthBeyondTheData", Configuration(1, {kInterface0, kEndpoint}, 200)},
        BadConfigurationCase{"DescriptorOfLengthZero", Configuration(1, {kInterface0, {0, 5, 0x81, 3}})},
        BadConfigurationCase{"DescriptorOfLengthOne", Configuration(1, {kInterface0, {1}})},
        BadConfigurationCase{"DescriptorPastTheEnd", Configuration(1, {kInterface0, {7, 5, 0x81}})},
        BadConfigurationCase{"ShortInterfaceDescriptor", Configuration(1, {{5, 4, 0, 0, 1}, kEndpoint})}),
    [](const auto& info) { return std::string(info.param.name); });

// A second interface without endpoints is still accepted, and the command is still sent.
TEST(Start, SelectsEveryDescribedInterfaceAndSendsTheCommand) {
  Host host;
  kxdev::HidWheelShape shape = kxdev::HidShapeOfProduct(10);
  shape.configuration = Configuration(2, {kInterface0, kEndpoint, kInterface1});
  kxdev::PluggedDevice device = host.Plug(shape);
  host.Drain();
  EXPECT_EQ(device.startStatus, STATUS_SUCCESS);
  EXPECT_TRUE(host.Wheel(device)->Configured());
  EXPECT_TRUE(FindRequest(host.Wheel(device)->Requests(), KX_HID_REQUEST_SET_MODE));
}

// `expected` singles out the time-out. The other cases only need some failure status.
struct DescriptorFaultCase {
  const char* name;
  kxdev::TransferFault fault;
  NTSTATUS expected;
};

class DescriptorFault : public ::testing::TestWithParam<DescriptorFaultCase> {};

// The start is held so the descriptor-read fault is in place before the start's first read.
TEST_P(DescriptorFault, FailsTheStartWithoutTheCommand) {
  Host host;
  host.system.pnp.HoldStarts(true);
  kxdev::PluggedDevice device = host.PlugProduct(18);
  host.Wheel(device)->FailDescriptorReads(GetParam().fault);
  host.system.pnp.HoldStarts(false);
  // Simulated time taken before the start, so the time-out's wait can be measured.
  const kxsim::Ticks before = host.system.scheduler.Now();
  const NTSTATUS status = host.system.pnp.StartDevice(*device.node);
  host.Drain();
  if (GetParam().expected == STATUS_IO_TIMEOUT) {
    EXPECT_EQ(status, STATUS_IO_TIMEOUT);
    // An unanswered read must hold the start for at least five simulated seconds before it reports
    // STATUS_IO_TIMEOUT.
    EXPECT_GE(host.system.scheduler.Now() - before, 5 * kxsim::kTicksPerSecond);
  } else {
    EXPECT_FALSE(NT_SUCCESS(status));
  }
  // No descriptor failure may lead to any vendor request.
  EXPECT_TRUE(host.Wheel(device)->Requests().empty());
  EXPECT_FALSE(InterfaceEnabled(host, device.node));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DescriptorFault,
    ::testing::Values(
        DescriptorFaultCase{"Stall", {kxdev::TransferFault::Kind::Stall, 0, 0}, STATUS_UNSUCCESSFUL},
        DescriptorFaultCase{"Short", {kxdev::TransferFault::Kind::Short, 4, 0}, STATUS_INVALID_DEVICE_STATE},
        DescriptorFaultCase{"NeverAnswered", {kxdev::TransferFault::Kind::Never, 0, 0}, STATUS_IO_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kxredevira::testing
