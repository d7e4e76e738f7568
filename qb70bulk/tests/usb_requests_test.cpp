// Sends, control transfers, descriptor reads, the bus interface, port reset
// and the small system services, checked against what the device saw.
#include <cstring>

#include "core/driver.h"
#include "core/product_identity.h"
#include "transport/usb_requests.h"
#include "transport_fixture.h"

namespace kxtest {
namespace {

using kxsim::UsbExchange;
using kxsim::UsbReply;

class UsbRequestsTest : public TransportTest {
 protected:
  // The setup packets the device saw, standard requests left out.
  std::vector<kxsim::SetupPacket> DeviceRequests() {
    std::vector<kxsim::SetupPacket> setups;
    for (const UsbExchange& x : wheel->Port().Transcript())
      if (x.kind == UsbExchange::Kind::Setup && (x.setup.bmRequestType & 0x60) != 0) setups.push_back(x.setup);
    return setups;
  }
  std::vector<UsbExchange> OfKind(UsbExchange::Kind kind) {
    std::vector<UsbExchange> list;
    for (const UsbExchange& x : wheel->Port().Transcript())
      if (x.kind == kind) list.push_back(x);
    return list;
  }
  kxsim::Ticks Now() { return host.system.scheduler.Now(); }
};

uint64_t FirstWord(const std::vector<uint8_t>& bytes) {
  uint64_t v = 0;
  // Copies the first 8 bytes as one word in host order. The vector must hold at least 8 bytes, as
  // the 8-byte outputs of the send tests do.
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

// ---------------------------------------------------------------- asynchronous send

struct SendCase {
  const char* what;
  std::optional<kxdev::TransferFault> fault;
  size_t accepted;  // SIZE_MAX: all
  NTSTATUS status;
  // The byte count expected in the first word of the output.
  uint64_t count;
};

// The 8-byte output always reports 8 bytes of information. Its first word carries how many bytes
// the device took: 64 for all, 10 for a partial acceptance, 0 after a stall.
TEST(UsbRequestsCases, AsynchronousSendReportsTheBytesCarried) {
  const SendCase cases[] = {
      {"device takes it all", std::nullopt, SIZE_MAX, STATUS_SUCCESS, 64},
      {"device takes part of it", std::nullopt, 10, STATUS_SUCCESS, 10},
      {"device stalls", kxdev::TransferFault{kxdev::TransferFault::Kind::Stall}, SIZE_MAX, STATUS_UNSUCCESSFUL, 0},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.what);
    TransportUnit unit;
    ASSERT_EQ(unit.Start(6), STATUS_SUCCESS);
    kxdev::UsbWheel* wheel = unit.wheel;
    if (c.fault) wheel->FailNextBulkOut(*c.fault);
    // The handler sets how many bytes are accepted. In the stall row the fault set before it still
    // decides the outcome, giving STATUS_UNSUCCESSFUL and a count of 0.
    wheel->onBulkOut = [&c](std::span<const uint8_t>) -> std::optional<UsbReply> {
      UsbReply reply = UsbReply::Accept();
      reply.accepted = c.accepted;
      return reply;
    };
    NTSTATUS openStatus;
    WDFFILEOBJECT h = kxsim::fx::OpenHandle(*unit.device.node, &openStatus);
    std::vector<uint8_t> packet(64);
    // A patterned packet (i * 3), so the transcript check can tell it was carried unchanged.
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 3);
    auto call = kxsim::fx::NewIoControl(h, kSendCode, packet, 8);
    PVOID input = nullptr;
    size_t length = 0;
    ASSERT_EQ(WdfRequestRetrieveInputBuffer(call.request, 64, &input, &length), STATUS_SUCCESS);
    EXPECT_EQ(SendBulkBufferAsync(unit.wdf, call.request, input, length), STATUS_SUCCESS);
    unit.host.system.scheduler.Settle();
    ASSERT_TRUE(call.Done());
    const auto result = call.Result();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.information, 8u);
    EXPECT_EQ(FirstWord(result.output), c.count);
    bool sent = false;
    // Each bulk-out overwrites sent, so the last one decides. It must carry the packet unchanged
    // to the bulk-out endpoint.
    for (const UsbExchange& x : wheel->Port().Transcript())
      if (x.kind == UsbExchange::Kind::BulkOut) sent = x.data == packet && x.endpoint == kxdev::kBulkOutEndpoint;
    EXPECT_TRUE(sent);
    kxsim::fx::CloseHandle(h);
  }
}

// Two refusals complete the request at once with STATUS_INVALID_DEVICE_STATE: no bulk-out pipe
// recorded, and a USB target stopped by BulkStopReader. Neither sends anything or leaves a request
// outstanding.
TEST_F(UsbRequestsTest, SendWithoutOutPipeOrOnAStoppedTargetCompletesAtOnce) {
  Start(6);
  const WDFFILEOBJECT h = Open();
  const std::vector<uint8_t> packet(64, 1);
  WDFUSBPIPE out = ctx->BulkOutPipe;
  // The pipe is cleared only for the first call and restored right after, so the second refusal
  // comes from the stopped target alone.
  ctx->BulkOutPipe = nullptr;
  auto noPipe = kxsim::fx::NewIoControl(h, kSendCode, packet, 8);
  PVOID input = nullptr;
  WdfRequestRetrieveInputBuffer(noPipe.request, 64, &input, nullptr);
  EXPECT_EQ(SendBulkBufferAsync(wdf, noPipe.request, input, 64), STATUS_INVALID_DEVICE_STATE);
  ASSERT_TRUE(noPipe.Done());
  EXPECT_EQ(noPipe.Result().status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(noPipe.Result().information, 0u);
  ctx->BulkOutPipe = out;

  EXPECT_EQ(BulkStopReader(wdf), STATUS_SUCCESS);  // stops the USB target
  auto stopped = kxsim::fx::NewIoControl(h, kSendCode, packet, 8);
  WdfRequestRetrieveInputBuffer(stopped.request, 64, &input, nullptr);
  EXPECT_EQ(SendBulkBufferAsync(wdf, stopped.request, input, 64), STATUS_INVALID_DEVICE_STATE);
  ASSERT_TRUE(stopped.Done());
  EXPECT_EQ(stopped.Result().status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_TRUE(OfKind(UsbExchange::Kind::BulkOut).empty());
  EXPECT_EQ(kxsim::fx::OutstandingRequests(), 0u);
}

// An output of 4 bytes cannot hold the 8-byte count. The send is refused and completed with no
// information before anything goes out.
TEST_F(UsbRequestsTest, ASendWhoseOutputCannotHoldTheCountIsRefusedUnsent) {
  Start(6);
  const WDFFILEOBJECT h = Open();
  auto call = kxsim::fx::NewIoControl(h, kSendCode, std::vector<uint8_t>(64, 3), 4);
  PVOID input = nullptr;
  WdfRequestRetrieveInputBuffer(call.request, 64, &input, nullptr);
  EXPECT_EQ(SendBulkBufferAsync(wdf, call.request, input, 64), STATUS_BUFFER_TOO_SMALL);
  ASSERT_TRUE(call.Done());
  EXPECT_EQ(call.Result().status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(call.Result().information, 0u);
  EXPECT_TRUE(OfKind(UsbExchange::Kind::BulkOut).empty());
}

// A send the device never takes stays pending until the reader is stopped, which cancels it. The
// cancelled request still reports its 8-byte output, with a count of 0.
TEST_F(UsbRequestsTest, StoppingTheTargetCancelsASendTheDeviceNeverTakes) {
  Start(6);
  const WDFFILEOBJECT h = Open();
  wheel->FailNextBulkOut({kxdev::TransferFault::Kind::Never});
  auto call = kxsim::fx::NewIoControl(h, kSendCode, std::vector<uint8_t>(64, 2), 8);
  PVOID input = nullptr;
  WdfRequestRetrieveInputBuffer(call.request, 64, &input, nullptr);
  EXPECT_EQ(SendBulkBufferAsync(wdf, call.request, input, 64), STATUS_SUCCESS);
  host.system.scheduler.Settle();
  EXPECT_FALSE(call.Done());
  EXPECT_EQ(StopContinuousReader(wdf, 0), STATUS_SUCCESS);
  ASSERT_TRUE(call.Done());
  EXPECT_EQ(call.Result().status, STATUS_CANCELLED);
  EXPECT_EQ(call.Result().information, 8u);
  EXPECT_EQ(FirstWord(call.Result().output), 0u);
}

// ---------------------------------------------------------------- control transfers

TEST_F(UsbRequestsTest, ControlRecordChoosesFunctionDirectionAndTimeOut) {
  Start(6);
  const WDFFILEOBJECT h = Open();
  // Each row maps Kind, Recipient and direction to bmRequestType. Direction 1 sets bit 7 (device
  // to host). Kind 0 gives the vendor type 0x40, while Kinds 1 and 7 both give the class type
  // 0x20. Recipient fills the low bits, so Kind 0, Recipient 1, direction 0 gives 0x40 | 0x01 =
  // 0x41.
  struct Case {
    ULONG kind, recipient;
    ULONG direction;
    uint8_t bmRequestType;
  } cases[] = {
      {0, 0, 1, 0xC0}, {0, 1, 0, 0x41}, {0, 2, 1, 0xC2}, {0, 3, 0, 0x43},
      {1, 0, 0, 0x20}, {1, 1, 1, 0xA1}, {7, 2, 0, 0x22}, {1, 3, 1, 0xA3},
  };
  wheel->onControl = [](const kxsim::SetupPacket& s, std::span<const uint8_t>) -> std::optional<UsbReply> {
    if (s.DeviceToHost()) return UsbReply::Answer({0xA1, 0xA2, 0xA3});  // shorter than asked
    return UsbReply::Accept();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.bmRequestType));
    wheel->Port().ClearTranscript();
    QB70_CONTROL_REQUEST record{};
    record.Kind = c.kind;
    record.Recipient = c.recipient;
    record.Request = 0x5C;
    record.Value = 0x1234;
    record.Index = 0x0002;
    auto call = kxsim::fx::NewIoControl(h, c.direction == 1 ? 0x80882086 : 0x80882081, {}, 16,
                                        std::vector<uint8_t>(16, 0x77));
    ULONG64 count = 99;
    EXPECT_EQ(IoctlClassOrVendorRequest(wdf, &record, WdfRequestWdmGetIrp(call.request), c.direction, &count),
              STATUS_SUCCESS);
    auto setups = DeviceRequests();
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0].bmRequestType, c.bmRequestType);
    EXPECT_EQ(setups[0].bRequest, 0x5C);
    EXPECT_EQ(setups[0].wValue, 0x1234);
    EXPECT_EQ(setups[0].wIndex, 0x0002);
    EXPECT_EQ(setups[0].wLength, 16);
    // An in transfer reports the 3 bytes the device answered. An out transfer reports the whole
    // 16-byte buffer, and its 0x77 bytes are the last data the device saw.
    EXPECT_EQ(count, c.direction == 1 ? 3u : 16u);
    if (c.direction == 0) {
      EXPECT_EQ(wheel->Port().Transcript().back().data, std::vector<uint8_t>(16, 0x77));
    }
    // The test completes each request itself once its checks are done.
    WdfRequestCompleteWithInformation(call.request, STATUS_SUCCESS, 0);
  }
  // Recipient 4 lies outside the four recipients of the table. It is refused with the count zeroed
  // and nothing sent, and so is a null record.
  QB70_CONTROL_REQUEST bad{};
  bad.Recipient = 4;
  auto call = kxsim::fx::NewIoControl(h, 0x80882086, {}, 4);
  wheel->Port().ClearTranscript();
  ULONG64 count = 5;
  EXPECT_EQ(IoctlClassOrVendorRequest(wdf, &bad, WdfRequestWdmGetIrp(call.request), 1, &count),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(DeviceRequests().empty());
  EXPECT_EQ(IoctlClassOrVendorRequest(wdf, nullptr, WdfRequestWdmGetIrp(call.request), 1, &count),
            STATUS_INVALID_PARAMETER);
  WdfRequestCompleteWithInformation(call.request, STATUS_SUCCESS, 0);
}

// A timeout of 0 means 5000 ms, and values above 5000 are capped (5001 waits 5000). Anything from
// 1 to 5000 is used as given. The device never answers, so the simulated time that passes equals
// the limit.
TEST_F(UsbRequestsTest, ControlTimeOutIsTheRecordsUpToFiveSeconds) {
  Start(6);
  const WDFFILEOBJECT h = Open();
  const std::pair<ULONG, int64_t> cases[] = {{0, 5000}, {1, 1}, {5000, 5000}, {5001, 5000}, {250, 250}};
  for (const auto& [timeout, waited] : cases) {
    SCOPED_TRACE(timeout);
    wheel->FailNextControl({kxdev::TransferFault::Kind::Never});
    QB70_CONTROL_REQUEST record{};
    record.TimeoutMs = timeout;
    auto call = kxsim::fx::NewIoControl(h, 0x80882086, {}, 8);
    ULONG64 count = 0;
    const kxsim::Ticks start = Now();
    EXPECT_EQ(IoctlClassOrVendorRequest(wdf, &record, WdfRequestWdmGetIrp(call.request), 1, &count),
              STATUS_IO_TIMEOUT);
    EXPECT_EQ(Now() - start, kxsim::Ms(waited));
    WdfRequestCompleteWithInformation(call.request, STATUS_SUCCESS, 0);
  }
}

// A stall still writes the USB status, USBD_STATUS_STALL_PID, and zeroes the transferred count. A
// failed pool allocation gives STATUS_INSUFFICIENT_RESOURCES and also leaves the count at zero.
TEST_F(UsbRequestsTest, ControlRequestReportsUsbStatusAndBytesEvenOnFailure) {
  Start(6);
  wheel->FailNextControl({kxdev::TransferFault::Kind::Stall});
  UCHAR buffer[4] = {};
  ULONG transferred = 7, usbStatus = 0;
  EXPECT_EQ(ControlVendorOrClassRequest(wdf, URB_FUNCTION_VENDOR_DEVICE, 1, 0, 0, USBD_TRANSFER_DIRECTION_IN, buffer,
                                        nullptr, 4, &transferred, 100, &usbStatus),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usbStatus, static_cast<ULONG>(USBD_STATUS_STALL_PID));
  EXPECT_EQ(transferred, 0u);
  host.system.pool.FailAllocationNumber(host.system.pool.AllocationCount());
  EXPECT_EQ(ControlVendorOrClassRequest(wdf, URB_FUNCTION_VENDOR_DEVICE, 1, 0, 0, 0, nullptr, nullptr, 0,
                                        &transferred, 100, &usbStatus),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(transferred, 0u);
}

// For type 10, request 53 checks its value and request 71 its index. 0x1004 and 0x1008, multiples
// of 4, pass, while 0x1002 is refused with STATUS_INVALID_PARAMETER before any transfer. Request
// 52 is not checked, request 71 ignores its value, and type 6 checks neither.
TEST(UsbRequestsCases, VendorRequestAddressAlignment) {
  struct Case {
    ULONG productType;
    UCHAR request;
    USHORT value, index;
    bool sent;
  } cases[] = {
      {10, 53, 0x1002, 0, false}, {10, 53, 0x1004, 0, true},  {10, 71, 0, 0x1002, false},
      {10, 71, 0, 0x1008, true},  {10, 52, 0x1002, 0, true},  {10, 71, 0x1002, 0x1000, true},
      {6, 53, 0x1002, 0, true},   {6, 71, 0, 0x1001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.productType << " request " << int(c.request));
    TransportUnit unit;
    ASSERT_EQ(unit.Start(c.productType), STATUS_SUCCESS);
    unit.wheel->onControl = [](const kxsim::SetupPacket&, std::span<const uint8_t>) -> std::optional<UsbReply> {
      return UsbReply::Answer({1, 2, 3, 4});
    };
    unit.wheel->Port().ClearTranscript();
    UCHAR answer[4] = {};
    const NTSTATUS status = FirmwareSendVendorRequest(unit.wdf, 1, c.request, c.value, c.index, 500, answer, 4);
    EXPECT_EQ(status, c.sent ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unit.wheel->Port().Transcript().size(), c.sent ? 1u : 0u);
  }
}

TEST(UsbRequestsCases, TwoByteAnswersOfBigEndianDevicesAreSwapped) {
  struct Case {
    const char* what;
    ULONG productType;
    std::vector<uint8_t> deviceAnswer;
    ULONG length;
    std::vector<uint8_t> seen;
  } cases[] = {
      {"high byte first, swapped", 3, {0x12, 0x34}, 2, {0x34, 0x12}},
      {"four bytes never change", 3, {1, 2, 3, 4}, 4, {1, 2, 3, 4}},
      {"low byte first, unchanged", 6, {0x12, 0x34}, 2, {0x12, 0x34}},
      // One byte of a two-byte answer is still swapped with what was there.
      {"short answer swapped by the asked length", 3, {0x12}, 2, {0xBB, 0x12}},
  };
  // Type 3 swaps the two bytes of a two-byte answer, type 6 does not, and four-byte answers stay
  // as read. The swap goes by the asked length. A one-byte answer 0x12 lands in byte 0 of {0xAA,
  // 0xBB}, giving {0x12, 0xBB}, and the swap turns that into {0xBB, 0x12}.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransportUnit unit;
    ASSERT_EQ(unit.Start(c.productType), STATUS_SUCCESS);
    unit.wheel->onControl = [&c](const kxsim::SetupPacket& s, std::span<const uint8_t>) -> std::optional<UsbReply> {
      EXPECT_EQ(s.bmRequestType, 0xC0);
      return UsbReply::Answer(c.deviceAnswer);
    };
    // Starts with known bytes cut to the asked length, so a short answer leaves a visible byte
    // behind.
    std::vector<uint8_t> buffer = {0xAA, 0xBB, 0xCC, 0xDD};
    buffer.resize(c.length);
    EXPECT_EQ(FirmwareSendVendorRequest(unit.wdf, 1, 0x30, 0, 0, 500, buffer.data(), c.length), STATUS_SUCCESS);
    EXPECT_EQ(buffer, c.seen);
  }
}

// All times count from one start: 500 ms for the unanswered request, then 120 ms more for the late
// one, 620 ms in all.
TEST_F(UsbRequestsTest, VendorRequestTimesOutAtItsLimit) {
  Start(6);
  wheel->FailNextControl({kxdev::TransferFault::Kind::Never});
  const kxsim::Ticks start = Now();
  EXPECT_EQ(FirmwareSendVendorRequest(wdf, 0, 0x24, 0, 0, 500, nullptr, 0), STATUS_IO_TIMEOUT);
  EXPECT_EQ(Now() - start, kxsim::Ms(500));
  // A late answer inside the limit succeeds when it comes.
  wheel->FailNextControl({kxdev::TransferFault::Kind::Late, 0, kxsim::Ms(120)});
  EXPECT_EQ(FirmwareSendVendorRequest(wdf, 0, 0x24, 0, 0, 500, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(Now() - start, kxsim::Ms(620));
  // A handler that accepts at once, with no fault pending, succeeds as well.
  wheel->onControl = [](const kxsim::SetupPacket&, std::span<const uint8_t>) { return std::optional<UsbReply>(UsbReply::Accept()); };
  EXPECT_EQ(FirmwareSendVendorRequest(wdf, 0, 0x24, 0, 0, 500, nullptr, 0), STATUS_SUCCESS);
}

// ---------------------------------------------------------------- descriptors

TEST_F(UsbRequestsTest, DescriptorSelectors) {
  Start(24);  // a product with a DFU interface
  // Preparation finds the DFU descriptors in the configuration.
  auto* bytes = reinterpret_cast<UCHAR*>(ctx->ConfigurationDescriptor);
  // Walks the configuration descriptor by each descriptor's bLength at offset 0. An interface
  // descriptor whose class byte at offset 5 is 0xFE is taken as the DFU interface, and descriptor
  // type 0x21 as the DFU functional descriptor.
  for (ULONG at = 0; at + 2 <= ctx->ConfigurationDescriptorLength; at += bytes[at]) {
    if (bytes[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && bytes[at + 5] == 0xFE)
      ctx->DfuInterfaceDescriptor = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes + at);
    if (bytes[at + 1] == 0x21) ctx->DfuFunctionalDescriptor = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(bytes + at);
  }
  ASSERT_NE(ctx->DfuFunctionalDescriptor, nullptr);
  const auto device = wheel->DeviceDescriptor();
  const auto configuration = wheel->ConfigurationDescriptor();
  // Selector 120 copies the 18-byte device descriptor and 100 the whole configuration; either
  // fails with STATUS_INVALID_DEVICE_STATE when the output is one byte short. Selectors 0 and 1
  // give 9 bytes each. Selector 110 reads string 2 into the full 64-byte output. String index 0
  // and selector 2 are invalid parameters, and a missing string stalls.
  struct Case {
    ULONG selector;
    UCHAR index;
    size_t outputLength;
    NTSTATUS status;
    ULONG64 count;
  } cases[] = {
      {120, 0, 64, STATUS_SUCCESS, 18},
      {120, 0, 17, STATUS_INVALID_DEVICE_STATE, 0},
      {100, 0, 256, STATUS_SUCCESS, configuration.size()},
      {100, 0, configuration.size() - 1, STATUS_INVALID_DEVICE_STATE, 0},
      {0, 0, 64, STATUS_SUCCESS, 9},
      {1, 0, 64, STATUS_SUCCESS, 9},
      {110, 2, 64, STATUS_SUCCESS, 64},
      {110, 0, 64, STATUS_INVALID_PARAMETER, 0},
      {110, 9, 64, STATUS_UNSUCCESSFUL, 0},  // no such string: the device stalls
      {2, 0, 64, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "selector " << c.selector << " output " << c.outputLength);
    QB70_DESCRIPTOR_SELECTOR selector{};
    selector.Selector = c.selector;
    selector.StringIndex = c.index;
    std::vector<uint8_t> output(c.outputLength, 0xEE);
    // Preset to 77 so each row shows the count was written, with 0 on every refusal.
    ULONG64 count = 77;
    EXPECT_EQ(IoctlGetUsbDescriptor(wdf, &selector, output.data(), output.size(), &count), c.status);
    EXPECT_EQ(count, c.count);
    if (c.status != STATUS_SUCCESS) continue;
    if (c.selector == 120) {
      EXPECT_TRUE(std::equal(device.begin(), device.end(), output.begin()));
    }
    if (c.selector == 100) {
      EXPECT_TRUE(std::equal(configuration.begin(), configuration.end(), output.begin()));
    }
    if (c.selector == 110) {
      const auto product = wheel->StringDescriptor(2);  // 26 bytes: fits the first half
      EXPECT_TRUE(std::equal(product.begin(), product.end(), output.begin()));
      // Past the 26-byte string the rest of the 64-byte output is zeros, not the 0xEE it was
      // filled with.
      EXPECT_EQ(std::vector<uint8_t>(output.begin() + static_cast<long>(product.size()), output.end()),
                std::vector<uint8_t>(64 - product.size(), 0));
    }
  }
  QB70_DESCRIPTOR_SELECTOR selector{};
  selector.Selector = 120;
  ULONG64 count = 3;
  // A null output is refused and still zeroes the count.
  EXPECT_EQ(IoctlGetUsbDescriptor(wdf, &selector, nullptr, 10, &count), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(count, 0u);
}

TEST_F(UsbRequestsTest, DescriptorCopiesNeverExceedWhatWasRead) {
  Start(6);
  ULONG64 count = 0;
  QB70_DESCRIPTOR_SELECTOR selector{};
  std::vector<uint8_t> output(1024, 0);
  // A device descriptor claiming 40 bytes gives its 18.
  ctx->DeviceDescriptor.bLength = 40;
  selector.Selector = 120;
  EXPECT_EQ(IoctlGetUsbDescriptor(wdf, &selector, output.data(), output.size(), &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 18u);
  // A configuration claiming more than was read gives what was read.
  ctx->ConfigurationDescriptor->wTotalLength = 900;
  selector.Selector = 100;
  EXPECT_EQ(IoctlGetUsbDescriptor(wdf, &selector, output.data(), output.size(), &count), STATUS_SUCCESS);
  EXPECT_EQ(count, ctx->ConfigurationDescriptorLength);
  // A descriptor that is not there.
  selector.Selector = 0;
  // Selector 0, which gave 9 bytes on product 24 above, finds nothing on product 6.
  EXPECT_EQ(IoctlGetUsbDescriptor(wdf, &selector, output.data(), output.size(), &count), STATUS_INVALID_DEVICE_STATE);
}

// An unanswered string read is cancelled at 500 ms, while a late answer at 300 ms succeeds after
// exactly 300. The buffer then starts with the descriptor: length 26, type 3, then 'R' as UTF-16.
TEST_F(UsbRequestsTest, StringReadNotAnsweredIsCancelledAfterHalfASecond) {
  Start(6);
  UCHAR buffer[256];
  wheel->FailNextControl({kxdev::TransferFault::Kind::Never});
  kxsim::Ticks start = Now();
  EXPECT_EQ(qb70utils_GetStringDescString(&ctx->DeviceDescriptor, 2, ctx->FunctionalDeviceObject,
                                          ctx->LowerDeviceObject, buffer),
            STATUS_CANCELLED);
  EXPECT_EQ(Now() - start, kxsim::Ms(500));
  wheel->FailNextControl({kxdev::TransferFault::Kind::Late, 0, kxsim::Ms(300)});
  start = Now();
  EXPECT_EQ(qb70utils_GetStringDescString(&ctx->DeviceDescriptor, 2, ctx->FunctionalDeviceObject,
                                          ctx->LowerDeviceObject, buffer),
            STATUS_SUCCESS);
  EXPECT_EQ(Now() - start, kxsim::Ms(300));
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{26, 3, 'R', 0}));
  EXPECT_EQ(buffer[26], 0);  // the rest of the buffer zeroed
}

// The device-qualifier read returns 10 bytes on product 24, with byte 1 holding descriptor type 6.
// On product 6 it stalls, giving 0 bytes and USBD_STATUS_STALL_PID.
TEST(UsbRequestsCases, DeviceQualifierTellsHighSpeedCapability) {
  for (const auto& [type, capable] : {std::pair{24u, true}, std::pair{6u, false}}) {
    TransportUnit unit;
    ASSERT_EQ(unit.Start(type), STATUS_SUCCESS);
    UCHAR qualifier[10] = {};
    ULONG transferred = 99, usbStatus = 0;
    const NTSTATUS status = GetUSBDescriptor(unit.wdf, qualifier, &transferred, &usbStatus);
    EXPECT_EQ(NT_SUCCESS(status), capable);
    EXPECT_EQ(transferred, capable ? 10u : 0u);
    EXPECT_EQ(usbStatus, capable ? 0u : static_cast<ULONG>(USBD_STATUS_STALL_PID));
    if (capable) {
      EXPECT_EQ(qualifier[1], 6);
    }
  }
}

// ---------------------------------------------------------------- bus interface, ports, services

TEST_F(UsbRequestsTest, BusInterfaceIsReferencedOnceAndDroppedOnce) {
  Start(24);  // preparation obtained it
  // Both the context flag and the port's own count show one reference.
  EXPECT_EQ(ReadShared(&ctx->BusInterfaceReferenced), 1);
  EXPECT_EQ(wheel->Port().busInterfaceReferences.load(), 1);
  EXPECT_EQ(ctx->BusInterface.Version, 1);
  EXPECT_TRUE(ctx->BusInterface.IsDeviceHighSpeed(ctx->BusInterface.BusContext));
  EXPECT_EQ(ctx->IsHighSpeed, 1);
  // Release's step, run twice: the reference goes once.
  DereferenceHCDirectCallInterface(wdf);
  DereferenceHCDirectCallInterface(wdf);
  EXPECT_EQ(ReadShared(&ctx->BusInterfaceReferenced), 0);
  EXPECT_EQ(wheel->Port().busInterfaceReferences.load(), 0);
  // Obtained again, it is held once more.
  EXPECT_EQ(ObtainAndReferenceHCDirectCallInterface(wdf), STATUS_SUCCESS);
  EXPECT_EQ(wheel->Port().busInterfaceReferences.load(), 1);
}

// Reset and cycle each reach the bus as one transcript entry, in call order. Once the port is
// disconnected, a reset returns STATUS_NO_SUCH_DEVICE.
TEST_F(UsbRequestsTest, PortResetAndCycleReachTheBus) {
  Start(6);
  wheel->Port().ClearTranscript();
  EXPECT_EQ(ResetPort(wdf), STATUS_SUCCESS);
  EXPECT_EQ(CyclePort(wdf), STATUS_SUCCESS);
  const auto transcript = wheel->Port().Transcript();
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(transcript[0].kind, UsbExchange::Kind::PortReset);
  EXPECT_EQ(transcript[1].kind, UsbExchange::Kind::PortCycle);
  wheel->Port().Disconnect();
  EXPECT_EQ(ResetPort(wdf), STATUS_NO_SUCH_DEVICE);
  host.system.scheduler.Settle();
}

TEST_F(UsbRequestsTest, FileWriteReplacesTheFile) {
  Start(6);
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, u"\\GLOBAL??\\C:\\dump.bin");
  const UCHAR first[] = {1, 2, 3, 4, 5};
  const UCHAR second[] = {9, 8};
  // The second, shorter write leaves only its two bytes, so the file is replaced, not appended to
  // or overwritten in place.
  EXPECT_EQ(WriteDataToFile(&path, first, sizeof first), STATUS_SUCCESS);
  EXPECT_EQ(WriteDataToFile(&path, second, sizeof second), STATUS_SUCCESS);
  EXPECT_EQ(host.system.files.Get("\\GLOBAL??\\C:\\dump.bin"), (std::vector<uint8_t>{9, 8}));
  // Opens of any path containing \C:\locked fail with access denied, and WriteDataToFile passes
  // that status back.
  host.system.files.FailOpensContaining("\\C:\\locked", STATUS_ACCESS_DENIED);
  RtlInitUnicodeString(&path, u"\\GLOBAL??\\C:\\locked.bin");
  EXPECT_EQ(WriteDataToFile(&path, first, sizeof first), STATUS_ACCESS_DENIED);
}

// Registering enables the interface and sets the flag to 1, after which the system lists two
// interfaces. Disabling it frees the link string and clears its Buffer.
TEST_F(UsbRequestsTest, InterfaceRegistrationAndRemoval) {
  Start(6);  // a product without a DFU interface of its own
  UNICODE_STRING link{};
  volatile LONG enabled = 0;
  ASSERT_EQ(RegisterAndEnableGUID(wdf, &QB70_DFU_INTERFACE_GUID, &link, &enabled), STATUS_SUCCESS);
  EXPECT_EQ(enabled, 1);
  auto interfaces = host.system.Interfaces();
  ASSERT_EQ(interfaces.size(), 2u);  // the product's own and the new one
  EXPECT_TRUE(interfaces[1].enabled);
  EXPECT_EQ(DisableAndFreeInterfaceSymblink(wdf, &link), STATUS_SUCCESS);
  EXPECT_EQ(link.Buffer, nullptr);
  EXPECT_FALSE(host.system.Interfaces()[1].enabled);
  // The link string cannot be made: nothing is left behind.
  host.system.pool.FailAllocationNumber(host.system.pool.AllocationCount());
  EXPECT_EQ(RegisterAndEnableGUID(wdf, &QB70_DFU_INTERFACE_GUID, &link, &enabled),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(enabled, 0);
  EXPECT_EQ(link.Buffer, nullptr);
}

}  // namespace
}  // namespace kxtest
