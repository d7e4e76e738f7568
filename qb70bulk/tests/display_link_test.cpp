// The topboard link against the display product's bridge and chip models:
// the connect sequence on the wire, its failures, the rate switch, the paced
// sender and the frame exchange.
#include <functional>
#include <string>
#include <tuple>

#include "display_fixture.h"
#include "firmware/bulk_protocol.h"
#include "kxdev/display_chip.h"

namespace kxtest {
namespace {

using Request = std::tuple<uint8_t, uint16_t, uint16_t>;

class DisplayLinkTest : public DisplayTest {};

TEST_F(DisplayLinkTest, ConnectHandshakesAtTheLoadersRateThenSwitches) {
  Mark();
  const kxsim::Ticks start = Now();
  ASSERT_EQ(Connect(), STATUS_SUCCESS);
  EXPECT_TRUE(LinkUp());
  const std::vector<Request> expectedRequests = {
      {0x48, 0xDBDB, 0}, {0x49, 0xDBDB, 0}, {0x4A, 9600, 0}, {0x4B, 0, 0},
      {0x49, 0, 0},      {0x4A, 0xC200, 1}, {0x4B, 0, 0},  // 115200 = 0x1C200
  };
  EXPECT_EQ(Requests(), expectedRequests);
  // The chip saw the handshake, then one frame: 0x34 with the 16 MHz divisor of 115200.
  EXPECT_EQ(Events(DisplayEvent::Kind::Handshake).size(), 1u);
  ASSERT_EQ(Frames().size(), 1u);
  EXPECT_EQ(Frames()[0], (std::pair<uint8_t, Bytes>{0x34, {0x2C, 0x08, 0x00, 0x00}}));
  const auto state = bridge->Snapshot();
  EXPECT_EQ(state.baud, 115200u);
  EXPECT_NEAR(state.chipBaud, 115108, 1);
  // The bridge was given the settle delay before its rate was set.
  const auto requests = Events(DisplayEvent::Kind::Request);
  EXPECT_GE(requests[2].time - requests[1].time, kxsim::Ms(aux->SettleDelayMs));
  EXPECT_LT(Now() - start, kxsim::Ms(250));

  // Up already: nothing goes out, the rate stays.
  Mark();
  EXPECT_EQ(Connect(19200, 57600), STATUS_SUCCESS);
  EXPECT_TRUE(bridge->Transcript().empty());
  EXPECT_EQ(bridge->Snapshot().baud, 115200u);

  ASSERT_EQ(BTDisplayQNDisconnectFromTopboard(wdf), STATUS_SUCCESS);
  EXPECT_FALSE(LinkUp());
  EXPECT_FALSE(bridge->Snapshot().on);
  Mark();
  EXPECT_EQ(BTDisplayQNDisconnectFromTopboard(wdf), STATUS_SUCCESS);  // down already
  EXPECT_TRUE(bridge->Transcript().empty());
}

TEST_F(DisplayLinkTest, ConnectRefusalsSendNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ULONG bufferSize;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"device in bulk mode", [this] { ctx->BulkMode = 1; }, 4096, STATUS_INVALID_DEVICE_REQUEST},
      {"buffers below 2 bytes", [] {}, 1, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Mark();
    EXPECT_EQ(BTDisplayQNConnectToTopboard(wdf, 9600, 115200, 16, tx.data(), c.bufferSize, rx.data(), c.bufferSize,
                                           expected.data(), c.bufferSize),
              c.status);
    EXPECT_TRUE(bridge->Transcript().empty());
    EXPECT_FALSE(LinkUp());
    ctx->BulkMode = 0;
  }
}

TEST_F(DisplayLinkTest, FailedAttemptsAreRetriedFromBridgeOff) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    NTSTATUS status;
    size_t releases;  // 0x49 0: attempts that reached the handshake
  };
  const Case cases[] = {
      // Every answer arrives as 0x11 instead of 0x01: each window retries, then gives up.
      {"handshake answered wrongly", [this] { bridge->CorruptBytesFromModule(100000); }, STATUS_UNSUCCESSFUL, 5},
      {"bridge rate read back wrong",
       [this] {
         wheel->onControl = [](const kxsim::SetupPacket& s,
                               std::span<const uint8_t>) -> std::optional<kxsim::UsbReply> {
           if (s.bRequest != 0x4B) return std::nullopt;
           return kxsim::UsbReply::Answer({0x00, 0x4B, 0x00, 0x00});  // 19200
         };
       },
       STATUS_INVALID_DEVICE_STATE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Mark();
    const kxsim::Ticks start = Now();
    EXPECT_EQ(Connect(), c.status);
    EXPECT_FALSE(LinkUp());
    EXPECT_EQ(RequestCount(0x48, 0xDBDB), 5u);
    EXPECT_EQ(RequestCount(0x48, 0), 4u);  // before attempts 2 to 5
    EXPECT_EQ(RequestCount(0x49, 0), c.releases);
    // The first request of every attempt after the first switches the bridge off.
    const std::vector<Request> requests = Requests();
    for (size_t i = 1; i < requests.size(); ++i)
      if (std::get<0>(requests[i]) == 0x48 && std::get<1>(requests[i]) == 0xDBDB) {
        EXPECT_EQ(requests[i - 1], (Request{0x48, 0, 0}));
      }
    if (c.releases != 0) {
      EXPECT_GT(Events(DisplayEvent::Kind::Handshake).size(), 5u);  // several sends per window
      EXPECT_GE(Now() - start, kxsim::Ms(5 * 250));
    }
    wheel->onControl = nullptr;
    bridge->CorruptBytesFromModule(0);
  }
}

TEST_F(DisplayLinkTest, AWrongAnswerDoesNotSpoilTheRestOfTheHandshakeWindow) {
  bridge->CorruptBytesFromModule(1);  // the first answer arrives as 0x11
  Mark();
  ASSERT_EQ(Connect(), STATUS_SUCCESS);
  EXPECT_EQ(Events(DisplayEvent::Kind::Handshake).size(), 2u);
  EXPECT_EQ(RequestCount(0x48, 0xDBDB), 1u);  // the first attempt's window was enough
}

TEST_F(DisplayLinkTest, DeviceGoneEndsTheConnectAtOnce) {
  wheel->Port().ClearTranscript();
  wheel->Port().Disconnect();
  EXPECT_EQ(Connect(), STATUS_NO_SUCH_DEVICE);
  size_t setups = 0;
  for (const kxsim::UsbExchange& x : wheel->Port().Transcript()) setups += x.kind == kxsim::UsbExchange::Kind::Setup;
  EXPECT_EQ(setups, 1u);
}

TEST_F(DisplayLinkTest, BaudRateChange) {
  ASSERT_EQ(Connect(), STATUS_SUCCESS);
  auto setBaud = [this](ULONG baud, ULONG clock) {
    return BTDisplayQNSetUARTBaudRate(wdf, 100, baud, clock, tx.data(), static_cast<ULONG>(tx.size()), rx.data(),
                                      static_cast<ULONG>(rx.size()), expected.data(),
                                      static_cast<ULONG>(expected.size()));
  };
  Mark();
  EXPECT_EQ(setBaud(38400, 16), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(bridge->Transcript().empty());

  EXPECT_EQ(setBaud(57600, 16), STATUS_SUCCESS);
  EXPECT_EQ(Frames().back(), (std::pair<uint8_t, Bytes>{0x34, {0x17, 0x11, 0x00, 0x00}}));
  EXPECT_EQ(bridge->Snapshot().baud, 57600u);
  EXPECT_NEAR(bridge->Snapshot().chipBaud, 57600, 10);

  // A chip that does not acknowledge leaves the bridge where it was.
  bridge->chipFaults.SetSilent(true);
  Mark();
  EXPECT_EQ(setBaud(19200, 16), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(RequestCount(0x4A), 0u);
  EXPECT_EQ(bridge->Snapshot().baud, 57600u);
}

TEST_F(DisplayLinkTest, PacedSenderNeverOverrunsTheBridge) {
  ASSERT_EQ(Connect(), STATUS_SUCCESS);
  ASSERT_EQ(BTDisplayQNBridgeRequest(wdf, 0x4A, 9600, 0), STATUS_SUCCESS);  // a slow UART makes the buffer matter
  Bytes data(70);
  data[0] = 0x40;
  for (size_t i = 1; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  Mark();
  ULONG written = 0;
  ASSERT_EQ(BTDisplayQNSendDataRespectingBaudRate(wdf, 1000, data.data(), 70, &written), STATUS_SUCCESS);
  EXPECT_EQ(written, 70u);
  const std::vector<Bytes> packets = BulkOut();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0], Bytes(data.begin(), data.begin() + 32));
  Bytes second = {0x40};
  second.insert(second.end(), data.begin() + 32, data.begin() + 64);
  EXPECT_EQ(packets[1], second);
  Bytes third = {0x40};
  third.insert(third.end(), data.begin() + 64, data.end());
  EXPECT_EQ(packets[2], third);
  EXPECT_EQ(bridge->Snapshot().overruns, 0u);
  // Each packet went out after a poll that found room for all of it; the
  // second and third had to wait for the UART.
  std::vector<std::string> order;
  for (const kxsim::UsbExchange& x : wheel->Port().Transcript()) {
    if (x.kind == kxsim::UsbExchange::Kind::BulkOut) order.push_back("out");
    if (x.kind == kxsim::UsbExchange::Kind::Setup) order.push_back("poll");
  }
  EXPECT_EQ(order.front(), "poll");
  for (size_t i = 1; i < order.size(); ++i)
    if (order[i] == "out") {
      EXPECT_EQ(order[i - 1], "poll");
    }
  EXPECT_GT(RequestCount(0x4C), 4u);

  // The same packets sent without pacing overrun the bridge's buffer.
  for (const Bytes& p : packets)
    ASSERT_EQ(FirmwareSendBulk(wdf, p.data(), static_cast<ULONG>(p.size()), 100, nullptr), STATUS_SUCCESS);
  EXPECT_GT(bridge->Snapshot().overruns, 0u);
}

TEST_F(DisplayLinkTest, PacedSenderGivesUpWhenTheBridgeNeverHasRoom) {
  ASSERT_EQ(Connect(), STATUS_SUCCESS);
  bridge->StallUart(true);
  Bytes data(70, 0x00);
  data[0] = 0x40;
  Mark();
  const kxsim::Ticks start = Now();
  ULONG written = 0;
  EXPECT_EQ(BTDisplayQNSendDataRespectingBaudRate(wdf, 1000, data.data(), 70, &written), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(written, 64u);  // the first two packets fit the buffer
  EXPECT_EQ(BulkOut().size(), 2u);
  EXPECT_GE(Now() - start, kxsim::Ms(1000));
  EXPECT_LT(Now() - start, kxsim::Ms(1100));
  EXPECT_EQ(bridge->Snapshot().overruns, 0u);
}

// The device as a test script: every bulk OUT packet is taken without
// reaching the bridge, and `answer` packets come back on the IN pipe.
class ScriptedExchangeTest : public DisplayTest {
 protected:
  std::vector<Bytes> answer;

  void SetUp() override {
    DisplayTest::SetUp();
    wheel->onBulkOut = [this](std::span<const uint8_t>) -> std::optional<kxsim::UsbReply> {
      kxsim::Ticks at = kxsim::Ms(1);
      for (const Bytes& p : answer) wheel->SendAfter(at++, p);
      return kxsim::UsbReply::Accept();
    };
  }
  void TearDown() override { wheel->onBulkOut = nullptr; }

  // Chip command 0x46 for 4 bytes: acknowledge and a 4-byte response frame expected.
  NTSTATUS ReadFour(ULONG* received) {
    const UCHAR count[4] = {4, 0, 0, 0};
    return BTDisplayQNSendCommandAndReadResponse(
        wdf, 200, 0x46, count, 4, TRUE, TRUE, 4, FALSE, tx.data(), static_cast<ULONG>(tx.size()), rx.data(),
        static_cast<ULONG>(rx.size()), received, expected.data(), static_cast<ULONG>(expected.size()));
  }
};

TEST_F(ScriptedExchangeTest, AnswersAreReassembledAndCompared) {
  const Bytes good = {0x01, 0x71, 0x46, 0x04, 0x00, 0x00, 0xD0, 0xD1, 0xD2, 0xD3, 0xC0, 0xC1};  // n + 8 bytes
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    NTSTATUS status;
    ULONG received;
  };
  const Case cases[] = {
      {"split over packets, foreign packets ignored",
       {{0x40, 0x01, 0x71, 0x46},
        {0x05, 0xAA, 0xBB},
        {0x40, 0x04, 0x00, 0x00, 0xD0, 0xD1},
        {0x40},
        {0x40, 0xD2, 0xD3, 0xC0, 0xC1}},
       STATUS_SUCCESS,
       12},
      {"one byte more",
       {{0x40, 0x01, 0x71, 0x46, 0x04, 0x00, 0x00, 0xD0, 0xD1, 0xD2, 0xD3, 0xC0, 0xC1, 0xEE}},
       STATUS_INVALID_DEVICE_STATE,
       13},
      {"negative acknowledge",
       {{0x40, 0x02, 0x71, 0x46, 0x04, 0x00, 0x00, 0xD0, 0xD1, 0xD2, 0xD3, 0xC0, 0xC1}},
       STATUS_UNSUCCESSFUL,
       12},
      {"answer too short", {{0x40, 0x01, 0x71, 0x46}}, STATUS_UNSUCCESSFUL, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.packets;
    Mark();
    const kxsim::Ticks start = Now();
    ULONG received = 0;
    EXPECT_EQ(ReadFour(&received), c.status);
    EXPECT_EQ(received, c.received);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(Bytes(rx.begin(), rx.begin() + 12), good);
      EXPECT_LT(Now() - start, kxsim::Ms(50));
    }
    // The frame on the wire, CRC computed by the device's own routine.
    ASSERT_EQ(BulkOut().size(), 1u);
    Bytes frame = {0x40, 0x71, 0x46, 0x04, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};
    const uint16_t crc = kxdev::ChipCrc16(frame.data() + 2, 8);
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    EXPECT_EQ(BulkOut()[0], frame);
    // Every exchange leaves the capture off and its list empty.
    EXPECT_EQ(ReadShared(&ctx->TargetedCaptureEnabled), 0);
    EXPECT_EQ(ReadShared(&ctx->TargetedCode), 0);
    EXPECT_EQ(ReadShared(&ctx->FilledCount), 0);
  }
}

TEST_F(ScriptedExchangeTest, LengthsThatCannotWorkAreRefused) {
  const UCHAR frame[12] = {0x40, 0x71};
  const UCHAR mask[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  ULONG received = 7;
  struct Case {
    ULONG frameLength, rxSize, expectedLength, expectedCount;
  };
  for (const Case& c :
       {Case{0, 4096, 4, 1}, Case{12, 4096, 0, 1}, Case{12, 4096, 4, 0}, Case{12, 4096, 2, 3}, Case{12, 8, 12, 1}}) {
    Mark();
    EXPECT_EQ(BTDisplayQNSendCommandAndAwaitResponseOverBulk(wdf, 100, frame, c.frameLength, rx.data(), c.rxSize,
                                                             c.expectedLength, &received, expected.data(),
                                                             c.expectedCount, mask, 4),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(received, 0u);
    EXPECT_TRUE(BulkOut().empty());
  }
}

}  // namespace
}  // namespace kxtest
