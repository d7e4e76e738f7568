// The shell: start-up, the tick's device handling, the header, the frame and
// the status box, the page keys.
#include <gtest/gtest.h>

#include "app/tests/app_fixture.h"

namespace {

using namespace kxapp;
using namespace kxapptest;

using ShellTest = AppTest;

const std::wstring kTitle = L"KX SDK: API-LIB Test App. (64-bit) - Ver.: 1.22 - 05/06/2021";

// Each case rebuilds the scripted SDK and restarts, so exactly one init call is seen. The
// restricted answer sets flag 0x800 and appends its tag to Title only.
TEST_F(ShellTest, StartUpInitialisesTheSdkWithTheAnsweredRestriction) {
  struct Case {
    bool Restricted;
    uint32_t Flags;
    std::wstring Title;
  };
  const Case cases[] = {
      {false, 0, kTitle},
      {true, 0x800, kTitle + L" [ONLY_KORVEX_SPECIFIC_FEATURES]"},
  };
  for (const Case& c : cases) {
    sdk = ScriptedSdk{};
    Start(c.Restricted);
    const auto init = sdk.CallsOf("init");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].Argument, c.Flags);
    EXPECT_EQ(std::wstring(app->Title), c.Title);
    // The header shows the base title only.
    Tick();
    const int length = static_cast<int>(kTitle.size());
    // The width is the base title plus a leading space and two trailing cells, so the restriction
    // tag, had it been drawn, would show up in the trailing blanks.
    EXPECT_EQ(Text(0, 1, length + 3), L" " + kTitle + L"  ");
  }
}

TEST_F(ShellTest, HeaderShowsTheClockWithABlinkingColonAndTheTabs) {
  Start();
  platform.Time = LocalTime{2021, 6, 5, 14, 7, 9, 451};
  Tick();
  // At 451 ms the clock's colons are drawn. Tabs are 17 columns apart starting at column 4, and
  // only the current tab opens into the frame below it.
  ExpectCells({
      {78, 1, L"Date: 06/05/2021,  Time: 14:07:09", kLightGrey},
      {0, 2, std::wstring(112, L'='), kLightGrey},
      {112, 2, L" ", kAnyColour},
      // The current page (Devices): its frame light grey, key yellow, title white, open into the frame.
      {4, 4, L"+----------------+", kLightGrey},
      {4, 5, L"| ", kLightGrey},
      {6, 5, L"F1:", kYellow},
      {10, 5, L"Devices   ", kWhite},
      {21, 5, L"|", kLightGrey},
      {4, 6, L"+                +", kLightGrey},
      // Pages that cannot be shown without a device: grey frame, dark grey key and title.
      {21, 4, L"+----------------+", kAnyColour},
      {23, 5, L"F2:", kDarkGrey},
      {27, 5, L"Inputs    ", kDarkGrey},
      {21, 6, L"+-", kAnyColour},
      {38, 4, L"+-", kGrey},
      {40, 5, L"F3:", kDarkGrey},
      {44, 5, L"Properties", kDarkGrey},
      {57, 5, L"F4:", kDarkGrey},
      {61, 5, L"Forces    ", kDarkGrey},
      {74, 5, L"F5:", kDarkGrey},
      {78, 5, L"Display   ", kDarkGrey},
      {89, 5, L"|", kGrey},
      // The frame, short above the status box.
      {1, 6, L"+", kLightGrey},
      {22, 6, std::wstring(88, L'-'), kLightGrey},
      {110, 6, L"+", kLightGrey},
      {1, 7, L"|", kLightGrey},
      {110, 36, L"|", kLightGrey},
      {1, 37, L"+" + std::wstring(108, L'-') + L"+", kLightGrey},
      {1, 39, L"+" + std::wstring(108, L'-') + L"+", kGreen},
      {1, 44, L"|", kGreen},
      {110, 40, L"|", kGreen},
      {1, 45, L"+" + std::wstring(108, L'-') + L"+", kGreen},
  });
  // At 450 ms the same time is drawn with blanks for both colons, so the colon blinks on the
  // millisecond part of the local time.
  platform.Time.Millisecond = 450;
  Tick();
  EXPECT_EQ(Text(78, 1, 33), L"Date: 06/05/2021,  Time: 14 07 09");
}

TEST_F(ShellTest, AvailablePagesFollowTheOpenDevice) {
  struct Case {
    const char* What;
    ScriptedDevice Device;
    uint32_t Pages;
  };
  ScriptedDevice noInputs = Device("silent");
  noInputs.AxisMask = 0;
  noInputs.Axes = noInputs.Buttons = 0;
  noInputs.Vectors = 1;  // vectors alone are inputs
  ScriptedDevice screenOnly = Device("screen");
  screenOnly.Axes = screenOnly.Buttons = 0;
  screenOnly.Screens = 2;
  // The masks show Devices as bit 0, present alone with no device. Pedals and a vectors-only
  // device get the same 0x03, and a screen without inputs skips both input-related bits.
  const Case cases[] = {
      {"wheel: every page", Wheel(), 0x3F},
      {"pedals: inputs only", Pedals(), 0x03},
      {"vectors count as inputs", noInputs, 0x03},
      {"a screen without inputs", screenOnly, 0x31},
  };
  for (const Case& c : cases) {
    sdk = ScriptedSdk{};
    sdk.Devices = {c.Device};
    Start();
    Tick();
    EXPECT_EQ(app->AvailablePages, c.Pages) << c.What;
  }
  sdk = ScriptedSdk{};
  Start();
  Tick();
  EXPECT_EQ(app->AvailablePages, 0x01u) << "no device";
}

// F2 to F5 with no device keep the Devices page but still set Simulating and clear Pause. F4
// clears ForceOff and the other keys set it, as they do with a device open.
TEST_F(ShellTest, WithoutADevicePageKeysOnlyChangeTheFlags) {
  Start();
  Tick();
  for (uint32_t key = kKeyF2; key <= kKeyF5; ++key) {
    app->Simulating = false;
    app->Pause = true;
    app->ForceOff = key == kKeyF4;
    PressAndTick(key);
    EXPECT_EQ(app->Page, kPageDevices);
    EXPECT_TRUE(app->Simulating);
    EXPECT_FALSE(app->Pause);
    EXPECT_EQ(app->ForceOff, key != kKeyF4);
    EXPECT_EQ(Colour(10, 5), kWhite) << "the Devices tab stays the current one";
  }
  EXPECT_TRUE(sdk.CallsOf("force_config_effect").empty());
}

TEST_F(ShellTest, StatusLineShowsTheUpdateResult) {
  struct Case {
    int32_t Result;
    std::wstring Text;
    uint32_t Colour;
  };
  // Codes without a name are shown as numbers, green when positive and red when negative. The
  // trailing space checks that nothing longer is left drawn after them.
  const Case cases[] = {
      {0, L"SDK STATUS: OK", kGreen},
      {2, L"SDK STATUS: WAITING SDK CONNECTION", kGreen},
      {-9, L"SDK STATUS: DRIVER NOT INSTALLED / .DLL NOT FOUND", kRed},
      {-16, L"SDK STATUS: ERROR TALK PTR", kRed},
      {3, L"SDK STATUS: 3 ", kGreen},
      {-17, L"SDK STATUS: -17 ", kRed},
  };
  Start();
  for (const Case& c : cases) {
    sdk.UpdateResult = c.Result;
    Tick();
    ExpectCells({{3, 40, c.Text, c.Colour}});
  }
}

TEST_F(ShellTest, TheFirstDeviceIsOpenedAndShownInTheStatusBox) {
  sdk.Devices = {Device("First & Co"), Device("Second")};
  Start();
  Tick();
  const auto opens = sdk.CallsOf("open_device");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].Argument, 0u);
  ExpectCells({
      {3, 42, L"Device: First & Co", kGreen},  // one "&": doubling it is the renderer's business
      {3, 43, L"Handle: 0x00000101, Status: 0", kGreen},
  });
  // -10 is printed in decimal in the status box, and as 0xFFFFFFF6, its 32-bit two's-complement
  // form, in the debug line.
  sdk.DeviceStatus = -10;
  Tick();
  EXPECT_EQ(Text(3, 43, 31), L"Handle: 0x00000101, Status: -10");
  EXPECT_EQ(platform.DebugLines.back(), L"kx_api_get_device_status() return 0xFFFFFFF6\n");
  EXPECT_EQ(sdk.CallsOf("open_device").size(), 1u) << "the open device is kept";
}

TEST_F(ShellTest, WaitingForTheSdkDropsTheHandleWithoutClosingIt) {
  sdk.Devices = {Device("Wheel")};
  Start();
  Tick();
  ASSERT_EQ(app->Handle, 0x101u);
  // Update result 2 makes the application drop its handle without close_device, and the same
  // tick's open succeeds again.
  sdk.UpdateResult = 2;
  Tick();
  // Dropped, then opened again at once in the same tick: the library answers.
  EXPECT_TRUE(sdk.CallsOf("close_device").empty());
  EXPECT_EQ(sdk.CallsOf("open_device").size(), 2u);
  sdk.OpenFails = true;
  // With opens failing, each of the three ticks tries once more: 2 earlier opens plus 3 gives 5,
  // and the handle stays 0.
  Tick(3);
  EXPECT_EQ(app->Handle, 0u);
  EXPECT_EQ(sdk.CallsOf("open_device").size(), 5u) << "a failed open is retried every tick";
  EXPECT_TRUE(sdk.CallsOf("close_device").empty());
  EXPECT_EQ(Text(3, 42, 7), L"       ") << "no device line without a handle";
}

TEST_F(ShellTest, ArrivalsAndDeparturesGoToTheDebugger) {
  struct Case {
    uint32_t Changes;
    int32_t Status;
    std::vector<std::wstring> Lines;
  };
  // Change bit 1 is an arrival and bit 2 a departure, with 3 their combination. A departure with
  // the open handle's status failing adds two more lines, and no change adds none.
  const Case cases[] = {
      {3, 0, {L"Device Change (Arrival & Departured).\n"}},
      {1, 0, {L"Device Arrival.\n"}},
      {2, 0, {L"Device Departed.\n"}},
      {2, -10, {L"Device Departed.\n", L"After departed... kx_api_get_device_status() return -10.\n",
                L"kx_api_get_device_status() return 0xFFFFFFF6\n"}},
      {0, 0, {}},
  };
  sdk.Devices = {Device("Wheel")};
  Start();
  Tick();
  for (const Case& c : cases) {
    platform.DebugLines.clear();
    sdk.Changes = c.Changes;
    sdk.DeviceStatus = c.Status;
    Tick();
    EXPECT_EQ(platform.DebugLines, c.Lines) << "changes " << c.Changes;
  }
}

TEST_F(ShellTest, TheOpenDeviceIsFollowedByItsNameAndClosedWhenItGoes) {
  sdk.Devices = {Device("Alpha"), Device("Beta")};
  Start();
  Tick();
  PressAndTick(kKeyDown);  // select Beta: Alpha closed, Beta opened
  ASSERT_EQ(sdk.CallsOf("close_device").size(), 1u);
  ASSERT_EQ(app->Handle, 0x102u);
  EXPECT_EQ(sdk.Open.at(0x102), 1u);

  // Alpha leaves: Beta moves to index 0 and stays open.
  sdk.Devices.erase(sdk.Devices.begin());
  // The test remaps the open handle itself, standing in for the library following the device to
  // its new index. Without this, DeviceOf would find index 1 beyond the one-device list.
  sdk.Open[0x102] = 0;
  Tick();
  EXPECT_EQ(app->Selected, 0);
  EXPECT_EQ(app->Handle, 0x102u);
  EXPECT_EQ(sdk.CallsOf("close_device").size(), 1u);

  // Another device takes its place under another name: Beta is closed, the
  // page goes back to the device list, the newcomer is opened.
  app->Page = kPageInputs;
  app->InputView = 4;
  sdk.Devices = {Device("Gamma")};
  Tick();
  const auto closes = sdk.CallsOf("close_device");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[1].Handle, 0x102u);
  EXPECT_EQ(app->Page, kPageDevices);
  EXPECT_EQ(app->InputView, 0);
  EXPECT_EQ(app->Handle, 0x103u);
}

TEST_F(ShellTest, NamesAreComparedIgnoringCase) {
  sdk.Devices = {Device("Other"), Device("Korvex Wheel")};
  Start();
  Tick();
  PressAndTick(kKeyDown);
  ASSERT_EQ(app->Handle, 0x102u);
  // Only the case of the name differs, so the device counts as the same: its handle stays and no
  // further close is made.
  sdk.Devices[1].Name = u"KORVEX WHEEL";
  Tick();
  EXPECT_EQ(app->Handle, 0x102u);
  EXPECT_EQ(sdk.CallsOf("close_device").size(), 1u);
}

TEST_F(ShellTest, WithNoDeviceLeftEverythingStops) {
  sdk.Devices = {Wheel()};
  Start();
  Tick();
  PressAndTick(kKeyF4);
  PressAndTick('P');
  ASSERT_TRUE(app->Pause);
  sdk.ClearCalls();
  sdk.Devices.clear();
  sdk.Open.clear();
  Tick();
  EXPECT_EQ(app->Page, kPageDevices);
  EXPECT_FALSE(app->Pause);
  EXPECT_EQ(app->Selected, -1);
  EXPECT_EQ(app->Handle, 0u);
  // The four slots the SDK switches are stopped (with the handle of a device
  // that is gone); the fifth is only switched off here.
  const auto stops = sdk.CallsOf("force_set_effect_state");
  ASSERT_EQ(stops.size(), 4u);
  for (const Call& stop : stops) EXPECT_EQ(GetU32(stop.Record.data(), 4) & 1, 1u);
  for (const ForceSlot& slot : app->Forces.Slots) EXPECT_FALSE(slot.On);
  EXPECT_TRUE(sdk.CallsOf("open_device").empty());
  // A device arriving is opened: the selection below 0 is never used as an index.
  sdk.Devices = {Pedals()};
  Tick();
  EXPECT_EQ(app->Selected, 0);
  EXPECT_NE(app->Handle, 0u);
}

TEST_F(ShellTest, AnUnsoundDeviceCountListsNoDevices) {
  // Negative counts and counts from 1025 upward are rejected as a whole. No device is listed, and
  // no info or open call follows.
  for (int32_t count : {-1, -2147483647, 1025, 2147483647}) {
    sdk = ScriptedSdk{};
    sdk.Devices = {Device("Real")};
    sdk.ReportedCount = count;
    Start();
    Tick();
    EXPECT_EQ(app->DeviceCount, 0) << count;
    EXPECT_TRUE(sdk.CallsOf("get_device_info").empty()) << count;
    EXPECT_TRUE(sdk.CallsOf("open_device").empty()) << count;
  }
}

TEST_F(ShellTest, LibraryTextsWithoutTerminatorAreCutAtTheirField) {
  ScriptedDevice d = Device("");
  d.Name = std::u16string(260, u'N');
  d.Description = std::u16string(260, u'D');
  d.Serial = std::u16string(260, u'S');
  sdk.Devices = {d};
  Start();
  Tick();
  // The library's 260-unit name comes with no terminator. The application keeps unit 258 and
  // writes 0 into unit 259, and does the same for the serial.
  EXPECT_EQ(app->Devices[0].name[258], u'N');
  EXPECT_EQ(app->Devices[0].name[259], 0);
  EXPECT_EQ(app->OpenInfo.serial[259], 0);
  // The list row starts at column 3 and is cut at the grid's width, so 7 prefix characters leave
  // room for 103 of the name.
  EXPECT_EQ(Text(3, 9, 110), L"-> 1. \"" + std::wstring(103, L'N'));
  EXPECT_EQ(Text(3, 42, 110), L"Device: " + std::wstring(102, L'N'));
}

TEST_F(ShellTest, TheOpenDevicesOwnRecordIsUsedWhenTheLibraryGivesIt) {
  sdk.Devices = {Device("Listed")};
  sdk.InfoByHandleResult = 0;  // the scripted SDK answers the handle with the same device...
  Start();
  Tick();
  const auto infos = sdk.CallsOf("get_device_info");
  ASSERT_EQ(infos.size(), 2u);
  // The second info call passes the open handle 0x101 in the index argument, which the scripted
  // SDK answers as a query by handle.
  EXPECT_EQ(infos[1].Argument, 0x101u) << "the handle stands where the index goes";
  EXPECT_EQ(Text(3, 42, 14), L"Device: Listed");
}

TEST_F(ShellTest, PageKeysReconfigureTheEffectsAndSwitchTheSlots) {
  sdk.Devices = {Wheel()};
  Start();
  Tick();
  struct Case {
    uint32_t Key;
    int Page;
    bool ForceOff;
    int SlotOn;  // -1: none
  };
  const Case cases[] = {
      {kKeyF4, kPageForces, false, 4},
      {kKeyF5, kPageDisplay, true, 0},
      {kKeyF2, kPageInputs, true, -1},
      {kKeyF3, kPageProperties, true, -1},
      {kKeyF1, kPageDevices, true, -1},
  };
  for (const Case& c : cases) {
    sdk.ClearCalls();
    Press(c.Key);
    EXPECT_EQ(app->Page, c.Page);
    EXPECT_EQ(app->ForceOff, c.ForceOff);
    const auto configs = sdk.CallsOf("force_config_effect");
    // Every page key reconfigures all five slots in slot order, whatever page it leaves or enters.
    ASSERT_EQ(configs.size(), 5u);
    for (uint32_t slot = 0; slot < 5; ++slot) EXPECT_EQ(configs[slot].Argument, slot);
    const auto states = sdk.CallsOf("force_set_effect_state");
    // Four stops, then a start of slot 0 for the Display page (slot 4 is not
    // switched through the SDK).
    ASSERT_EQ(states.size(), c.SlotOn == 0 ? 5u : 4u);
    // The first four state records have the low two bits equal to 1, i.e. stops. The Display page
    // adds a fifth record with state 2 for slot 0, while the Forces page turns slot 4 on with no
    // SDK call.
    for (uint32_t slot = 0; slot < 4; ++slot) EXPECT_EQ(GetU32(states[slot].Record.data(), 4) & 3, 1u);
    if (c.SlotOn == 0) {
      EXPECT_EQ(GetU32(states[4].Record.data(), 4), 2u);
    }
    for (int slot = 0; slot < 5; ++slot) EXPECT_EQ(app->Forces.Slots[slot].On, slot == c.SlotOn) << slot;
    Tick();
  }
}

TEST_F(ShellTest, StatusBoxIsLeftOutOfTheFullHeightInputViews) {
  sdk.Devices = {Wheel()};
  Start();
  Tick();
  PressAndTick(kKeyF2);
  // Only input views 1 and 2 keep the status box, with the frame closing at row 37. The other four
  // views draw the frame down to row 45 in light grey, so row 44 holds the grey frame side instead
  // of the green box side.
  for (int view = 0; view < 6; ++view) {
    const bool statusBox = view == 1 || view == 2;
    EXPECT_EQ(Text(3, 40, 11) == L"SDK STATUS:", statusBox) << view;
    EXPECT_EQ(Text(1, statusBox ? 37 : 45, 2), L"+-") << view;
    EXPECT_EQ(Text(1, 44, 1), statusBox ? L"|" : L"|") << view;
    EXPECT_EQ(Colour(1, 44), statusBox ? kGreen : kLightGrey) << view;
    PressAndTick(kKeyTab);
  }
  EXPECT_EQ(app->InputView, 0) << "Tab goes round the six views";
}

}  // namespace
