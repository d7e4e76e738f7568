// The input history views: the states read every tick, the charts they
// feed, their placement, scrolling and the slots' bound.
#include <gtest/gtest.h>

#include "app/tests/app_fixture.h"

namespace {

using namespace kxapp;
using namespace kxapptest;

class HistoryViewsTest : public AppTest {
 protected:
  // `device` open on history view `view` (3, 4 or 5).
  void OpenView(ScriptedDevice device, int view) { Open(std::move(device), kKeyF2, view); }
  // Appends `count` copies of `state` to the device's history buffer for states of `size` bytes.
  // The tests use 464 for the SDK format, 272 for DirectInput and 16 for XInput.
  void Queue(uint32_t size, std::vector<uint8_t> state, int count = 1) {
    for (int i = 0; i < count; ++i) sdk.Devices[0].History[size].push_back(state);
  }
  const ChartSlot& Slot(int i) const { return app->Charts.Slots[i]; }
};

ScriptedDevice WithAxes(int axes, uint16_t buttons, uint16_t povs) {
  ScriptedDevice d = Device("Axes");
  // Sets one mask bit per axis, for example 9 axes gives 0x1FF. At 32 the shift by 32 would be
  // undefined in C++, so all bits are set directly.
  d.AxisMask = axes >= 32 ? 0xFFFFFFFFu : (1u << axes) - 1;
  d.Axes = static_cast<uint16_t>(axes);
  d.Buttons = buttons;
  d.Povs = povs;
  return d;
}

TEST_F(HistoryViewsTest, WaitsForTheFirstStateThenKeepsThePacketChartRunning) {
  OpenView(Wheel(), 3);
  // Two ticks with nothing queued give two 464-byte reads and the waiting message, and chart 0
  // stays unused.
  Tick(2);
  ExpectCells({{3, 11, L"Waiting for incoming packet...", kYellow}, {20, 8, L"KORVEX <LIST>", kLightGrey}});
  const auto reads = sdk.CallsOf("read_input_states");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].Argument, 464u);
  EXPECT_EQ(Slot(0).Kind, kChartFree);

  // Three queued states drained in one tick make the packet chart's last sample 3, the number of
  // packets received that tick.
  Queue(464, SdkState(), 3);
  Tick();
  EXPECT_EQ(Text(3, 11, 7), L"       ");
  EXPECT_EQ(Slot(0).Kind, kChartValues);
  EXPECT_EQ(Slot(0).LastSample, 3);
  Tick();  // nothing buffered: the chart goes on with 0
  // The empty tick still adds a sample of 0, so UpdateCount reaches 2 and the waiting message does
  // not return.
  EXPECT_EQ(Slot(0).UpdateCount, 2u);
  EXPECT_EQ(Slot(0).LastSample, 0);
  EXPECT_EQ(Text(3, 11, 7), L"       ");
}

TEST_F(HistoryViewsTest, SdkViewPlacesPacketsEncodersAxesButtonsAndPovs) {
  OpenView(Wheel(), 3);
  std::vector<uint8_t> s = SdkState();
  PutU16(s.data(), 96, 0x1FF);            // encoder 1: low six bits 0x3F
  PutU16(s.data(), 98, 0x41);             // encoder 2: 1
  PutU32(s.data(), 160 + 4 * 14, 40000);  // SWH
  PutU32(s.data(), 0, 0x5);               // buttons 1 and 3
  PutU32(s.data(), 80, 27000);            // POV 1
  Queue(464, s, 2);
  Tick();
  struct Chart {
    int Slot;
    const wchar_t* Title;
    int Column, Row, Width, Height, Kind;
    uint32_t Colour;
    int32_t LastSample;
  };
  const Chart charts[] = {
      {0, L"Packets Received", 3, 10, 52, 6, kChartValues, Rgb(1, 155, 21), 2},  // half width beside the encoders
      {1, L"#1", 57, 10, 24, 6, kChartValues, Rgb(81, 81, 75), 63},
      {2, L"#2", 83, 10, 24, 6, kChartValues, Rgb(1, 57, 155), 1},  // one further right for the second half
      {3, L"SWH", 3, 18, 25, 8, kChartValues, Rgb(1, 155, 21), 40000},
      {4, L"GAS", 30, 18, 25, 8, kChartValues, Rgb(156, 146, 0), 0},
      {5, L"BRK", 57, 18, 25, 8, kChartValues, Rgb(1, 152, 155), 0},
      {6, L"CLT", 84, 18, 25, 8, kChartValues, Rgb(155, 91, 1), 0},
      {7, L"Buttons States", 3, 28, 79, 8, kChartBits, kChartButtons, 0},
      {8, L"POV", 84, 28, 25, 8, kChartValues, Rgb(1, 155, 21), 27000},
  };
  for (const Chart& c : charts) {
    SCOPED_TRACE(c.Slot);
    EXPECT_EQ(Slot(c.Slot).Kind, c.Kind);
    EXPECT_EQ(std::wstring(Slot(c.Slot).Title).substr(0, std::wcslen(c.Title)), c.Title);
    EXPECT_EQ(Slot(c.Slot).Column, c.Column);
    EXPECT_EQ(Slot(c.Slot).Row, c.Row);
    EXPECT_EQ(Slot(c.Slot).Width, c.Width);
    EXPECT_EQ(Slot(c.Slot).Height, c.Height);
    EXPECT_EQ(Slot(c.Slot).Colour, c.Colour);
    if (c.Kind == kChartValues) {
      EXPECT_EQ(Slot(c.Slot).LastSample, c.LastSample);
    }
  }
  // The SWH chart packs 4 samples per column, with its reference line at 32767 in a 0 to 65535
  // range. The POV chart starts at -1 so a centred POV stays inside its range.
  EXPECT_EQ(Slot(3).SamplesPerColumn, 4);
  EXPECT_EQ(Slot(3).Reference, 32767);
  EXPECT_EQ(Slot(3).Maximum, 65535);
  EXPECT_EQ(Slot(8).Minimum, -1);
  EXPECT_EQ(Slot(8).Maximum, 35999);
  EXPECT_EQ(Slot(7).BitCount, 26);
  // Queued state `s` set bits 0 and 2 of the first button word, and the bit chart shows them
  // unchanged as 0x5.
  EXPECT_EQ(Slot(7).BitSets[0], 0x5u);
  EXPECT_EQ(Slot(9).Kind, kChartFree);
  ExpectCells({
      {3, 9, L"INCOMING PACKETS COUNT:", kBrightGreen},
      {57, 9, L"ENCODERS: (lowest 6 bits: for visualization)", kBrightGreen},
      {3, 17, L"AXIS:", kBrightGreen},
      {3, 27, L"BUTTONS:", kBrightGreen},
      {84, 27, L"POVs:", kBrightGreen},
      {110, 20, L"|", kLightGrey},  // 27 content rows: no scroll bar
  });
}

TEST_F(HistoryViewsTest, ContentHeightDecidesTheScrollRange) {
  struct Case {
    const char* What;
    int Axes;
    uint16_t Buttons, Povs;
    int Height;
  };
  const Case cases[] = {
      {"nine axes with buttons need a third row of charts", 9, 8, 0, 45},
      {"eight axes with buttons fit", 8, 8, 0, 36},
      {"no buttons and no POVs", 4, 0, 0, 19},
      {"a POV without buttons keeps the buttons' rows", 4, 0, 1, 27},
      {"two POVs add a row", 4, 3, 2, 36},
      {"five POVs: the states hold four", 4, 3, 5, 36},
      {"thirty-two axes", 32, 128, 4, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // The SDK is reset so each case starts with only its own device and no queued states.
    sdk = ScriptedSdk{};
    OpenView(WithAxes(c.Axes, c.Buttons, c.Povs), 3);
    Queue(464, SdkState());
    // Eighty presses exceed any content height, so RowIndex stops at its maximum, height minus the
    // 36 visible rows. For example, 45 gives 9, and any height up to 36 stays at 0.
    for (int i = 0; i < 80; ++i) Press(kKeyDown);
    Tick();
    EXPECT_EQ(app->RowIndex, std::max(0, c.Height - 36));
    const bool bar = c.Height > 36;
    EXPECT_EQ(Text(110, 44, 1), bar ? L"#" : L"|");
    if (bar) {
      // Row r stands for content row height * (r - 9) / 36.
      for (int row = 9; row <= 44; ++row) {
        // For height 45 and row 44, 45 * 35 / 36 = 43 >= 9, so the cell is filled. Row 9 gives 0,
        // which is below 9, so it shows ':' once the view is scrolled to the end.
        const bool visible = c.Height * (row - 9) / 36 >= c.Height - 36;
        ExpectCells({{110, row, visible ? L"#" : L":", visible ? kYellow : kDarkGrey}});
      }
    }
  }
}

TEST_F(HistoryViewsTest, ScrollingMovesChartsAndHidesTitlesAboveTheView) {
  ScriptedDevice nameless = WithAxes(9, 8, 0);
  nameless.Name.clear();
  OpenView(nameless, 3);
  Queue(464, SdkState());
  Tick();
  EXPECT_EQ(Text(110, 9, 1), L"#");
  EXPECT_EQ(Text(110, 44, 1), L":");
  // Nine presses reach the maximum index, 45 - 36. Every chart moves up nine rows, so the packet
  // chart goes from row 10 to row 1.
  for (int i = 0; i < 9; ++i) Press(kKeyDown);
  Tick();
  EXPECT_EQ(app->RowIndex, 9);
  EXPECT_EQ(Slot(0).Row, 1);
  EXPECT_EQ(Slot(1).Row, 9) << "first axis chart";
  EXPECT_EQ(Slot(9).Row, 27) << "ninth axis, third row";
  EXPECT_EQ(Text(3, 8, 5), L"INPUT") << "the header stays; AXIS: (row 8 now) is not drawn over it";
  ExpectCells({{3, 36, L"BUTTONS:", kDarkGrey}});  // a device without name: dark grey titles
  EXPECT_EQ(Text(110, 9, 1), L":");
  EXPECT_EQ(Text(110, 44, 1), L"#");
  // Thirty presses up stop at 0 rather than going negative.
  for (int i = 0; i < 30; ++i) Press(kKeyUp);
  Tick();
  EXPECT_EQ(app->RowIndex, 0);
}

TEST_F(HistoryViewsTest, ChartsBeyondTheLastSlotAreLeftOut) {
  ScriptedDevice d = WithAxes(32, 128, 4);
  d.Encoders = 40;  // charted: 30
  OpenView(d, 3);
  Queue(464, SdkState());
  Tick();
  // Encoder charts fill slots 1 to 30. The first axis takes slot 31, the last slot, and the charts
  // that do not fit are dropped.
  EXPECT_EQ(std::wstring(Slot(30).Title), L"#30");
  EXPECT_EQ(std::wstring(Slot(31).Title), L"X  ") << "the first axis takes the last slot";
  EXPECT_EQ(Slot(31).Row, 18);
  // Drawing them must stay inside the grid and the slots.
  std::vector<uint32_t> pixels(113 * 7 * 47 * 12);
  PixelImage picture{pixels.data(), 113 * 7, 47 * 12, 113 * 7};
  std::vector<ChartText> texts;
  RenderCharts(app->Charts, app->Grid, picture, texts);
  EXPECT_EQ(TextAt(app->Grid, 3, 10), kChartCell);
}

TEST_F(HistoryViewsTest, DirectInputViewTakesButtonsFromTheTopBitOfEachByte) {
  OpenView(ButtonBox(), 4);
  // Button bytes start at offset 48 in the 272-byte DirectInput state. Byte n sets bit n only when
  // its top bit is set, so bytes 0 and 63 give 0x8000000000000001.
  std::vector<uint8_t> s(272, 0);
  PutU32(s.data(), 4, 1234);        // Y
  PutU32(s.data(), 32, 0xFFFFFFFF);  // POV 1 centred
  PutU32(s.data(), 36, 9000);
  s[48 + 0] = 0x80;
  s[48 + 1] = 0x7F;  // not pressed: only the top bit counts
  s[48 + 63] = 0x80;
  Queue(272, s);
  Tick();
  EXPECT_EQ(sdk.CallsOf("read_input_states").back().Argument, 272u);
  EXPECT_EQ(Slot(0).Width, 106) << "no encoder charts in this view";
  EXPECT_EQ(std::wstring(Slot(2).Title), L"Y  ");
  EXPECT_EQ(Slot(2).LastSample, 1234);
  EXPECT_EQ(Slot(3).BitCount, 64);
  EXPECT_EQ(Slot(3).BitSets[0], 0x8000000000000001u);
  // A centred POV, 0xFFFFFFFF, is charted as -1.
  EXPECT_EQ(Slot(4).LastSample, -1);
  EXPECT_EQ(Slot(5).LastSample, 9000);
  EXPECT_EQ(Slot(5).Column, 3) << "the second POV under the first row";
  // With two POV charts, the second goes back to column 3, nine rows below the first row of POV
  // charts.
  EXPECT_EQ(Slot(5).Row, 28 + 9);
}

TEST_F(HistoryViewsTest, XInputViewHasFixedChartsAndNoScrolling) {
  OpenView(Wheel(), 5);
  // Judging by the titles checked below, the arguments are the packet number, the button word, the
  // left stick X and Y, the left and right triggers, and the right stick X and Y.
  Queue(16, XInputState(1, 0x8001, -32768, 100, 255, 0, 5, -5), 2);
  // Down presses are ignored in this view, so RowIndex stays 0.
  for (int i = 0; i < 5; ++i) Press(kKeyDown);
  Tick();
  EXPECT_EQ(app->RowIndex, 0);
  struct Chart {
    int Slot;
    const wchar_t* Title;
    int Column, Row;
    int32_t Minimum, Maximum, Last;
  };
  const Chart charts[] = {
      {1, L"LeftStick-X", 3, 18, -32768, 32767, -32768}, {2, L"LeftStick-Y", 39, 18, -32768, 32767, 100},
      {3, L"Left Trigger", 75, 18, 0, 255, 255},          {4, L"RightStick-X", 3, 27, -32768, 32767, 5},
      {5, L"RightStick-Y", 39, 27, -32768, 32767, -5},    {6, L"Right Trigger", 75, 27, 0, 255, 0},
  };
  for (const Chart& c : charts) {
    SCOPED_TRACE(c.Slot);
    EXPECT_EQ(std::wstring(Slot(c.Slot).Title), c.Title);
    EXPECT_EQ(Slot(c.Slot).Column, c.Column);
    EXPECT_EQ(Slot(c.Slot).Row, c.Row);
    EXPECT_EQ(Slot(c.Slot).Width, 34);
    EXPECT_EQ(Slot(c.Slot).Height, 8);
    EXPECT_EQ(Slot(c.Slot).SamplesPerColumn, 4);
    EXPECT_EQ(Slot(c.Slot).Minimum, c.Minimum);
    EXPECT_EQ(Slot(c.Slot).Maximum, c.Maximum);
    EXPECT_EQ(Slot(c.Slot).LastSample, c.Last);
  }
  EXPECT_EQ(Slot(7).Kind, kChartBits);
  EXPECT_EQ(Slot(7).Width, 106);
  EXPECT_EQ(Slot(7).Row, 37);
  EXPECT_EQ(Slot(7).BitCount, 16);
  EXPECT_EQ(Slot(7).BitSets[1], 0x8001u);
  ExpectCells({{3, 17, L"AXIS:", kBrightGreen}, {3, 36, L"BUTTONS:", kBrightGreen}});
}

TEST_F(HistoryViewsTest, SwitchingViewsStartsWithEmptyCharts) {
  OpenView(Wheel(), 3);
  Queue(464, SdkState(), 4);
  Tick();
  ASSERT_EQ(Slot(0).Kind, kChartValues);
  // Tab switches to the DirectInput history. Nothing is queued in that 272-byte format, so the
  // charts restart empty and the waiting message returns.
  PressAndTick(kKeyTab);  // DirectInput history: nothing buffered in that format
  EXPECT_EQ(Slot(0).Kind, kChartFree);
  ExpectCells({{3, 11, L"Waiting for incoming packet...", kYellow}, {20, 8, L"DirectInput <LIST>", kLightGrey}});
}

}  // namespace
