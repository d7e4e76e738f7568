// Detection of the display module over both UART clocks, its identity from
// the NVDS, the serial-mode workaround, and the serial/bulk stress test.
#include <string>

#include "display/detection.h"
#include "display_fixture.h"

namespace kxtest {
namespace {

class DetectionTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // Whatever a start may have found is forgotten: each test detects afresh.
    aux->Detected = 0;
    aux->UartFreqMHz = aux->InitialBaud = aux->TargetBaud = 0;
    aux->DisplayFirmwareVersion = 0;
    std::fill(std::begin(ctx->BasicCaps.DisplayBdAddress), std::end(ctx->BasicCaps.DisplayBdAddress), 0xEE);
    ctx->BasicCaps.SerialModeWorkaroundDone = 0;
    ctx->SerialModeWorkaround = 0;
  }
  kxdev::VendorWheel& Vendor() { return *dynamic_cast<kxdev::VendorWheel*>(wheel); }
  Bytes BdAddress() { return Bytes(ctx->BasicCaps.DisplayBdAddress, ctx->BasicCaps.DisplayBdAddress + 8); }
};

TEST_F(DetectionTest, FindsTheChipOnEitherClock) {
  struct Case {
    uint32_t clockMHz;
    ULONG initialBaud;
    size_t at9600, at19200;  // bridge rates set: five attempts of a setting that never answers
    Bytes divisor;           // of 115200, for the chip's clock
  };
  for (const Case& c :
       {Case{16, 9600, 1, 0, {0x2C, 0x08, 0x00, 0x00}}, Case{32, 19200, 5, 1, {0x17, 0x11, 0x00, 0x00}}}) {
    SCOPED_TRACE(c.clockMHz);
    kxdev::DisplayChipConfig module;
    module.clockMHz = c.clockMHz;
    module.firmwareVersion = 0x0312;
    module.bdAddress = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    bridge->FitModule(module);
    aux->Detected = 0;
    Mark();
    EXPECT_EQ(BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(wdf), STATUS_SUCCESS);
    EXPECT_EQ(aux->Detected, 1u);
    EXPECT_EQ(aux->UartFreqMHz, c.clockMHz);
    EXPECT_EQ(aux->InitialBaud, c.initialBaud);
    EXPECT_EQ(aux->TargetBaud, 115200u);
    EXPECT_EQ(aux->DisplayFirmwareVersion, 0x0312u);  // the build number above it is dropped
    EXPECT_EQ(BdAddress(), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0}));
    EXPECT_FALSE(LinkUp());
    // A 32 MHz chip fails the first setting, then answers at 19200 and is
    // switched with its own divisor.
    EXPECT_EQ(RequestCount(0x4A, 9600), c.at9600);
    EXPECT_EQ(RequestCount(0x4A, 19200), c.at19200);
    EXPECT_EQ(Frames().front(), (std::pair<uint8_t, Bytes>{0x34, c.divisor}));
  }
}

TEST_F(DetectionTest, NoModuleMeansNoChipTraffic) {
  bridge->FitModule(std::nullopt);
  Mark();
  EXPECT_EQ(BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(wdf), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Requests(), (std::vector<std::tuple<uint8_t, uint16_t, uint16_t>>{{0x4D, 0, 0}}));
  EXPECT_TRUE(BulkOut().empty());
  EXPECT_EQ(aux->Detected, 0u);
}

TEST_F(DetectionTest, AChipThatNeverAnswersCostsFivePassesOfVirtualTime) {
  bridge->chipFaults.SetSilent(true);
  Mark();
  const kxsim::Ticks start = Now();
  EXPECT_EQ(BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(wdf), STATUS_UNSUCCESSFUL);
  // Five passes of two settings, five attempts each, every one a full
  // 250 ms handshake window after the settle delay.
  EXPECT_EQ(RequestCount(0x48, 0xDBDB), 50u);
  EXPECT_EQ(RequestCount(0x4A, 9600), 25u);
  EXPECT_EQ(RequestCount(0x4A, 19200), 25u);
  EXPECT_GE(Now() - start, kxsim::Ms(50 * (250 + 25)));
  EXPECT_EQ(aux->Detected, 0u);
  EXPECT_EQ(aux->UartFreqMHz, 0u);
  EXPECT_EQ(aux->InitialBaud, 0u);
  EXPECT_EQ(aux->TargetBaud, 0u);
  EXPECT_FALSE(LinkUp());
}

TEST_F(DetectionTest, AnUnreadableStoreLeavesTheIdentityAlone) {
  bridge->SetNvds(Bytes(4096, 0xFF));  // erased: not a valid store
  EXPECT_EQ(BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(wdf), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(aux->Detected, 1u);
  EXPECT_EQ(aux->UartFreqMHz, 16u);
  EXPECT_EQ(aux->DisplayFirmwareVersion, 0u);
  EXPECT_EQ(BdAddress(), Bytes(8, 0xEE));
  EXPECT_FALSE(LinkUp());
}

TEST_F(DetectionTest, SerialModeWorkaround) {
  struct Case {
    const char* name;
    ULONG setting;
    int reportsLost;  // bulk-mode confirmations the wheel does not send
    bool done;
    size_t bulkModeOneSwitches;
  };
  const Case cases[] = {
      {"setting off", 0, 0, false, 0},
      {"confirmed at once", 1, 0, true, 1},
      {"confirmed the second time", 1, 1, true, 2},
      {"never confirmed", 1, 2, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx->SerialModeWorkaround = c.setting;
    ctx->BasicCaps.SerialModeWorkaroundDone = 0;
    size_t switches = 0;
    int lose = c.reportsLost;
    wheel->onControl = [&](const kxsim::SetupPacket& s, std::span<const uint8_t>) -> std::optional<kxsim::UsbReply> {
      if (s.bRequest == 81 && s.wValue == 1) {
        ++switches;
        if (lose-- > 0) Vendor().faults.DropAnswers(1);  // this switch's confirmation
      }
      return std::nullopt;
    };
    EXPECT_EQ(BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(wdf), STATUS_SUCCESS);
    wheel->onControl = nullptr;
    EXPECT_EQ(ctx->BasicCaps.SerialModeWorkaroundDone != 0, c.done);
    EXPECT_EQ(switches, c.bulkModeOneSwitches);
    EXPECT_EQ(Vendor().BulkMode(), 0);
    EXPECT_EQ(ctx->BulkMode, 0u);
    EXPECT_FALSE(LinkUp());
  }
}

class StressTest : public DetectionTest {
 protected:
  void SetUp() override {
    DetectionTest::SetUp();
    UseDetectedLink();
  }
};

TEST_F(StressTest, IterationCountsOutsideTheLimitDoNothing) {
  for (USHORT iterations : {USHORT{0}, USHORT{101}}) {
    SCOPED_TRACE(iterations);
    Mark();
    ULONG result = 0;
    EXPECT_EQ(BTDisplayQNStressSerialCon(wdf, iterations, 0, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 0xFFFFFFFFu);
    EXPECT_TRUE(wheel->Port().Transcript().empty());
  }
  // The limit is the setting's.
  ctx->SerialModeWorkaroundTestLimit = 2;
  ULONG result = 0;
  EXPECT_EQ(BTDisplayQNStressSerialCon(wdf, 3, 0, &result), STATUS_SUCCESS);
  EXPECT_EQ(result, 0xFFFFFFFFu);
}

TEST_F(StressTest, EveryRoundSwitchesReadsAndConfirms) {
  for (USHORT iterations : {USHORT{1}, USHORT{100}}) {
    SCOPED_TRACE(iterations);
    Mark();
    ULONG result = 99;
    EXPECT_EQ(BTDisplayQNStressSerialCon(wdf, iterations, 0, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(RequestCount(0x48, 0xDBDB), iterations);
    EXPECT_EQ(FrameCount(0x3B), iterations);
    // Left in bulk mode 1 without the restore flag.
    EXPECT_EQ(Vendor().BulkMode(), 1);
    EXPECT_FALSE(LinkUp());
  }
}

TEST_F(StressTest, TheFirstFailingRoundIsReported) {
  int switches = 0;
  wheel->onControl = [&](const kxsim::SetupPacket& s, std::span<const uint8_t>) -> std::optional<kxsim::UsbReply> {
    if (s.bRequest == 81 && s.wValue == 1 && ++switches == 3) return kxsim::UsbReply::Stalled();
    return std::nullopt;
  };
  ULONG result = 0;
  EXPECT_EQ(BTDisplayQNStressSerialCon(wdf, 5, BTDISPLAY_STRESS_RESTORE_AT_END, &result), STATUS_SUCCESS);
  wheel->onControl = nullptr;
  EXPECT_EQ(result, 3u);
  EXPECT_EQ(switches, 3);
  EXPECT_EQ(Vendor().BulkMode(), 0);  // restored at the end
  EXPECT_FALSE(LinkUp());

  // A read that never succeeds fails the first round, and its status is returned.
  bridge->SetNvds(Bytes(4096, 0xFF));
  EXPECT_EQ(BTDisplayQNStressSerialCon(wdf, 2, BTDISPLAY_STRESS_RESTORE_AT_END, &result), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(result, 1u);

  bridge->FitModule(std::nullopt);
  EXPECT_EQ(BTDisplayQNStressSerialCon(wdf, 2, 0, &result), STATUS_DEVICE_NOT_CONNECTED);
}

}  // namespace
}  // namespace kxtest
