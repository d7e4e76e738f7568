// The display product's UART bridge and display chip, driven from the host's
// side with hand-built requests and envelope packets: the wire between two
// baud rates, the loader's handshake and frames, the rate switch, the flash,
// the bridge's buffer, and the switches that take the module or the bridge
// away.
#include <gtest/gtest.h>

#include <algorithm>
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

  // A frame of any length, in envelope packets of 32 UART bytes, each sent
  // once the bridge has room for it.
  void OutPaced(const Bytes& frame) {
    for (size_t at = 1; at < frame.size(); at += 32) {
      const size_t n = std::min<size_t>(32, frame.size() - at);
      while (ReadWord(0x4C) < n) bench.Advance(kxsim::Ms(1));
      Bytes packet = {0x40};
      packet.insert(packet.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                    frame.begin() + static_cast<std::ptrdiff_t>(at + n));
      bench.Out(packet);
    }
  }
  // Switches chip and bridge from the loader's rate to `baud` (16 MHz clock).
  void SwitchTo(uint32_t baud, uint32_t divisor) {
    bench.Out(ChipFrame(0x34, Word32(divisor)));
    ASSERT_EQ(Received(kxsim::Ms(40)), Bytes{0x01});
    SetBaud(baud);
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

TEST_F(BridgeBench, LoadingSettingsAndTheImageCheck) {
  Connect(9600);
  const kxdev::ChipBootRecord factory = bridge.BootRecord();
  ASSERT_TRUE(factory.valid);
  // Every setting wants its own payload size.
  struct Setting {
    uint8_t command;
    Bytes good, bad;
  };
  const Setting settings[] = {
      {0x35, Word32(8000000), {1, 2}},
      {0x3A, {0x18, 0x60, 0x67, 0x81, 0x02, 0xC7, 0xEC, 0x24}, Word32(7)},
      {0x4B, Word32(0x12345678), {}},
      {0x4C, Word32(0x10000000), {1, 2, 3, 4, 5}},
      {0x4D, Word32(0x100000D4), {}},
      {0x3E, Word32(0x10000), {}},  // a CRC has 16 bits: both refused
      {0x40, Word32(0x10000), {}},  // past the flash: both refused
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.command);
    const bool goodTaken = !(setting.command == 0x3E || setting.command == 0x40);
    bench.Out(ChipFrame(setting.command, setting.good));
    EXPECT_EQ(Received(kxsim::Ms(40)), goodTaken ? (Bytes{0x01, 0x03}) : Bytes{kxdev::kChipNak});
    bench.Out(ChipFrame(setting.command, setting.bad));
    EXPECT_EQ(Received(kxsim::Ms(40)), Bytes{kxdev::kChipNak});
  }
  EXPECT_EQ(bridge.LoadSettings().clockHz, 8000000u);
  EXPECT_EQ(bridge.LoadSettings().flashInstructions, settings[1].good);
  EXPECT_EQ(bridge.LoadSettings().session, 0x12345678u);

  // A refused command is not carried out; one refused for a given word only
  // passes with any other.
  bridge.chipFaults.RefuseCommand(0x35, 1);
  bench.Out(ChipFrame(0x35, Word32(1000)));
  EXPECT_EQ(Received(kxsim::Ms(40)), Bytes{kxdev::kChipNak});
  EXPECT_EQ(bridge.LoadSettings().clockHz, 8000000u);
  bench.Out(ChipFrame(0x35, Word32(1000)));
  EXPECT_EQ(Received(kxsim::Ms(40)), (Bytes{0x01, 0x03}));
  bridge.chipFaults.RefuseCommand(0x4B, -1, 7);
  for (uint32_t word : {7u, 8u, 7u}) {
    bench.Out(ChipFrame(0x4B, Word32(word)));
    EXPECT_EQ(Received(kxsim::Ms(40)), word == 7 ? Bytes{kxdev::kChipNak} : (Bytes{0x01, 0x03}));
  }
  bridge.chipFaults.Clear();

  // Erasing a sector of the factory image clears its boot record.
  bench.Out(ChipFrame(0x3B, Word32(0x2000)));
  ASSERT_EQ(Received(kxsim::Ms(30)), Bytes{0x01});
  bench.Out(ChipFrame(0x42, Word32(1)));
  ASSERT_EQ(Received(kxsim::Ms(60)), (Bytes{0x01, 0x03}));
  EXPECT_FALSE(bridge.BootRecord().valid);

  // Program 8 bytes at 0x2100 and describe them: a wrong CRC fails the
  // check, the right one makes them the boot record.
  const Bytes image = {1, 2, 3, 4, 5, 6, 7, 8};
  bench.Out(ChipFrame(0x3B, Word32(0x2100)));
  ASSERT_EQ(Received(kxsim::Ms(30)), Bytes{0x01});
  bench.Out(ChipFrame(0x45, image));
  ASSERT_EQ(Received(kxsim::Ms(30)), (Bytes{0x01, 0x03}));
  const uint16_t crc = kxdev::ChipCrc16(image.data(), image.size());
  for (auto [command, value] : {std::pair<uint8_t, uint32_t>{0x3C, 8}, {0x40, 0x2100}, {0x3E, crc ^ 1u}}) {
    bench.Out(ChipFrame(command, Word32(value)));
    ASSERT_EQ(Received(kxsim::Ms(30)), (Bytes{0x01, 0x03}));
  }
  bench.Out(ChipFrame(0x47, {}));
  EXPECT_EQ(Received(kxsim::Ms(30)), (Bytes{0x01, kxdev::kChipCheckFailed}));
  EXPECT_FALSE(bridge.BootRecord().valid);
  bench.Out(ChipFrame(0x3E, Word32(crc)));
  ASSERT_EQ(Received(kxsim::Ms(30)), (Bytes{0x01, 0x03}));
  bench.Out(ChipFrame(0x47, {}));
  EXPECT_EQ(Received(kxsim::Ms(30)), (Bytes{0x01, 0x03}));
  const kxdev::ChipBootRecord boot = bridge.BootRecord();
  EXPECT_TRUE(boot.valid);
  EXPECT_EQ(boot.address, 0x2100u);
  EXPECT_EQ(boot.length, 8u);
  EXPECT_EQ(boot.crc, crc);

  // 0x4A hands over: the loader answers no more.
  bench.Out(ChipFrame(0x4A, {}));
  EXPECT_EQ(Received(kxsim::Ms(30)), Bytes{0x01});
  EXPECT_TRUE(bridge.Snapshot().chipRunsApplication);
  bench.Out(ChipFrame(0x3B, Word32(0)));
  EXPECT_TRUE(Received(kxsim::Ms(30)).empty());

  // A reset brings the loader back with its settings forgotten; the boot
  // record stays.
  Connect(9600);
  EXPECT_FALSE(bridge.Snapshot().chipRunsApplication);
  EXPECT_EQ(bridge.LoadSettings().length, 0u);
  EXPECT_TRUE(bridge.BootRecord().valid);
  bench.Out(ChipFrame(0x47, {}));
  EXPECT_EQ(Received(kxsim::Ms(30)), (Bytes{0x01, kxdev::kChipCheckFailed}));
  EXPECT_TRUE(bridge.BootRecord().valid);
}

TEST_F(BridgeBench, ProgramsCoveringAFaultyAddressFail) {
  Connect(9600);
  bench.Out(ChipFrame(0x3B, Word32(0x4000)));
  ASSERT_EQ(Received(kxsim::Ms(30)), Bytes{0x01});
  bench.Out(ChipFrame(0x42, Word32(2)));  // 0x4000 to 0x5FFF blank
  ASSERT_EQ(Received(kxsim::Ms(80)), (Bytes{0x01, 0x03}));
  bridge.chipFaults.FailWritesCovering(0x4107, 2);
  const Bytes block = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  auto programAt = [&](uint32_t address) {
    bench.Out(ChipFrame(0x3B, Word32(address)));
    EXPECT_EQ(Received(kxsim::Ms(30)), Bytes{0x01});
    bench.Out(ChipFrame(0x45, block));
    return Received(kxsim::Ms(30));
  };
  EXPECT_EQ(programAt(0x40F8), (Bytes{0x01, 0x03}));  // ends just before the address
  EXPECT_EQ(programAt(0x4100), (Bytes{0x01, kxdev::kChipWriteFailed}));
  // The cut program left its first word at zero and nothing else.
  EXPECT_EQ(bridge.Flash(0x4100, 8), (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(programAt(0x4108), (Bytes{0x01, 0x03}));  // starts just past it
  EXPECT_EQ(programAt(0x4104), (Bytes{0x01, kxdev::kChipWriteFailed}));
  EXPECT_EQ(programAt(0x4200), (Bytes{0x01, 0x03}));
  EXPECT_EQ(programAt(0x4100), (Bytes{0x01, 0x03}));  // two failures, then it programs (ANDed)
  EXPECT_EQ(bridge.Flash(0x4200, 8), block);

  bridge.chipFaults.FailWritesCovering(0x5000, -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(programAt(0x5000), (Bytes{0x01, kxdev::kChipWriteFailed}));
  bridge.chipFaults.Clear();
  EXPECT_EQ(programAt(0x5000), (Bytes{0x01, 0x03}));
  EXPECT_EQ(bridge.Flash(0x5004, 4), (Bytes{0x55, 0x66, 0x77, 0x88}));
}

TEST_F(BridgeBench, LongFramesOverrunOnlyAboveTheChipsLimit) {
  Connect(9600);
  bridge.chipFaults.OverrunLongFramesAbove(57600);
  bench.Out(ChipFrame(0x3B, Word32(0x6000)));
  ASSERT_EQ(Received(kxsim::Ms(30)), Bytes{0x01});
  bench.Out(ChipFrame(0x42, Word32(1)));
  ASSERT_EQ(Received(kxsim::Ms(60)), (Bytes{0x01, 0x03}));
  const Bytes block(256, 0x5A);
  struct Case {
    uint32_t baud, divisor;
    bool longAnswered;
  };
  for (const Case c : {Case{115200, 0x082C, false}, Case{57600, 0x1117, true}}) {
    SCOPED_TRACE(c.baud);
    Connect(9600);
    SwitchTo(c.baud, c.divisor);
    bench.Out(ChipFrame(0x3B, Word32(0x6000)));  // short frames pass at any rate
    EXPECT_EQ(Received(kxsim::Ms(10)), Bytes{0x01});
    OutPaced(ChipFrame(0x45, block));
    EXPECT_EQ(Received(kxsim::Ms(60)), c.longAnswered ? (Bytes{0x01, 0x03}) : Bytes{});
    EXPECT_EQ(bridge.Flash(0x6000, 256), c.longAnswered ? block : Bytes(256, 0xFF));
  }
  std::vector<std::string> notes;
  for (const DisplayEvent& e : bridge.Transcript())
    if (e.kind == DisplayEvent::Kind::Frame && e.command == 0x45) notes.push_back(e.note);
  EXPECT_EQ(notes, (std::vector<std::string>{"overrun", ""}));
}

}  // namespace
}  // namespace kxdevtest
