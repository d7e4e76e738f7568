// The device-control table walked the way a program reaches it: every code
// with output and input sizes 0, minimum - 1, minimum, minimum + 1 and
// large, on one product of each group. Each call goes through its own
// handle. A call that succeeds is made twice with different stale contents
// of the system buffer: the reported bytes must not differ, so no byte the
// driver did not write reaches the caller.
#include <cstring>

#include "core/ioctl_codes.h"
#include "transport/usb_requests.h"
#include "transport_fixture.h"

namespace kxtest {
namespace {

using kxsim::user::IoResult;

constexpr size_t kLarge = 8192;

// The products walked: a bootloader product, a product of the other
// protocol, the display product, the product with two microcontrollers and
// a product with the DFU interface.
constexpr ULONG kWalked[] = {1, 6, 18, 23, 24};

struct Expect {
  NTSTATUS status;
  size_t information;  // at the minimum sizes
};

struct Row {
  ULONG code;
  size_t inputMinimum;
  size_t outputMinimum;
  bool inputOptional;
  bool informationFollowsOutput;  // the code reports as many bytes as the caller's buffer holds (up to what it has)
  Expect byProduct[std::size(kWalked)];
};

constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr NTSTATUS kRefused = STATUS_INVALID_DEVICE_REQUEST;
constexpr NTSTATUS kParam = STATUS_INVALID_PARAMETER;
constexpr NTSTATUS kState = STATUS_INVALID_DEVICE_STATE;
constexpr NTSTATUS kNotImpl = STATUS_NOT_IMPLEMENTED;

// Minimums that depend on the device (the instance string) are filled in
// by the walk. Expectations are per product, in the order of kWalked.
const Row kRows[] = {
    {0x222000, 0, 848, false, false, {{kOk, 848}, {kOk, 848}, {kOk, 848}, {kOk, 848}, {kOk, 848}}},
    {0x222004, 0, 4, false, false, {{kOk, 4}, {kOk, 4}, {kOk, 4}, {kOk, 4}, {kOk, 4}}},
    {0x222008, 4, 4, true, false, {{kOk, 4}, {kOk, 4}, {kOk, 4}, {kOk, 4}, {kOk, 4}}},
    {0x22200C, 4, 4, true, false, {{kOk, 4}, {kOk, 4}, {kOk, 4}, {kOk, 4}, {kOk, 4}}},
    {0x222014, 0, 4, false, false, {{kOk, 4}, {kOk, 4}, {kOk, 4}, {kOk, 4}, {kOk, 4}}},
    {0x222018, 0, 4, false, false, {{kOk, 4}, {kOk, 4}, {kOk, 4}, {kOk, 4}, {kOk, 4}}},
    // The instance string: minimum InstanceStringSize, 2n + 1 bytes.
    {0x22201C, 0, 0, false, false, {{kOk, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}}},
    // Serial width 4 (types 1, 6, 24) takes 4 bytes; width 6 (18, 23) refuses them.
    {0x222020, 0, 4, false, false, {{kOk, 4}, {kOk, 4}, {kParam, 0}, {kParam, 0}, {kOk, 4}}},
    {0x222028, 0, 4, false, false, {{kOk, 4}, {kRefused, 0}, {kOk, 4}, {kRefused, 0}, {kRefused, 0}}},
    {0x222034, 0, 0, false, false, {{kNotImpl, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}}},
    {0x22203C, 0, 4, false, false, {{kOk, 4}, {kOk, 4}, {kNotImpl, 0}, {kOk, 4}, {kOk, 4}}},
    {0x222084, 0, 448, false, false, {{kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kOk, 448}, {kRefused, 0}}},
    {0x222088, 0, 4, false, false, {{kOk, 4}, {kOk, 4}, {kOk, 4}, {kOk, 4}, {kOk, 4}}},
    {0x222094, 0, 4, false, false, {{kOk, 4}, {kOk, 4}, {kOk, 4}, {kOk, 4}, {kOk, 4}}},
    // The display module's link values: the display product only.
    {0x222078, 0, 4, false, false, {{kRefused, 0}, {kRefused, 0}, {kOk, 4}, {kRefused, 0}, {kRefused, 0}}},
    {0x22207C, 0, 4, false, false, {{kRefused, 0}, {kRefused, 0}, {kOk, 4}, {kRefused, 0}, {kRefused, 0}}},
    {0x222080, 0, 4, false, false, {{kRefused, 0}, {kRefused, 0}, {kOk, 4}, {kRefused, 0}, {kRefused, 0}}},
    {0x2220A4, 0, 2504, false, false, {{kOk, 2504}, {kOk, 2504}, {kOk, 2504}, {kOk, 2504}, {kOk, 2504}}},
    {0x80882004, 0, 24, false, false, {{kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kOk, 24}}},
    // The device descriptor (selector 120): 18 bytes when the buffer holds them.
    {0x80882088, 12, 0, false, true, {{kOk, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}}},
    {0x808820C0, 0, 16, false, false, {{kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kOk, 16}}},
    {0x808820C4, 0, 1040, false, false, {{kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kOk, 1040}}},
    {0x80882464, 0, 3592, false, false, {{kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kOk, 3592}}},
    // A value that is not there: the registry's status.
    {0x808824F4, 260, 4, false, false,
     {{STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {STATUS_OBJECT_NAME_NOT_FOUND, 0}}},
    // Codes whose operation this build does not contain, and unassigned
    // codes of both families: refused as unknown codes are.
    {0x222010, 0, 0, false, false, {{kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}}},
    {0x2220A0, 0, 0, false, false, {{kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}}},
    {0x222038, 0, 0, false, false, {{kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}}},
    {0x2220A8, 0, 0, false, false, {{kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}}},
    {0x80882008, 0, 0, false, false, {{kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}}},
    // Known functions sent with another transfer method.
    {0x222001, 0, 0, false, false, {{kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}}},
    {0x80882080, 0, 0, false, false, {{kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}, {kRefused, 0}}},
    // Last: it changes the device's state (mode 0 where the product has modes).
    {0x22208C, 4, 0, false, false, {{kRefused, 0}, {kRefused, 0}, {kOk, 0}, {kOk, 0}, {kRefused, 0}}},
    {0x808824FC, 0, 0, false, false, {{kOk, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}, {kOk, 0}}},
};

// The input a walked call sends: zeros, except the records whose minimum
// contents are fixed (the descriptor selector, the registry read).
std::vector<uint8_t> InputFor(ULONG code, size_t length) {
  std::vector<uint8_t> input(length, 0);
  if (code == 0x80882088 && length >= sizeof(QB70_DESCRIPTOR_SELECTOR)) {
    const ULONG selector = QB70_SELECTOR_DEVICE;
    std::memcpy(input.data(), &selector, sizeof selector);
  }
  if (code == 0x808824F4 && length >= sizeof(QB70_REGISTRY_READ_REQUEST)) {
    const char16_t name[] = u"NoSuchSetting";
    std::memcpy(input.data(), name, sizeof name);
    const ULONG kind = QB70_REGISTRY_READ_DWORD;
    std::memcpy(input.data() + offsetof(QB70_REGISTRY_READ_REQUEST, Kind), &kind, sizeof kind);
  }
  return input;
}

// Codes a product may lack, refused before any buffer is retrieved: those
// of the DFU interface, the MCU entries of a product with one MCU, and the
// display module's link values.
bool RefusedBeforeBuffers(ULONG code) {
  return code == 0x222084 || code == 0x222078 || code == 0x22207C || code == 0x222080 || code == 0x80882004 || code == 0x808820C0 || code == 0x808820C4 || code == 0x80882464;
}

std::vector<size_t> SizesAround(size_t minimum) {
  if (minimum == 0) return {0, kLarge};
  return {0, minimum - 1, minimum, minimum + 1, kLarge};
}

class IoctlTableWalk : public ::testing::TestWithParam<size_t> {};

TEST_P(IoctlTableWalk, EveryCodeChecksItsBuffersAndReportsOnlyWhatItWrote) {
  const size_t product = GetParam();
  auto unit = std::make_unique<TransportUnit>();
  ASSERT_EQ(unit->Start(kWalked[product]), STATUS_SUCCESS);
  const ULONG instanceStringSize = unit->ctx->InstanceStringSize;
  size_t instanceCharacters = 0;
  while (unit->ctx->InstanceString[instanceCharacters] != 0) ++instanceCharacters;

  auto call = [&](ULONG code, size_t inputLength, size_t outputLength, uint8_t fill) {
    HANDLE h = nullptr;
    EXPECT_EQ(unit->host.Open(unit->device, &h), STATUS_SUCCESS);
    unit->host.system.io.SetSystemBufferFill(fill);
    const IoResult result = kxsim::user::Control(h, code, InputFor(code, inputLength), outputLength);
    EXPECT_EQ(kxsim::user::CloseHandle(h), STATUS_SUCCESS);
    return result;
  };

  for (const Row& row : kRows) {
    Expect expect = row.byProduct[product];
    size_t outputMinimum = row.outputMinimum;
    if (row.code == 0x22201C) {
      outputMinimum = instanceStringSize;
      expect.information = 2 * instanceCharacters + 1;
    }
    if (row.code == 0x80882088) expect.information = sizeof(USB_DEVICE_DESCRIPTOR);
    const bool hasOutput = outputMinimum != 0 || row.informationFollowsOutput;
    auto check = [&](size_t inputLength, size_t outputLength) {
      SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << row.code << std::dec << " input " << inputLength
                                      << " output " << outputLength);
      const bool shortInput = inputLength < row.inputMinimum && !(row.inputOptional && inputLength == 0);
      const bool shortOutput = outputLength < outputMinimum;
      const IoResult first = call(row.code, inputLength, outputLength, 0xCC);
      // A product without the code refuses it before its buffers are
      // looked at.
      const bool refusedFirst = expect.status == kRefused && RefusedBeforeBuffers(row.code);
      if ((shortInput || shortOutput) && !refusedFirst) {
        EXPECT_EQ(first.status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(first.information, 0u);
        return;
      }
      size_t information = expect.information;
      if (row.informationFollowsOutput) information = std::min(outputLength, expect.information);
      // Serial numbers need an exact size: 8 bytes take the 64-bit form.
      NTSTATUS status = expect.status;
      if (row.code == 0x222020 && outputLength != 4) {
        status = outputLength == 8 ? kOk : kParam;
        information = outputLength == 8 ? 8 : 0;
      }
      // The descriptor read refuses a missing output itself.
      if (row.informationFollowsOutput && outputLength == 0 && NT_SUCCESS(status)) status = kParam;
      EXPECT_EQ(first.status, status);
      EXPECT_EQ(first.information, information);
      if (!NT_SUCCESS(first.status) || !hasOutput) return;
      const IoResult second = call(row.code, inputLength, outputLength, 0x5A);
      EXPECT_EQ(second.status, first.status);
      EXPECT_EQ(second.output, first.output) << "bytes of the system buffer the driver never wrote";
    };
    for (size_t output : hasOutput ? SizesAround(outputMinimum) : std::vector<size_t>{0, kLarge})
      check(row.inputMinimum, output);
    if (row.inputMinimum != 0)
      for (size_t input : SizesAround(row.inputMinimum)) check(input, outputMinimum);
  }
  EXPECT_EQ(kxsim::fx::OutstandingRequests(), 0u);
  EXPECT_EQ(kxsim::user::OpenHandleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(OneProductOfEachGroup, IoctlTableWalk, ::testing::Range<size_t>(0, std::size(kWalked)),
                         [](const auto& info) { return "Type" + std::to_string(kWalked[info.param]); });

}  // namespace
}  // namespace kxtest
