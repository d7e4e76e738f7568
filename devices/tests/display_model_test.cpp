// The display product's UART bridge and display chip, driven from the host's
// side with hand-built requests and envelope packets: the wire between two
// baud rates, the loader's handshake and frames, the rate switch, the flash,
// the bridge's buffer, and the switches that take the module or the bridge
// away.
#include <gtest/gtest.h>

#include <string>

#include "kxdev/display_bridge.h"
#include "kxdev/uart_line.h"
#include "kxdev/vendor_wheel.h"
#include "model_bench.h"

namespace kxdevtest {
namespace {

using kxdev::DisplayEvent;
using kxdev::UartLine;

// ---------------------------------------------------------------- the wire

std::vector<uint8_t> ThroughWire(const std::vector<uint8_t>& bytes, double txBaud, double rxBaud) {
  UartLine line;
  for (uint8_t b : bytes) line.Send(0, b, txBaud);
  std::vector<uint8_t> out;
  for (const UartLine::Received& r : line.Receive(line.IdleFrom() + 1e6, rxBaud)) out.push_back(r.byte);
  return out;
}

TEST(UartLine, BytesPassBetweenCloseRatesAndGarbleBetweenDistantOnes) {
  const std::vector<uint8_t> bytes = {0x33, 0x71, 0x46, 0x00, 0xFF, 0x55, 0xAA, 0x01};
  struct Case {
    double tx, rx;
    bool intact;
  };
  const Case cases[] = {
      {115200, 115200, true}, {115200, 115107.9, true},  // a 16 MHz chip's 115200 (divisor 0x082C)
      {19200, 19199.2, true},                            // a 32 MHz chip's loader rate
      {9600, 19200, false},                              // a 32 MHz chip's loader, driven at 9600
      {115200, 57607, false},                            // the 32 MHz divisor on a 16 MHz chip
      {19200, 9600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tx) + " -> " + std::to_string(c.rx));
    const std::vector<uint8_t> got = ThroughWire(bytes, c.tx, c.rx);
    if (c.intact)
      EXPECT_EQ(got, bytes);
    else
      EXPECT_NE(got, bytes);
  }
}

TEST(UartLine, ABufferedByteLeavesWhenItsFrameBegins) {
  UartLine line;
  const double bit = 1e7 / 9600;
  for (int i = 0; i < 3; ++i) line.Send(0, 0x55, 9600);
  EXPECT_EQ(line.WaitingAt(0), 2u);  // the first is on the wire
  EXPECT_EQ(line.WaitingAt(10 * bit), 1u);
  EXPECT_EQ(line.WaitingAt(20 * bit), 0u);
  // A receiver polled half-way through has only the first byte.
  EXPECT_EQ(line.Receive(15 * bit, 9600).size(), 1u);
  EXPECT_EQ(line.Receive(30 * bit, 9600).size(), 2u);
  EXPECT_FALSE(line.Busy());
}

TEST(ChipCrc, IsCrc16Xmodem) {
  const std::string check = "123456789";
  EXPECT_EQ(kxdev::ChipCrc16(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x31C3);
}

// ---------------------------------------------------------------- the bridge and the chip

// A chip frame as the host sends it: envelope byte, 0x71, command, 24-bit
// length, payload, CRC.
Bytes ChipFrame(uint8_t command, const Bytes& payload, bool badCrc = false) {
  Bytes frame = {0x40,
                 0x71,
                 command,
                 static_cast<uint8_t>(payload.size()),
                 static_cast<uint8_t>(payload.size() >> 8),
                 static_cast<uint8_t>(payload.size() >> 16)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  uint16_t crc = kxdev::ChipCrc16(frame.data() + 2, frame.size() - 2);
  if (badCrc) crc ^= 1;
  frame.push_back(static_cast<uint8_t>(crc));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

Bytes Word32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

class BridgeBench : public ::testing::Test {
 protected:
  ModelBench bench{18};
  kxdev::VendorWheel& wheel = bench.As<kxdev::VendorWheel>();
  kxdev::DisplayBridge& bridge = *wheel.Bridge();

  bool Request(uint8_t request, uint16_t value, uint32_t indexOrZero = 0) {
    return !bench.Vendor(false, request, value, static_cast<uint16_t>(indexOrZero), 0).stalled;
  }
  uint32_t ReadWord(uint8_t request) {
    const auto c = bench.Vendor(true, request, 0, 0, 4);
    uint32_t v = 0;
    for (size_t i = 0; i < c.data.size(); ++i) v |= uint32_t{c.data[i]} << (8 * i);
    return v;
  }
  void SetBaud(uint32_t baud) { ASSERT_TRUE(Request(0x4A, static_cast<uint16_t>(baud), baud >> 16)); }

  // The UART bytes the host received, envelope bytes dropped.
  Bytes Received(kxsim::Ticks wait) {
    bench.Advance(wait);
    Bytes uart;
    for (const Bytes& p : bench.TakeIn()) {
      EXPECT_EQ(p.front(), 0x40);
      uart.insert(uart.end(), p.begin() + 1, p.end());
    }
    return uart;
  }

  // Bridge on, module reset and released at `baud`, handshake answered.
  void Connect(uint32_t baud) {
    ASSERT_TRUE(Request(0x48, 0xDBDB));
    ASSERT_TRUE(Request(0x49, 0xDBDB));
    SetBaud(baud);
    ASSERT_TRUE(Request(0x49, 0));
    bench.Advance(kxdev::kChipBootTime);
    bench.Out({0x40, 0x33});
    ASSERT_EQ(Received(kxsim::Ms(10)), Bytes{0x01});
  }
};

TEST_F(BridgeBench, HandshakeAnswersOnlyAtTheLoadersRate) {
  struct Case {
    uint32_t clockMHz, baud;
    bool answered;
  };
  for (const Case c : {Case{16, 9600, true}, Case{16, 19200, false}, Case{32, 19200, true}, Case{32, 9600, false}}) {
    SCOPED_TRACE(std::to_string(c.clockMHz) + " MHz at " + std::to_string(c.baud));
    kxdev::DisplayChipConfig config;
    config.clockMHz = c.clockMHz;
    bridge.FitModule(config);
    ASSERT_TRUE(Request(0x48, 0xDBDB));
    ASSERT_TRUE(Request(0x49, 0xDBDB));
    SetBaud(c.baud);
    EXPECT_EQ(ReadWord(0x4B), c.baud);
    ASSERT_TRUE(Request(0x49, 0));
    bench.Advance(kxdev::kChipBootTime);
    bench.Out({0x40, 0x33});
    const Bytes got = Received(kxsim::Ms(10));
    if (c.answered)
      EXPECT_EQ(got, Bytes{0x01});
    else
      EXPECT_NE(got, Bytes{0x01});
    EXPECT_EQ(bridge.Snapshot().chipHandshaken, c.answered);
  }
}

TEST_F(BridgeBench, HandshakeTooEarlyOrTooLateIsNotAnswered) {
  ASSERT_TRUE(Request(0x48, 0xDBDB));
  ASSERT_TRUE(Request(0x49, 0xDBDB));
  SetBaud(9600);
  ASSERT_TRUE(Request(0x49, 0));
  bench.Out({0x40, 0x33});  // arrives while the chip boots
  EXPECT_TRUE(Received(kxsim::Ms(10)).empty());
  bench.Advance(kxdev::kHandshakeWindow);
  bench.Out({0x40, 0x33});  // the application runs by now
  EXPECT_TRUE(Received(kxsim::Ms(10)).empty());
}

TEST_F(BridgeBench, FramesAreAnsweredOnlyWithAGoodCrc) {
  Connect(9600);
  bench.Out(ChipFrame(0x3B, Word32(0)));
  EXPECT_EQ(Received(kxsim::Ms(40)), Bytes{0x01});
  bench.Out(ChipFrame(0x46, Word32(8), /*badCrc=*/true));
  EXPECT_TRUE(Received(kxsim::Ms(40)).empty());
  bench.Out(ChipFrame(0x46, Word32(8)));
  const Bytes answer = Received(kxsim::Ms(40));
  // ack, then 0x71 0x46, length 8, the first 8 NVDS bytes, CRC: m + 8 bytes.
  ASSERT_EQ(answer.size(), 8u + 8);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 6), (Bytes{0x01, 0x71, 0x46, 8, 0, 0}));
  const Bytes nvds = bridge.Nvds();
  EXPECT_EQ(Bytes(answer.begin() + 6, answer.begin() + 14), Bytes(nvds.begin(), nvds.begin() + 8));
  const uint16_t crc = kxdev::ChipCrc16(answer.data() + 2, 12);
  EXPECT_EQ(answer[14] | (answer[15] << 8), crc);
  bench.Out(ChipFrame(0x77, {}));
  EXPECT_EQ(Received(kxsim::Ms(40)), Bytes{kxdev::kChipNak});

  std::vector<std::string> notes;
  for (const DisplayEvent& e : bridge.Transcript())
    if (e.kind == DisplayEvent::Kind::Frame) notes.push_back(std::to_string(e.command) + ":" + e.note);
  EXPECT_EQ(notes, (std::vector<std::string>{"59:", "70:bad crc", "70:", "119:"}));
}

TEST_F(BridgeBench, DivisorSwitchesTheChipAfterItsAcknowledge) {
  struct Case {
    uint32_t clockMHz, loaderBaud, divisor;
    bool readable;  // at 115200 afterwards
  };
  const Case cases[] = {
      {16, 9600, 0x082C, true},
      {32, 19200, 0x1117, true},
      {16, 9600, 0x1117, false},  // the 32 MHz value: the chip runs at 57600
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.divisor);
    kxdev::DisplayChipConfig config;
    config.clockMHz = c.clockMHz;
    bridge.FitModule(config);
    Connect(c.loaderBaud);
    bench.Out(ChipFrame(0x34, Word32(c.divisor)));
    EXPECT_EQ(Received(kxsim::Ms(40)), Bytes{0x01});  // still at the loader's rate
    SetBaud(115200);
    bench.Out(ChipFrame(0x3B, Word32(0)));
    const Bytes got = Received(kxsim::Ms(20));
    if (c.readable)
      EXPECT_EQ(got, Bytes{0x01});
    else
      EXPECT_NE(got, Bytes{0x01});
  }
}

TEST_F(BridgeBench, ProgrammingWithoutEraseAndsIntoTheFlash) {
  Connect(9600);
  bench.Out(ChipFrame(0x3B, Word32(0)));
  ASSERT_EQ(Received(kxsim::Ms(30)), Bytes{0x01});
  bench.Out(ChipFrame(0x45, {0x0F, 0xF0, 0x00, 0xFF}));
  EXPECT_EQ(Received(kxsim::Ms(30)), (Bytes{0x01, 0x03}));
  EXPECT_EQ(bridge.Flash(0, 4), (Bytes{'N' & 0x0F, 'V' & 0xF0, 0x00, 'S'}));

  bench.Out(ChipFrame(0x3B, Word32(0)));
  ASSERT_EQ(Received(kxsim::Ms(30)), Bytes{0x01});
  bench.Out(ChipFrame(0x42, Word32(1)));
  EXPECT_EQ(Received(kxsim::Ms(60)), (Bytes{0x01, 0x03}));
  EXPECT_EQ(bridge.Nvds(), Bytes(kxdev::kNvdsBytes, 0xFF));
  bench.Out(ChipFrame(0x45, {1, 2, 3, 4, 5, 6, 7, 8}));  // the pointer stayed at 0
  EXPECT_EQ(Received(kxsim::Ms(30)), (Bytes{0x01, 0x03}));
  EXPECT_EQ(bridge.Flash(0, 9), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0xFF}));
  EXPECT_EQ(bridge.Flash(0x1000, 2), (Bytes{0x10, 0x17}));  // the application sector is untouched

  bridge.chipFaults.FailWrites(1);
  bench.Out(ChipFrame(0x45, {0, 0, 0, 0}));
  EXPECT_EQ(Received(kxsim::Ms(30)), (Bytes{0x01, kxdev::kChipWriteFailed}));
  EXPECT_EQ(bridge.Flash(8, 4), Bytes(4, 0xFF));
}

TEST_F(BridgeBench, BufferOverrunsWhenTheSenderDoesNotPace) {
  Connect(9600);
  EXPECT_EQ(ReadWord(0x4C), kxdev::kBridgeBufferBytes);
  Bytes packet(41, 0x00);
  packet[0] = 0x40;
  bench.Out(packet);  // 40 bytes: one on the wire, 39 waiting
  EXPECT_EQ(ReadWord(0x4C), kxdev::kBridgeBufferBytes - 39);
  bench.Out(packet);  // 25 fit
  EXPECT_EQ(ReadWord(0x4C), 0u);
  EXPECT_EQ(bridge.Snapshot().overruns, 15u);
  bench.Advance(kxsim::Ms(100));  // 64 bytes at 9600 take 67 ms
  EXPECT_EQ(ReadWord(0x4C), kxdev::kBridgeBufferBytes);

  bridge.StallUart(true);
  bench.Out(packet);
  bench.Advance(kxsim::Ms(100));
  EXPECT_EQ(ReadWord(0x4C), kxdev::kBridgeBufferBytes - 40);
  bridge.StallUart(false);
  bench.Advance(kxsim::Ms(100));
  EXPECT_EQ(ReadWord(0x4C), kxdev::kBridgeBufferBytes);
}

TEST_F(BridgeBench, NoModuleBulkModeAndStalls) {
  EXPECT_EQ(bench.Vendor(true, 0x4D, 0, 0, 2).data, (Bytes{1, 0}));
  bridge.FitModule(std::nullopt);
  EXPECT_EQ(bench.Vendor(true, 0x4D, 0, 0, 2).data, (Bytes{0, 0}));
  ASSERT_TRUE(Request(0x48, 0xDBDB));
  bench.Out({0x40, 0x33});
  EXPECT_TRUE(Received(kxsim::Ms(20)).empty());

  // Bulk mode 1: the wheel announces it and the bridge steps aside.
  EXPECT_FALSE(bench.Vendor(false, 81, 1, 0, 0).stalled);
  bench.Advance(kxsim::Ms(2));
  const std::vector<Bytes> in = bench.TakeIn();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].size(), 64u);
  EXPECT_EQ(in[0][0], 1);
  EXPECT_FALSE(Request(0x48, 0xDBDB));
  EXPECT_EQ(bench.Vendor(true, 0x4D, 0, 0, 2).data, (Bytes{0, 0}));
  EXPECT_FALSE(bench.Vendor(false, 81, 0, 0, 0).stalled);
  EXPECT_TRUE(Request(0x48, 0xDBDB));

  bridge.StallRequests(1);
  EXPECT_FALSE(Request(0x48, 0xDBDB));
  EXPECT_TRUE(Request(0x48, 0xDBDB));
  EXPECT_FALSE(Request(0x48, 0x1234));
}

TEST_F(BridgeBench, ASlowChipAnswersLate) {
  Connect(9600);
  bridge.chipFaults.SetSlow(kxsim::Ms(30));
  bench.Out(ChipFrame(0x3B, Word32(0)));  // 11 UART bytes at 9600: 11.5 ms
  EXPECT_TRUE(Received(kxsim::Ms(30)).empty());
  EXPECT_EQ(Received(kxsim::Ms(20)), Bytes{0x01});
}

TEST_F(BridgeBench, ChipResetMidOperationFallsBackToTheLoader) {
  Connect(9600);
  bench.Out(ChipFrame(0x34, Word32(0x082C)));
  ASSERT_EQ(Received(kxsim::Ms(40)), Bytes{0x01});
  SetBaud(115200);
  bridge.chipFaults.ResetAtFrame(2);
  bench.Out(ChipFrame(0x3B, Word32(0)));
  EXPECT_EQ(Received(kxsim::Ms(10)), Bytes{0x01});
  bench.Out(ChipFrame(0x3B, Word32(0)));
  EXPECT_TRUE(Received(kxsim::Ms(10)).empty());
  const auto state = bridge.Snapshot();
  EXPECT_FALSE(state.chipHandshaken);
  EXPECT_NEAR(state.chipBaud, 9600, 5);
}

}  // namespace
}  // namespace kxdevtest
