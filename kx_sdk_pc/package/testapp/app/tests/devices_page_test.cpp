// The Devices page: the list, the selection and the window of four devices.
#include <gtest/gtest.h>

#include "app/tests/app_fixture.h"

namespace {

using namespace kxapp;
using namespace kxapptest;

using DevicesPageTest = AppTest;

// Each device takes six rows from row 9, so the second starts at row 15. The pedals' cleared
// serial must show as n/a.
TEST_F(DevicesPageTest, ListsEachDeviceWithItsIdentityAndCounts) {
  ScriptedDevice pedals = Pedals();
  pedals.Serial.clear();
  sdk.Devices = {Wheel(), pedals};
  Start();
  Tick();
  // A blank row 21 means there is no third device, and blank cells at row 33 mean there is no
  // "more" marker.
  ExpectCells({
      {3, 9, L"-> 1. \"Korvex GT Wheel\" <-", kBrightGreen},
      {3, 10, L"      VID=0x37A5, PID=0x0410, DIDevType: 0x00000216, DIFlags: 0x00000000, KXFlags: 0x00000001", kGrey},
      {3, 11, L"      Direct drive wheel base", kGrey},
      {3, 12, L"      Axes: 4 (BM=0x0003C000), Buttons: 26 + 2 (Analog), POVs: 1, Encoders: 2, 4DVect: 1,", kGrey},
      {3, 13, L"      Motors: 1, FSlots: 16, LEDs:16, Screens:1, Audio:0.  SerialNumber: \"KX0410-000001\"", kGrey},
      {3, 15, L"   2. \"Korvex Pedals\" ", kGreen},
      {3, 16, L"      VID=0x37A5, PID=0x0520,", kGrey},
      {3, 19, L"      Motors: 0, FSlots: 0, LEDs:0, Screens:0, Audio:0.  SerialNumber: n/a ", kGrey},
      {3, 21, L"   ", kAnyColour},
      {3, 33, L"       ", kAnyColour},
  });
}

TEST_F(DevicesPageTest, TheWindowOfFourFollowsTheSelection) {
  struct Case {
    const char* What;
    int Devices;
    int Downs;
    int FirstShown;  // number of the device in row 9
    std::wstring More;
  };
  // Each case gives the device count, the Down presses, the device number expected in row 9, and
  // the marker expected at row 33.
  const Case cases[] = {
      {"five devices, the fifth selected: nothing beyond the four shown", 5, 4, 2, L"       "},
      {"six devices, the first selected", 6, 0, 1, L"   ...6"},
      {"six devices, the fourth selected: the window has not moved", 6, 3, 1, L"   ...6"},
      {"six devices, the last selected", 6, 9, 3, L"       "},
  };
  for (const Case& c : cases) {
    // The SDK is reset each case so devices from earlier cases don't pile up.
    sdk = ScriptedSdk{};
    for (int i = 0; i < c.Devices; ++i) sdk.Devices.push_back(Device(("Device " + std::to_string(i + 1)).c_str()));
    Start();
    Tick();
    for (int i = 0; i < c.Downs; ++i) PressAndTick(kKeyDown);
    const std::wstring first = std::to_wstring(c.FirstShown);
    EXPECT_EQ(Text(6, 9, 13), first + L". \"Device " + first + L"\"") << c.What;
    ExpectCells({{3, 33, c.More, kGreen}});
    // Presses past the last device stay on it. Example: six devices and nine presses select index
    // 5 with device 3 first, so the arrow is at row 9 + 6 × (5 + 1 - 3) = 27.
    const int selected = std::min(c.Downs, c.Devices - 1);
    EXPECT_EQ(Text(3, 9 + 6 * (selected + 1 - c.FirstShown), 2), L"->") << c.What;
  }
}

TEST_F(DevicesPageTest, ASelectionChangeClosesTheOpenDeviceAndTheNextTickOpensTheNewOne) {
  sdk.Devices = {Device("A"), Device("B"), Device("C")};
  Start();
  Tick();
  Press(kKeyUp);  // already at the top: nothing changes
  EXPECT_TRUE(sdk.CallsOf("close_device").empty());
  Press(kKeyDown);
  // The close happens on the key itself, and the handle is 0 before any tick runs.
  ASSERT_EQ(sdk.CallsOf("close_device").size(), 1u);
  EXPECT_EQ(app->Handle, 0u);
  Tick();
  const auto opens = sdk.CallsOf("open_device");
  ASSERT_EQ(opens.size(), 2u);
  // The first open was of device A at start-up; the second is of index 1, device B.
  EXPECT_EQ(opens[1].Argument, 1u);
  EXPECT_EQ(Text(3, 42, 9), L"Device: B");
  Press(kKeyDown);
  Press(kKeyDown);  // past the end: stays on C
  Tick();
  EXPECT_EQ(app->Selected, 2);
  EXPECT_EQ(sdk.CallsOf("open_device").back().Argument, 2u);
}

// Seven presses select Unit 8 and move the window to start at index 4. Cutting the list to three
// must bring the window back to 0, or the page would show no rows.
TEST_F(DevicesPageTest, ThePageNeverGoesBlankWhenTheListShrinks) {
  for (int i = 0; i < 8; ++i) sdk.Devices.push_back(Device(("Unit " + std::to_string(i + 1)).c_str()));
  Start();
  Tick();
  for (int i = 0; i < 7; ++i) Press(kKeyDown);
  Tick();
  ASSERT_EQ(app->FirstVisible, 4);
  sdk.Devices.resize(3);  // the open device (Unit 8) is gone
  Tick();
  EXPECT_EQ(app->FirstVisible, 0);
  EXPECT_EQ(Text(3, 9, 13), L"-> 1. \"Unit 1");
  EXPECT_EQ(Text(3, 21, 13), L"   3. \"Unit 3");
}

}  // namespace
