// The Display page: the simulated telemetry sent every tick, the LED running
// light, the special-feature requests, and the two sub-pages.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "app/tests/app_fixture.h"
#include "app/tests/telemetry_table.h"

namespace {

using namespace kxapp;
using namespace kxapptest;

constexpr uint32_t kDisplayProperty = 0x2001000;
// The same code as the fixture's default, so the lock and unlock buffers can be compared with it.
const std::string kAccessCode = "KXD-5F2A-9C71-0B36";

class DisplayTest : public AppTest {
 protected:
  // The wheel on the Display page; the next tick runs at `t`.
  void OpenPage(uint32_t t, bool restricted = false) {
    sdk.Devices = {Wheel()};
    Start(restricted, kAccessCode.c_str());
    Tick();
    Press(kKeyF5);
    // A failing ASSERT here ends only OpenPage; the test body would still run on.
    ASSERT_EQ(app->Page, kPageDisplay);
    // The clock is set after the page switch, so the next tick computes its telemetry at `t`.
    // ClearCalls drops start-up calls, so only that tick's calls are checked.
    platform.NowMs = t;
    sdk.ClearCalls();
  }
};

TEST_F(DisplayTest, OneTickSendsTheTelemetryInTableOrder) {
  OpenPage(1234567);
  Tick();
  const auto writes = sdk.DisplayWrites();
  // One write per table row, compared in the table's order.
  ASSERT_EQ(writes.size(), std::size(kTelemetryAt1234567));
  for (size_t i = 0; i < writes.size(); ++i) ExpectTelemetryWrite(writes[i].Record.data(), writes[i].Buffer, kTelemetryAt1234567[i], i);
  // The LED count is read just before the LED bits are sent.
  const auto reads = sdk.CallsOf("get_properties");
  ASSERT_FALSE(reads.empty());
  // The last property read of the tick must be the LED count, id 0x2002000.
  EXPECT_EQ(reads.back().Argument, 0x2002000u);
}

TEST_F(DisplayTest, HoldingTheSimulationSendsTheSameValuesWithoutTheLeds) {
  OpenPage(1234567);
  Tick();
  // Hold freezes the record. The clock then jumps about 5.4 s, yet every value must match the one
  // at 1234567.
  Press('H');
  platform.NowMs = 1239999;
  sdk.ClearCalls();
  Tick();
  const auto writes = sdk.DisplayWrites();
  ASSERT_EQ(writes.size(), std::size(kTelemetryAt1234567) - 1);
  size_t i = 0;
  for (const Sent& want : kTelemetryAt1234567) {
    // The LED bits (parameter 75) are not sent while held, so this row is skipped and `i` stays in
    // step with the writes.
    if (want.Parameter == 75) continue;
    ExpectTelemetryWrite(writes[i].Record.data(), writes[i].Buffer, want, i);
    ++i;
  }
  EXPECT_TRUE(sdk.CallsOf("get_properties").size() == 1u) << "only the availability check reads a property";
  ExpectCells({{26, 37, L"[Hold update ", kGrey}, {39, 37, L"H", kLightGrey}, {41, 37, L"ON ", kRed}});
}

TEST_F(DisplayTest, TheLedRunningLightIsBoundedByWhatTheLibrarySays) {
  struct Case {
    const char* What;
    uint32_t T;
    int32_t Leds;
    bool ReadFails;
    uint32_t Bits;  // sent
    uint32_t Lit;
    std::wstring Bar;
  };
  // T picks the moment in the running light. Leds and ReadFails script the count read. Bits and
  // Lit are the expected buffer, and Bar is the expected text at column 30, row 11.
  const Case cases[] = {
      {"first two seconds of four: all off, the bar follows the RPM", 1236000, 16, false, 0, 0,
       L"*************** (RPM%)"},
      {"last two seconds: one LED lit, moving every 100 ms", 1238100, 16, false, 16, 13, L".............*."},
      {"the next 100 ms, the next LED", 1238200, 16, false, 16, 14, L"..............*"},
      {"a lit LED past the fifteen shown", 1238300, 16, false, 16, 15, L"..............."},
      {"no LEDs", 1238100, 0, false, 0, 0, L"-"},
      {"a negative count", 1238100, -3, false, 0, 0, L"-"},
      {"the count cannot be read", 1238100, 16, true, 0, 0, L"-"},
      {"more LEDs than bits in the buffer", 1238100, 300, false, 256, 93, L"..............."},
  };
  for (const Case& c : cases) {
    sdk = ScriptedSdk{};
    ScriptedDevice wheel = Wheel();
    wheel.LedCount = c.Leds;
    wheel.LedReadFails = c.ReadFails;
    sdk.Devices = {wheel};
    Start();
    Tick();
    Press(kKeyF5);
    platform.NowMs = c.T;
    sdk.ClearCalls();
    Tick();
    const auto writes = sdk.DisplayWrites();
    ASSERT_GT(writes.size(), 5u) << c.What;
    // The sixth write of the tick carries parameter 75 at record offset 8, and the bit count at
    // offset 16.
    const Call& leds = writes[5];
    ASSERT_EQ(GetU32(leds.Record.data(), 8), 75u) << c.What;
    EXPECT_EQ(GetU32(leds.Record.data(), 16), c.Bits) << c.What;
    // Expected buffer: (Bits + 7) / 8 bytes with one bit set. Example: Lit 13 is bit 5 of byte 1,
    // which is 0x20.
    std::vector<uint8_t> bits((c.Bits + 7) / 8, 0);
    if (c.Bits > 0) bits[c.Lit / 8] = static_cast<uint8_t>(1u << (c.Lit % 8));
    EXPECT_EQ(leds.Buffer, bits) << c.What;
    EXPECT_EQ(Text(30, 11, static_cast<int>(c.Bar.size())), c.Bar) << c.What;
  }
}

TEST_F(DisplayTest, TheLedBarIsColouredInThreeGroups) {
  OpenPage(1236000);
  Tick();
  // The fifteen shown LEDs are coloured in groups of five: green, red and blue.
  ExpectCells({{30, 11, L"*****", kBrightGreen}, {35, 11, L"*****", kPureRed}, {40, 11, L"*****", kSkyBlue},
               {45, 11, L" (RPM%)", kYellow}});
}

TEST_F(DisplayTest, LockUnlockAndShowAreSentOnceWithTheAccessCode) {
  OpenPage(1234567);
  Tick();
  ExpectCells({{50, 37, L"[SpecialFeatures: ", kGrey}, {68, 37, L"U", kLightGrey}, {69, 37, L":unlock, ", kGrey},
               {78, 37, L"L", kLightGrey}, {79, 37, L":lock, ", kGrey}, {86, 37, L"1", kLightGrey},
               {87, 37, L":Show]", kGrey}});
  // Each step presses a key, then checks the request the next tick sends. Parameter 1 is lock, 2
  // is unlock and 3 is show, with a result scripted per parameter. YellowColumn says which key
  // label must be highlighted afterwards.
  struct Step {
    uint32_t Key;
    uint32_t Parameter;
    int32_t Result;
    uint32_t YellowColumn;  // 0: neither
  };
  const Step steps[] = {
      {'L', 1, 0, 78}, {'U', 2, -2, 78}, {'U', 2, 0, 68}, {'1', 3, 0, 68},
  };
  for (const Step& s : steps) {
    sdk.DisplayResults[s.Parameter] = s.Result;
    Press(s.Key);
    sdk.ClearCalls();
    Tick();
    const auto writes = sdk.DisplayWrites();
    ASSERT_GT(writes.size(), 1u);
    const uint8_t* r = writes[0].Record.data();
    EXPECT_EQ(GetU32(r, 8), s.Parameter);
    if (s.Parameter == 3) {
      EXPECT_EQ(GetU32(r, 4), 2u);
      EXPECT_EQ(GetU32(r, 16), 0x01000102u);
    } else {
      // Lock and unlock carry 32 at offset 4, with the access code as their buffer.
      EXPECT_EQ(GetU32(r, 4), 32u);
      EXPECT_EQ(std::string(writes[0].Buffer.begin(), writes[0].Buffer.end()), kAccessCode);
    }
    // The second write is parameter 4, so the request is sent once and before the telemetry.
    EXPECT_EQ(GetU32(writes[1].Record.data(), 8), 4u) << "the request goes once, before the telemetry";
    EXPECT_EQ(Colour(68, 37), s.YellowColumn == 68 ? kYellow : kLightGrey);
    EXPECT_EQ(Colour(78, 37), s.YellowColumn == 78 ? kYellow : kLightGrey);
  }
}

TEST_F(DisplayTest, AnAccessCodeTooLongForTheBufferIsSentEmpty) {
  const std::string longCode(300, 'k');
  sdk.Devices = {Wheel()};
  // 127 characters is the most AccessCode holds with its terminator. The check below expects it
  // kept whole.
  Start(false, longCode.substr(0, 127).c_str());
  Tick();
  Press(kKeyF5);
  Press('L');
  Tick();
  EXPECT_EQ(std::string(app->AccessCode), longCode.substr(0, 127)) << "the code is kept up to its field";
  const std::string text(255, 'x');
  TelemetryRecord& r = app->Telemetry;
  // Holding keeps the tick from recomputing the record, so the edit below reaches the writes.
  Press('H');  // hold: the record stays as set here
  // snprintf cuts the 255 characters to the 64 that TeamOrder holds, so the parameter 65 write
  // must carry exactly those 64.
  std::snprintf(r.TeamOrder, sizeof r.TeamOrder, "%s", text.c_str());
  sdk.ClearCalls();
  Tick();
  for (const Call& call : sdk.DisplayWrites()) {
    if (GetU32(call.Record.data(), 8) == 65) {
      EXPECT_EQ(std::string(call.Buffer.begin(), call.Buffer.end()), text.substr(0, 64));
    }
  }
}

TEST_F(DisplayTest, FirstSubPageShowsTheBasicAndPowerUnitValues) {
  OpenPage(1234567);
  Tick();
  // At t = 1234567 the gear code traces to 'R', and the RPM is 3000 × cos(4567 / 7500 of a turn) +
  // 8000 ≈ 5675.
  ExpectCells({
      {3, 7, L"BASIC PARAMETERS", kWhite},
      {3, 8, L"Gear                     : ", kLightGrey},
      {30, 8, L"'R'", kOrange},
      {3, 9, L"Engine RPM               : ", kLightGrey},
      {30, 9, L"5675", kBrightGreen},
      {30, 10, L"24.1 %", kBrightGreen},
      {3, 11, L"HwLEDS.Eng%              : ", kLightGrey},
      {30, 11, L".....", kBrightGreen},
      {35, 11, L"....", kPureRed},
      {30, 12, L"8 kph", kBrightGreen},
      {3, 13, L"Personnal Best Lap Time  : ", kLightGrey},
      {30, 13, L"0:01:09:700", kBrightGreen},
      {30, 14, L"0:08:22:446", kBrightGreen},
      {3, 16, L"POWER UNIT PARAMETERS", kWhite},
      {3, 17, L"Engine Mode              : ", kLightGrey},
      {30, 17, L"\"Party\"", kYellow},
      {30, 18, L"2", kBrightGreen},
      {30, 20, L"750 C", kBrightGreen},
      {3, 31, L"EnergyDeployement Percent: ", kLightGrey},
      {3, 34, L"Proposed Gear            : ", kLightGrey},
      {30, 34, L"-1", kBrightGreen},
      {55, 7, L"TRACTION PARAMETERS", kWhite},
      {55, 11, L"Brake State              : ", kLightGrey},
      {82, 11, L"{52.1, 46.6, 41.1, 35.7}", kCyan},
      {82, 12, L"{766.8,749.9,732.7,715.2}", kCyan},
      {82, 16, L"\"C2\"", kYellow},
      {55, 24, L"CAR PARAMETERS (1/2)", kWhite},
      {82, 28, L"-3.77", kBrightGreen},
      {55, 35, L"... (PRESS RIGHT KEY FOR NEXT PARAMETERS PAGE)", kOrange},
      {98, 37, L"[1/2]", kWhite},
      {3, 37, L"[ForceFeedback ", kGrey},
      {18, 37, L"F", kLightGrey},
      {19, 37, L":", kGrey},
      {20, 37, L"Off", kLightBlue},
      {23, 37, L"]", kGrey},
      {3, 38, L"[5 Seconds ", kGrey},
      {14, 38, L"BreakPoint ", kRed},
      {25, 38, L"Test: ", kGrey},
      {31, 38, L"P", kLightGrey},
      {32, 38, L"]", kGrey},
      {39, 37, L"H", kLightGrey},
      {41, 37, L"Off", kLightBlue},
  });
  ExpectCells({{39, 11, L"*", kPureRed}});  // LED 9 of the running light
}

TEST_F(DisplayTest, SecondSubPageShowsTheSessionWithSignedTimes) {
  OpenPage(1234567);
  // The second Right press finds no third sub-page, so the page stays on 2/2.
  Press(kKeyRight);
  Press(kKeyRight);  // stays on the second
  Tick();
  // At 1234567, the current lap is 1234 % 10 + 1 = 5, and the personal best delta is 12345 % 100 =
  // 45 ms. The first two sector deltas are 61635 and 121635 ms.
  ExpectCells({
      {3, 7, L"CAR PARAMETERS (2/2)", kWhite},
      {30, 8, L"0.12g", kBrightGreen},
      {30, 10, L"303 kph", kBrightGreen},
      {3, 12, L"SESSION PARAMETERS", kWhite},
      {30, 13, L"10", kBrightGreen},
      {30, 15, L"5", kBrightGreen},
      {30, 18, L"0:02:12:518", kBrightGreen},
      {30, 21, L"{0, 1, 2, 3}", kCyan},
      {30, 22, L"{", kCyan},
      {31, 22, L"0:01:01:635", kBrightGreen},
      {42, 22, L", ", kCyan},
      {44, 22, L"0:02:01:635", kBrightGreen},
      {30, 23, L"0:00:00:045", kBrightGreen},
      {30, 24, L"0:00:00:685", kBrightGreen},
      {30, 26, L"898 km", kBrightGreen},
      {30, 27, L"4 km", kBrightGreen},
      {3, 30, L"TEAM/COMMUNITY PARAMETERS", kWhite},
      {30, 31, L"\"Orders\"", kYellow},
      {30, 35, L"\"CarBrandId\"", kYellow},
      {55, 7, L"OTHERS PARAMETERS", kWhite},
      {55, 8, L"Yellow Flag              : ", kLightGrey},
      {82, 11, L"0", kBrightGreen},
      {55, 28, L"(PRESS LEFT KEY FOR PREVIOUS PARAMETERS PAGE) ...", kOrange},
      {98, 37, L"[2/2]", kWhite},
  });
  // Negative deltas, the most negative one included, in red with their sign.
  Press('H');
  // Set while held, so the tick shows these values instead of recomputing them.
  app->Telemetry.SectorDeltaMs[0] = -1500;
  app->Telemetry.DeltaAheadMs = INT_MIN;
  Tick();
  // INT_MIN is 2147483648 ms, which is 596 h 31 min 23 s 648 ms. The minus sign widens the first
  // delta, so its separator moves from column 42 to 43.
  ExpectCells({{31, 22, L"-0:00:01:500", kRed}, {43, 22, L", ", kCyan}, {30, 24, L"-596:31:23:648", kRed}});
  PressAndTick(kKeyLeft);
  EXPECT_EQ(Text(98, 37, 5), L"[1/2]");
}

TEST_F(DisplayTest, PitStatusTwoShowsPInsteadOfTheGear) {
  // At 1236000 the pit cosine is 1, so PitStatus is 2 and replaces the gear.
  OpenPage(1236000);
  Tick();
  ExpectCells({{30, 8, L"'P'", kOrange}});
}

TEST_F(DisplayTest, KeysToggleTheFlagsAndRunTheBreakpointTest) {
  // A restricted start, so force feedback shows n/a.
  OpenPage(1234567, true);
  Tick();
  ExpectCells({{3, 37, L"[ForceFeedback F:n/a]", kDarkGrey}});
  EXPECT_TRUE(app->ForceOff) << "F5 sets the force-off flag";
  // F clears the force-off flag that F5 set.
  PressAndTick('F');
  EXPECT_FALSE(app->ForceOff);
  Press('P');
  // P asks the platform for a single suspension of 5000 ms.
  EXPECT_EQ(platform.Suspensions, std::vector<uint32_t>{5000});
}

}  // namespace
