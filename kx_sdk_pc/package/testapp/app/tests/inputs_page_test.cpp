// The Inputs page's current-state views: the SDK's own format, DirectInput's
// and XInput's.
#include <gtest/gtest.h>

#include "app/tests/app_fixture.h"

namespace {

using namespace kxapp;
using namespace kxapptest;

class InputsPageTest : public AppTest {
 protected:
  // The wheel open on the Inputs page, in `view`.
  void OpenView(ScriptedDevice device, int view) {
    // Opens `device` on the Inputs page in the given view and ticks once so the page is drawn
    // before cells are checked.
    Open(std::move(device), kKeyF2, view);
    Tick();
  }
};

std::vector<uint8_t> WheelSdkState() {
  // Fills the 464-byte state at the offsets used below. These are three 16-byte button sets from
  // 0, analog button bytes from 48, POVs from 80, 16-bit encoders from 96, 32-bit axes from 160,
  // float vectors from 288, then the timestamp, packet number and connection count, specific data
  // from 428 and its length at 460.
  std::vector<uint8_t> s = SdkState();
  uint8_t* p = s.data();
  p[0] = 0x01 | 0x02 << 0;                 // button 1 pressed...
  PutU32(p, 0, 0x40000201);               // buttons 1, 10 and 31 pressed (31 is absent)
  PutU32(p, 16, 0x00000002);              // button 2 in the second set
  PutU32(p, 32, 0x00000001);              // button 1 in the third set
  p[48] = 0xA5;                           // analog buttons
  p[49] = 0x07;
  p[57] = 0x3C;                           // analog button 10 (absent)
  PutU32(p, 80, 9000);                    // POV 1
  PutU16(p, 96, 12);                      // encoders 1, 2 and 10
  PutU16(p, 98, 345);
  PutU16(p, 96 + 2 * 9, 6);
  PutU32(p, 160 + 4 * 0, 7);              // axis X (absent)
  PutU32(p, 160 + 4 * 14, 32768);         // SWH
  PutU32(p, 160 + 4 * 15, 100);           // GAS
  PutU32(p, 160 + 4 * 16, 65535);         // BRK
  PutF32(p, 288, 0.5f);                   // vector 0
  PutF32(p, 292, -0.25f);
  PutF32(p, 300, 1.0f);
  PutU32(p, 416, 123456);                 // timestamp
  PutU32(p, 420, 789);                    // packet number
  PutU32(p, 424, 3);                      // connection count
  p[428] = 0xDE;
  p[429] = 0xAD;
  p[430] = 0x01;
  PutU32(p, 460, 3);
  return s;
}

TEST_F(InputsPageTest, SdkViewPlacesEveryEntryAndGreysWhatIsAbsent) {
  ScriptedDevice wheel = Wheel();
  // The device's current state for 464-byte reads is replaced, so the SDK view reads these values.
  wheel.State[464] = WheelSdkState();
  OpenView(wheel, 0);
  // The last read asked for 464 bytes, the size of the SDK format shown by view 0.
  const auto reads = sdk.CallsOf("get_input_state");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().Argument, 464u);
  ExpectCells({
      {3, 7, L"DEVICE:", kBrightGreen},
      {11, 7, L"\"Korvex GT Wheel\"", kLightGrey},
      {3, 8, L"INPUT INTERFACE:", kBrightGreen},
      {20, 8, L"KORVEX", kLightGrey},
      {40, 8, L"(press <tab> to toggle)", kGrey},
      // Axes: 8 rows of 4 blocks; the wheel has SWH, GAS, BRK and CLT.
      {3, 10, L"AXIS:", kBrightGreen},
      {4, 11, L"X  =", kDarkGrey},
      {8, 11, L"7", kDarkGrey},
      {18, 17, L"SWH=", kGreen},
      {22, 17, L"32768", kLightGrey},
      {18, 18, L"GAS=", kGreen},
      {22, 18, L"100", kLightGrey},
      {32, 11, L"BRK=65535", kAnyColour},
      {32, 12, L"CLT=", kGreen},
      {36, 12, L"0", kLightGrey},
      {46, 18, L"R31=", kDarkGrey},
      // Vectors: one present.
      {61, 10, L"VECTOR4-AXIS:", kBrightGreen},
      {62, 11, L"v4Axis[0]=", kGreen},
      {72, 11, L"<0.50000,-0.25000,0.00000,1.00000>", kLightGrey},
      {62, 12, L"v4Axis[1]=", kDarkGrey},
      // Buttons: "O" in the third set, "X" in the first, red for the second
      // and third sets; absent buttons dark grey whatever their bits.
      {3, 20, L"BUTTONS:", kBrightGreen},
      {6, 21, L"1:", kGreen},
      {8, 21, L"O", kPureRed},
      {12, 21, L"2:", kGreen},
      {14, 21, L"-", kPureRed},
      {18, 21, L"3:", kGreen},
      {20, 21, L"-", kLightGrey},
      {63, 21, L"10:X", kAnyColour},
      {66, 21, L"X", kLightGrey},
      {5, 22, L"17:", kGreen},
      {63, 22, L"26:", kGreen},
      {66, 22, L"-", kLightGrey},
      {69, 22, L"27:-", kDarkGrey},
      {95, 22, L"31:", kDarkGrey},
      {98, 22, L"X", kDarkGrey},
      {100, 28, L"128:-", kDarkGrey},
      // Analog buttons: two present.
      {3, 29, L"ANALOG-BUTTONS:", kBrightGreen},
      {5, 30, L"1:", kGreen},
      {7, 30, L"A5", kLightGrey},
      {11, 30, L"2:07", kAnyColour},
      {62, 30, L"10:3C", kDarkGrey},
      {100, 31, L"32:00", kDarkGrey},
      // POVs, encoders.
      {3, 32, L"POVs:", kBrightGreen},
      {10, 32, L"1:", kGreen},
      {12, 32, L"9000", kLightGrey},
      {26, 32, L"2:", kDarkGrey},
      {3, 34, L"ENCODERS:", kBrightGreen},
      {5, 35, L"1:", kGreen},
      {7, 35, L"12", kLightGrey},
      {16, 35, L"2:", kGreen},
      {18, 35, L"345", kLightGrey},
      {53, 35, L"5:", kDarkGrey},
      {15, 36, L"10:", kDarkGrey},
      {18, 36, L"6", kDarkGrey},
      {3, 39, L"CONNECTION-COUNT:", kBrightGreen},
      {21, 39, L"3", kLightGrey},
      {3, 40, L"TIMESTAMP:", kBrightGreen},
      {14, 40, L"123456", kLightGrey},
      {3, 41, L"PACKET NUMBER:", kBrightGreen},
      {18, 41, L"789", kLightGrey},
      {3, 42, L"SPECIFIC-DATA:", kBrightGreen},
      {18, 42, L"(LENGTH=3)", kAnyColour},
      {5, 43, L"1:", kGreen},
      {7, 43, L"DE", kLightGrey},
      {17, 43, L"3:01", kAnyColour},
      {23, 43, L"4:", kDarkGrey},
      {100, 44, L"32:", kDarkGrey},
  });
}

TEST_F(InputsPageTest, TenAnalogButtonsShowOneToTenPresent) {
  ScriptedDevice d = Wheel();
  d.AnalogButtons = 10;
  OpenView(d, 0);
  // Analog button g at row 30 + (g-1)/16, colon at 6k + 2(k/4) + 6 with k = (g-1) % 16.
  ExpectCells({{62, 30, L"10:", kGreen}, {68, 30, L"11:", kDarkGrey}, {100, 31, L"32:", kDarkGrey}});
}

TEST_F(InputsPageTest, DirectInputViewShowsTheMainAndExtendedAxesAndButtonBytes) {
  ScriptedDevice wheel = Wheel();
  // DirectInput's 272-byte state has axes from 0, POVs from 32, button bytes from 48 and the
  // extended axes from 176.
  std::vector<uint8_t> s(272, 0);
  PutU32(s.data(), 0, 11);           // X (absent on the wheel)
  PutU32(s.data(), 176 + 4 * 6, 40000);  // axis 14 (SWH): the seventh extended field
  PutU32(s.data(), 32, 9000);        // POV 1
  PutU32(s.data(), 36, 0xFFFFFFFF);  // POV 2 (absent): centred
  s[48 + 0] = 0x80;                  // button 1
  s[48 + 30] = 0x80;                 // button 31 (absent)
  wheel.State[272] = s;
  // Each button is shown as its raw byte in hex. An absent button whose byte is set appears in mid
  // grey.
  OpenView(wheel, 1);
  EXPECT_EQ(sdk.CallsOf("get_input_state").back().Argument, 272u);
  ExpectCells({
      {20, 8, L"DirectInput", kLightGrey},
      {4, 11, L"X  =", kDarkGrey},
      {8, 11, L"11", kDarkGrey},
      {18, 17, L"SWH=", kGreen},
      {22, 17, L"40000", kLightGrey},
      {3, 20, L"BUTTONS:", kBrightGreen},
      {6, 21, L"1:", kGreen},
      {8, 21, L"80", kLightGrey},
      {12, 21, L"2:", kGreen},
      {14, 21, L"00", kLightGrey},
      {95, 22, L"31:", kDarkGrey},
      {98, 22, L"80", kMidGrey},
      {3, 31, L"POVs:", kBrightGreen},
      {4, 32, L"1:", kGreen},
      {7, 32, L"9000", kLightGrey},
      {20, 32, L"2:", kDarkGrey},
      {23, 32, L"-1", kDarkGrey},
      {3, 40, L"SDK STATUS: OK", kGreen},
  });
}

TEST_F(InputsPageTest, XInputViewNamesTheButtonsAndGreysEverythingForANamelessDevice) {
  // The same state is shown for a named and a nameless device. With no name, the title reads
  // "none" in grey and every title, label and value turns dark grey.
  for (const bool named : {true, false}) {
    ScriptedDevice pad = Device(named ? "Pad" : "");
    // Button word 0x1001 marks D-PAD UP (bit 0) and A (bit 12) with X, and every other button
    // shows '.'. The trailing arguments give the stick pairs and the trigger values shown below.
    pad.State[16] = XInputState(4242, 0x1001, -32768, 32767, 255, 7, 12, -1);
    OpenView(pad, 2);
    const uint32_t title = named ? kBrightGreen : kDarkGrey, label = named ? kGreen : kDarkGrey,
                   value = named ? kLightGrey : kDarkGrey;
    ExpectCells({
        {20, 8, L"XInput", named ? kLightGrey : kDarkGrey},
        {11, 7, named ? L"\"Pad\"" : L"none", named ? kLightGrey : kGrey},
        {3, 10, L"AXIS:", title},
        {4, 11, L" LEFT Thumbstick", label},
        {20, 11, L"=", label},
        {22, 11, L"(-32768,32767)", value},
        {4, 12, L"RIGHT Thumbstick", label},
        {22, 12, L"(12,-1)", value},
        {4, 13, L" LEFT Trigger", label},
        {22, 13, L"255", value},
        {4, 14, L"RIGHT Trigger", label},
        {22, 14, L"7", value},
        {3, 16, L"BUTTONS:", title},
        {4, 17, L"D-PAD UP", label},
        {18, 17, L":", label},
        {19, 17, L"X", value},
        {29, 17, L"D-PAD DOWN    :.", kAnyColour},
        {4, 20, L"A", label},
        {19, 20, L"X", value},
        {79, 20, L"Y", label},
        {94, 20, L".", value},
        {54, 19, L"UNKNOWN#11", label},
        {3, 22, L"PACKET NUMBER:", title},
        {18, 22, L"4242", value},
    });
  }
}

}  // namespace
