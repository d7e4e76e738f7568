// The Properties page: the table of the open device's properties and the
// editor that writes the selected one.
#include <gtest/gtest.h>

#include "app/tests/app_fixture.h"

namespace {

using namespace kxapp;
using namespace kxapptest;

// Every test here works through this fixture: OpenPage opens a device and reaches the page with
// F3, then ticks once so the table is drawn before any assertion.
class PropertiesPageTest : public AppTest {
 protected:
  // The ASSERT_EQ inside means a failed open stops only this helper; gtest returns from OpenPage,
  // and the calling test goes on unless it checks for fatal failures.
  void OpenPage(ScriptedDevice device = Wheel()) {
    Open(std::move(device), kKeyF3);
    Tick();
    ASSERT_EQ(app->Page, kPageProperties);
  }
  // Press alone does not tick, so a run of Type keys leaves the grid as it was until the caller
  // ticks.
  void Type(std::initializer_list<uint32_t> keys) {
    for (uint32_t key : keys) Press(key);
  }
  std::wstring EditText() const { return app->Editor.Text; }
};

// Profile Name is given kind 32 and both range and default flags; its range, default and value
// columns still show "    ...", so kind 32 is drawn by kind and not by those flags.
TEST_F(PropertiesPageTest, TableShowsAccessRangeDefaultAndValueByKind) {
  ScriptedDevice wheel = Wheel();
  ScriptedProperty name = Property(0x107, "Profile Name", 3, 32, 0);
  name.RangePresent = name.DefaultPresent = true;
  wheel.Properties.push_back(name);
  OpenPage(wheel);
  // The selected row is bright green with its value cyan, and other rows are grey. Integer values
  // show in decimal, reals with three decimals, and Firmware Version and Motor Mode values as
  // eight hex digits.
  ExpectCells({
      {3, 8, L"   PROPERTIES                           ACCESS RANGE            DEFAULT          VALUE", kLightGrey},
      {3, 9, L"--------------------------------------- ------ ---------------  ---------------  -----------------------",
       kLightGrey},
      {3, 10, L">1.", kBrightGreen},
      {6, 10, L"Rotation Range", kBrightGreen},
      {43, 10, L"RW", kBrightGreen},
      {50, 10, L"[90, 1080]", kBrightGreen},
      {67, 10, L"900", kBrightGreen},
      {84, 10, L"900", kCyan},
      {3, 11, L" 2.", kGrey},
      {6, 11, L"Firmware Version", kGrey},
      {43, 11, L"R-", kGrey},
      {50, 11, L"    -", kGrey},
      {67, 11, L"- ", kGrey},
      {84, 11, L"0x01020304", kGrey},
      {6, 12, L"Damper Level", kGrey},
      {50, 12, L"[0.000, 1.000]", kGrey},
      {67, 12, L"0.500", kGrey},
      {84, 12, L"0.250", kGrey},
      {6, 13, L"Motor Mode", kGrey},
      {50, 13, L"[0x0, 0x3]", kGrey},
      {84, 13, L"0x00000001", kGrey},
      {6, 14, L"Profile Name", kGrey},
      {50, 14, L"    ...", kGrey},
      {67, 14, L"    ...", kGrey},
      {84, 14, L"    ...", kGrey},
  });
  PressAndTick(kKeyDown);
  // Moving down clears the marker at column 3 on row 10 and turns the cyan value highlight to the
  // new row.
  ExpectCells({{3, 10, L" ", kAnyColour}, {3, 11, L">", kBrightGreen}, {84, 11, L"0x01020304", kCyan}});
  PressAndTick(kKeyDown);
  ExpectCells({{84, 12, L"0.250", kCyan}});
}

// Thirty properties against a frame of 27 rows (rows 10 to 36) force the table to scroll.
TEST_F(PropertiesPageTest, TheTableFollowsTheSelectionPastTheFrame) {
  ScriptedDevice d = Device("Many");
  for (int i = 0; i < 30; ++i) {
    d.Properties.push_back(Property(0x200 + i, ("Property " + std::to_string(i + 1)).c_str(), 3, 1, i));
  }
  OpenPage(d);
  // Forty downs against thirty rows shows that the selection stops at the last row and does not
  // wrap.
  for (int i = 0; i < 40; ++i) Press(kKeyDown);  // kept at the last row
  sdk.ClearCalls();
  Tick();
  // Two-digit numbers: the number column moves one to the right, and a
  // two-digit number's dot is under the name's first letter.
  ExpectCells({
      {5, 10, L"4.Property 4 ", kGrey},
      {5, 36, L"30Property 30", kBrightGreen},
      {3, 36, L">", kBrightGreen},
      {1, 37, L"+-", kLightGrey},
  });
  // Calls are cleared before the tick, so this counts one tick's reads: 2 counts plus 27 rows
  // times (id, description) gives 56. Rows outside the frame are not read.
  EXPECT_EQ(sdk.CallsOf("get_properties").size(), 2u + 27u * 2u)
      << "the count (for the tab and for the page), then id and description of the 27 rows shown";
  // Twenty-nine ups bring the selection back to row 1. The window then starts at property 1 again
  // and ends at 27.
  for (int i = 0; i < 29; ++i) Press(kKeyUp);
  Tick();
  ExpectCells({{5, 10, L"1.Property 1", kBrightGreen}, {5, 36, L"27Property 27", kGrey}});
}

// Three downs select the fourth row, Motor Mode, whose id is 0x106 and whose value is drawn in
// hex.
TEST_F(PropertiesPageTest, HexEditingKeepsThePrefixAndEightDigits) {
  OpenPage();
  Type({kKeyDown, kKeyDown, kKeyDown});
  Tick();
  ASSERT_EQ(app->Editor.PropertyId, 0x106u);
  struct Step {
    uint32_t Key;
    std::wstring Text;
    int Cursor;
  };
  // Each step gives the text and cursor after that key. A digit at the end is appended only while
  // fewer than eight digits stand, and Right at the end leaves the cursor where it is.
  const Step steps[] = {
      {kKeyEnter, L"0x00000001", 10},
      {'A', L"0x00000001", 10},         // eight digits already
      {kKeyBackspace, L"0x0000000", 9},
      {'G', L"0x0000000", 9},           // not a hexadecimal digit
      {'B', L"0x0000000B", 10},
      {kKeyRight, L"0x0000000B", 10},
      {kKeyDelete, L"0x0000000B", 10},  // nothing under the cursor at the end
      {kKeyLeft, L"0x0000000B", 9},
      {kKeyDelete, L"0x0000000", 9},
      {kKeyNumpad0 + 7, L"0x00000007", 10},
  };
  for (const Step& step : steps) {
    Press(step.Key);
    EXPECT_EQ(EditText(), step.Text) << "after key " << step.Key;
    EXPECT_EQ(app->Editor.Cursor, step.Cursor) << "after key " << step.Key;
  }
  // Twelve lefts are more than the ten places, so the stop at 2 shows that the cursor never moves
  // into the "0x" prefix.
  for (int i = 0; i < 12; ++i) Press(kKeyLeft);
  EXPECT_EQ(app->Editor.Cursor, 2) << "the cursor stops after \"0x\"";
  Type({kKeyBackspace, kKeyDelete});
  EXPECT_EQ(EditText(), L"0x00000007") << "the prefix cannot be erased";
  // Typed at cursor 2 with eight digits already present, each digit overwrites the one under the
  // cursor: "0x00000007" becomes "0xFEDCBA98". The ninth key, '7', falls at the end and is
  // dropped.
  Type({'F', 'E', 'D', 'C', 'B', 'A', '9', '8', '7'});
  EXPECT_EQ(EditText(), L"0xFEDCBA98");

  sdk.ClearCalls();
  Press(kKeyEnter);
  const auto sets = sdk.CallsOf("set_properties");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].Argument, 0x106u);
  // The scripted description fills bytes 28 to 55 of its embedded value with leftovers. The zeros
  // checked below show the application clears them before writing, while kind and the i32 slot are
  // passed on unchanged.
  const uint8_t* r = sets[0].Record.data();
  EXPECT_EQ(GetU32(r, 0), 56u);
  EXPECT_EQ(GetU32(r, 4), 2u) << "the kind as the library gave it";
  EXPECT_EQ(GetU32(r, 16), 0xFEDCBA98u);
  EXPECT_EQ(GetI32(r, 12), 1) << "the i32 slot as read";
  for (size_t at = 28; at < 56; ++at) EXPECT_EQ(r[at], 0) << "reserved bytes, buffer and capacity: offset " << at;
  EXPECT_EQ(app->Editor.Cursor, -1);
}

TEST_F(PropertiesPageTest, DecimalEditingWritesTheTypedNumber) {
  OpenPage();
  Press(kKeyEnter);
  EXPECT_EQ(EditText(), L"900");
  // Typing overwrites the digit under the cursor. From "900" at 3, three lefts give 0; '1' makes
  // "100" at 1; Right goes to 2; Backspace drops index 1 and leaves "10" at 1; Right goes to 2;
  // '0' gives "100" at 3; '8' is appended, giving "1008".
  Type({kKeyLeft, kKeyLeft, kKeyLeft, '1', kKeyRight, kKeyBackspace, kKeyRight, '0', '8'});
  EXPECT_EQ(EditText(), L"1008");
  Press(kKeyEnter);
  const auto sets = sdk.CallsOf("set_properties");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].Argument, 0x101u);
  EXPECT_EQ(GetU32(sets[0].Record.data(), 4), 1u);
  EXPECT_EQ(GetI32(sets[0].Record.data(), 12), 1008);
  EXPECT_TRUE(platform.Messages.empty());

  // Sixteen digits at most; a number past the i32 range is not sent.
  Press(kKeyEnter);
  // The cursor starts after "900", so thirteen nines are appended up to sixteen digits and the
  // last seven are dropped.
  for (int i = 0; i < 20; ++i) Press('9');
  EXPECT_EQ(EditText(), L"9009999999999999") << "the edit starts from the library's 900 again";
  sdk.ClearCalls();
  // 9009999999999999 exceeds the i32 maximum of 2147483647, so nothing is written. The message
  // carries -11, and the editor still closes.
  Press(kKeyEnter);
  EXPECT_TRUE(sdk.CallsOf("set_properties").empty());
  ASSERT_EQ(platform.Messages.size(), 1u);
  EXPECT_EQ(platform.Messages[0], std::wstring(app->BaseTitle) + L"|Failed to set properties, error = -11");
  EXPECT_EQ(app->Editor.Cursor, -1);
}

// Wheel's first property is made to fail its write with -11, and a write-only property (access 2)
// is added as row 4, after the four Wheel rows.
TEST_F(PropertiesPageTest, AccessAndFailuresAreReportedInAMessageBox) {
  ScriptedDevice d = Wheel();
  d.Properties[0].SetResult = -11;
  d.Properties.push_back(Property(0x303, "Calibration Word", 2, 2, 0));
  OpenPage(d);
  struct Case {
    int Row;
    std::wstring Message;
  };
  const Case cases[] = {
      {1, L"This property has no WRITE access."},
      {4, L"This property has no READ access."},
  };
  // Row 1 is Firmware Version, access "R-", and row 4 is the write-only addition. Enter on either
  // reports the missing access and leaves the editor closed.
  for (const Case& c : cases) {
    platform.Messages.clear();
    while (app->RowIndex < c.Row) PressAndTick(kKeyDown);
    Press(kKeyEnter);
    ASSERT_EQ(platform.Messages.size(), 1u);
    EXPECT_EQ(platform.Messages[0], std::wstring(app->BaseTitle) + L"|" + c.Message);
    EXPECT_EQ(app->Editor.Cursor, -1) << "the editor stays closed";
  }
  while (app->RowIndex > 0) PressAndTick(kKeyUp);
  platform.Messages.clear();
  // The first Enter opens the editor and the second writes. The scripted -11 result comes back as
  // a message, and the editor closes all the same.
  Type({kKeyEnter, kKeyEnter});
  ASSERT_EQ(platform.Messages.size(), 1u);
  EXPECT_EQ(platform.Messages[0], std::wstring(app->BaseTitle) + L"|Failed to set properties, error = -11");
  EXPECT_EQ(app->Editor.Cursor, -1);
}

TEST_F(PropertiesPageTest, EditorKeysDoNothingUntilAnEditStarts) {
  OpenPage();
  // With the cursor at -1, editing keys change neither the editor nor the value drawn at column
  // 84.
  Type({kKeyRight, '5', kKeyBackspace, kKeyDelete, kKeyLeft});
  EXPECT_EQ(app->Editor.Cursor, -1);
  Tick();
  EXPECT_EQ(Text(84, 10, 4), L"900 ");
  Press(kKeyEnter);
  EXPECT_EQ(EditText(), L"900") << "the edit starts from the library's value";
  // Down while editing does not move the selection, so the write still goes to the row where the
  // edit began.
  Press(kKeyDown);
  EXPECT_EQ(app->RowIndex, 0) << "the selection stays while editing";
  Press(kKeyEscape);
  Tick();
  EXPECT_TRUE(sdk.CallsOf("set_properties").empty());
  EXPECT_EQ(Text(84, 10, 4), L"900 ");
}

// The cursor glyph stands at column 87, just after the three characters of "900" drawn from column
// 84.
TEST_F(PropertiesPageTest, TheEditedValueShowsWithABlinkingCursor) {
  OpenPage();
  const uint32_t keyTime = platform.NowMs;
  Press(kKeyEnter);  // the cursor stands after "900"
  struct Case {
    uint32_t At;  // ms after the key
    bool Shown;
  };
  // The times show a 1000 ms cycle counted from the key press: the block is drawn from 0 to 599
  // ms, blank from 600 to 999 ms, and drawn again at 1000 ms.
  const Case cases[] = {{0, true}, {199, true}, {200, true}, {599, true}, {600, false}, {999, false}, {1000, true}};
  for (const Case& c : cases) {
    platform.NowMs = keyTime + c.At;
    RunTick(*app);
    ExpectCells({{84, 10, L"900", kYellow}});
    EXPECT_EQ(TextAt(app->Grid, 87, 10), c.Shown ? 0x2588 : L' ') << c.At;
  }
}

// The properties are removed from the device already open, without closing it, so the next tick
// rereads a count of zero. The table's first row is blank, and the message takes the header's row.
TEST_F(PropertiesPageTest, PropertiesThatVanishLeaveTheMessage) {
  OpenPage();
  sdk.Devices[0].Properties.clear();
  Tick();
  ExpectCells({{3, 9, L"This device has no specific properties.", kLightGrey}});
  EXPECT_EQ(Text(3, 10, 5), L"     ");
}

}  // namespace
