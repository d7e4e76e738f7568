// Views 3 to 5 of the Inputs page: every state the SDK buffered since the
// previous tick, plotted as strip charts (packets per tick, each axis or
// encoder, stick, trigger, POV, and the buttons), scrolled with Up and Down.
#include <algorithm>
#include <cstring>
#include <cwchar>

#include "app/app_colours.h"
#include "app/app_pages.h"

namespace kxapp {
namespace {

// The view spans rows 9 to 44 inclusive, which is 36 rows; ContentHeight and the scroll clamp
// measure against this span.
constexpr int kViewTop = 9, kViewBottom = 44, kViewRows = 36;
constexpr int kMaxEncoderCharts = 30;
constexpr int kMaxPovs = 4;  // the states hold four
// Axis and POV charts cycle through these eight colours by their chart index.
constexpr uint32_t kAxisPalette[8] = {Rgb(1, 155, 21),  Rgb(156, 146, 0), Rgb(1, 152, 155), Rgb(155, 91, 1),
                                      Rgb(81, 81, 75),  Rgb(1, 57, 155),  Rgb(150, 2, 154), Rgb(155, 1, 11)};
constexpr uint32_t kEncoderPalette[4] = {Rgb(81, 81, 75), Rgb(1, 57, 155), Rgb(150, 2, 154), Rgb(155, 1, 11)};
constexpr uint32_t kPacketsColour = Rgb(1, 155, 21);

// The states of this tick in one format, with each chart's samples taken
// from them.
struct History {
  TestApp& App;
  // The raw bytes of Count states copied from app.History, read one state at a time by StateAt.
  const uint8_t* States;
  uint32_t ItemSize;
  int Count;
  // The number of content rows scrolled off the top; it is subtracted from every chart's and
  // title's row.
  int Scroll;
  // The next free chart slot. Slot 0 is the packet chart, so this starts at 1, and each fed chart
  // takes the next slot.
  int NextSlot;
  // Scratch buffers refilled for each chart before it is fed, sized for the most states one tick
  // can return.
  int32_t Samples[kHistoryCapacity];
  uint64_t Bits[kHistoryCapacity];
};

template <typename State>
State StateAt(const History& h, int i) {
  // State i starts at i × sizeof(State); memcpy copies it out of the byte buffer instead of
  // casting a pointer to the state type.
  State s;
  std::memcpy(&s, h.States + static_cast<size_t>(i) * sizeof s, sizeof s);
  return s;
}

// A title of the content, drawn only where its row lies inside the view.
void ContentTitle(History& h, int column, int contentRow, const wchar_t* text) {
  // For example, content row 17 with Scroll 5 lands on screen row 12, while with Scroll 10 it
  // lands on row 7, above kViewTop, and is skipped.
  const int row = contentRow - h.Scroll;
  if (row < kViewTop || row > kViewBottom) return;
  PrintAt(h.App.Grid, column, row, HasName(h.App.OpenInfo) ? kBrightGreen : kDarkGrey, L"%ls", text);
}

void FeedValues(History& h, int slot, const ChartPlacement& at, int32_t reference, int32_t lower, int32_t upper) {
  FeedValueChart(h.App.Charts, slot, at, reference, lower, upper, h.Samples, h.Count);
}

void FeedPackets(History& h, int width) {
  ContentTitle(h, 3, 9, L"INCOMING PACKETS COUNT:");
  // The chart is fed the tick's packet count twice, into slot 0; DrawHistoryView tests slot 0 to
  // tell whether any chart has been fed yet.
  const int32_t twice[2] = {h.Count, h.Count};
  const ChartPlacement at{3, 10 - h.Scroll, width, 6, kPacketsColour, L"Packets Received", 1};
  FeedValueChart(h.App.Charts, 0, at, 0, 0, 1, twice, 2);
}

int PresentAxes(const kx_api_device_info& info) {
  int n = 0;
  // Counts the set bits of BM over the axis indices; for example, BM = 0b1011 gives 3.
  for (int axis = 0; axis < KX_API_AXIS_COUNT; ++axis) n += info.BM >> axis & 1;
  return n;
}

// Content rows of the SDK and DirectInput views: the axis charts four to a
// row, the buttons, the POVs beside and under them.
int ContentHeight(const kx_api_device_info& info) {
  const int povs = std::min<int>(info.povs, kMaxPovs);
  // 18 rows come above the axes, then 9 rows for each row of four axis charts; for example, 6 axes
  // need 2 rows, so the height is 36.
  int height = 18 + 9 * ((PresentAxes(info) + 3) / 4);
  // With no buttons and no POVs, the 8-row button band is dropped.
  if (info.buttons == 0 && povs == 0) height -= 8;
  // The first POV sits beside the buttons, so only POVs 2 to 4 add a row; (povs + 2) / 4 gives 0
  // for one POV and 1 for two to four POVs.
  if (povs >= 1) height += 9 * ((povs + 2) / 4);
  return height;
}

void DrawScrollBar(TestApp& app, int height, int scroll) {
  for (int row = kViewTop; row <= kViewBottom; ++row) {
    // Maps each bar row to a content row; for example, with height 72 each bar row covers 2
    // content rows, and with scroll 0 bar rows 0 to 17 are lit.
    const int content = height * (row - kViewTop) / kViewRows;
    const bool visible = content >= scroll && content < scroll + kViewRows;
    PrintAt(app.Grid, 110, row, visible ? kYellow : kDarkGrey, visible ? L"#" : L":");
  }
}

// Axis charts of the present axes; returns the row after them.
template <typename Value>
int FeedAxes(History& h, Value value) {
  ContentTitle(h, 3, 17, L"AXIS:");
  int k = 0;
  for (int axis = 0; axis < KX_API_AXIS_COUNT; ++axis) {
    if ((h.App.OpenInfo.BM >> axis & 1) == 0) continue;
    for (int i = 0; i < h.Count; ++i) h.Samples[i] = value(i, axis);
    // Charts go four per content row, 27 columns and 9 rows apart; the sixth present axis (k = 5)
    // sits at column 30, content row 27.
    const ChartPlacement at{27 * (k % 4) + 3, 18 + 9 * (k / 4) - h.Scroll, 25, 8, kAxisPalette[k % 8],
                            AxisName(axis), 4};
    // Samples use the unsigned 0..65535 range with the reference line at mid-scale.
    FeedValues(h, h.NextSlot++, at, 32767, 0, 65535);
    ++k;
  }
  // Returns the row below the last axis row, where the buttons and the first POV start; for
  // example, k = 5 gives 36.
  return 18 + 9 * ((k + 3) / 4);
}

template <typename ButtonBits>
void FeedButtons(History& h, int row, ButtonBits bits) {
  const int buttons = h.App.OpenInfo.buttons;
  if (buttons == 0) return;
  ContentTitle(h, 3, row, L"BUTTONS:");
  for (int i = 0; i < h.Count; ++i) h.Bits[i] = bits(i);
  const ChartPlacement at{3, row + 1 - h.Scroll, 79, 8, kChartButtons, L"Buttons States", 1};
  // Only 64 buttons fit the 64-bit samples, so the bit chart is capped at 64 lanes.
  FeedBitChart(h.App.Charts, h.NextSlot++, at, std::min(buttons, 64), h.Bits, h.Count);
}

// The first POV chart beside the buttons, the others in rows under them.
template <typename Pov>
void FeedPovs(History& h, int row, int perRow, Pov pov) {
  const int povs = std::min<int>(h.App.OpenInfo.povs, kMaxPovs);
  if (povs == 0) return;
  ContentTitle(h, 84, row, L"POVs:");
  for (int m = 0; m < povs; ++m) {
    for (int i = 0; i < h.Count; ++i) h.Samples[i] = pov(i, m);
    const int k = m - 1;
    // POV 0 sits at column 84 beside the buttons, and later POVs fill rows below them; with perRow
    // 4, m = 2 (k = 1) goes to column 30 at row + 10.
    const int column = m == 0 ? 84 : 3 + 27 * (k % perRow);
    const int top = m == 0 ? row + 1 : row + 1 + 9 * (1 + k / perRow);
    const ChartPlacement at{column, top - h.Scroll, 25, 8, kAxisPalette[m % 8], L"POV", 4};
    // The int32 cast turns an all-ones POV value into -1, which is the lower end of this range.
    FeedValues(h, h.NextSlot++, at, 0, -1, 35999);
  }
}

void FeedEncoders(History& h, int encoders) {
  ContentTitle(h, 57, 9, L"ENCODERS: (lowest 6 bits: for visualization)");
  // The encoder charts share 49 columns; for example, 4 encoders get a width of 12 each.
  const int width = 49 / encoders;
  for (int j = 0; j < encoders; ++j) {
    // Only the low 6 bits are plotted, so every sample fits the 0..63 range.
    for (int i = 0; i < h.Count; ++i) h.Samples[i] = StateAt<kx_api_input_state>(h, i).encoders[j] & 63;
    wchar_t title[8];
    // A title of at most "#30" plus the terminator fits in 8 wide characters.
    std::swprintf(title, 8, L"#%d", j + 1);
    // Charts in the second half move one column right, leaving a gap mid-row; 4 encoders of width
    // 12 sit at columns 57, 70, 84 and 97.
    const int column = 57 + j * (width + 1) + (j >= encoders / 2 ? 1 : 0);
    const ChartPlacement at{column, 10 - h.Scroll, width, 6, kEncoderPalette[j % 4], title, 1};
    FeedValues(h, h.NextSlot++, at, 0, 0, 63);
  }
}

void FeedSdkView(History& h) {
  const int encoders = std::min<int>(h.App.OpenInfo.encoders, kMaxEncoderCharts);
  // The packet chart takes half the width when encoder charts fill the right half, and all 106
  // columns otherwise.
  FeedPackets(h, encoders > 0 ? 52 : 106);
  if (encoders > 0) FeedEncoders(h, encoders);
  const int row = FeedAxes(h, [&](int i, int axis) {
    return static_cast<int32_t>(StateAt<kx_api_input_state>(h, i).axes[axis]);
  });
  FeedButtons(h, row, [&](int i) { return StateAt<kx_api_input_state>(h, i).buttons[0]; });
  FeedPovs(h, row, 4, [&](int i, int m) { return static_cast<int32_t>(StateAt<kx_api_input_state>(h, i).pov[m]); });
}

void FeedDirectInputView(History& h) {
  FeedPackets(h, 106);
  const int row = FeedAxes(h, [&](int i, int axis) { return DirectInputAxis(StateAt<kx_api_dijoystate2>(h, i), axis); });
  const int bits = std::min<int>(h.App.OpenInfo.buttons, 64);
  FeedButtons(h, row, [&](int i) {
    const kx_api_dijoystate2 s = StateAt<kx_api_dijoystate2>(h, i);
    uint64_t set = 0;
    // A button byte counts as pressed when its top bit is set, and is packed into bit n.
    for (int n = 0; n < bits; ++n) set |= static_cast<uint64_t>(s.rgbButtons[n] >> 7) << n;
    return set;
  });
  FeedPovs(h, row, 3,
           [&](int i, int m) { return static_cast<int32_t>(StateAt<kx_api_dijoystate2>(h, i).rgdwPOV[m]); });
}

void FeedXInputView(History& h) {
  FeedPackets(h, 106);
  ContentTitle(h, 3, 17, L"AXIS:");
  struct Chart {
    const wchar_t* Title;
    int Column, Row;
    uint32_t Colour;
    int32_t Lower, Upper;
    int32_t (*Value)(const kx_api_xinput_state&);
  };
  // Each entry reads one field of the XInput state through a lambda with no captures, which
  // converts to the plain function pointer in Chart.
  static constexpr Chart kCharts[6] = {
      {L"LeftStick-X", 3, 18, Rgb(1, 155, 21), -32768, 32767, [](const kx_api_xinput_state& s) -> int32_t { return s.sThumbLX; }},
      {L"LeftStick-Y", 39, 18, Rgb(156, 146, 0), -32768, 32767, [](const kx_api_xinput_state& s) -> int32_t { return s.sThumbLY; }},
      {L"Left Trigger", 75, 18, Rgb(1, 152, 155), 0, 255, [](const kx_api_xinput_state& s) -> int32_t { return s.bLeftTrigger; }},
      {L"RightStick-X", 3, 27, Rgb(155, 91, 1), -32768, 32767, [](const kx_api_xinput_state& s) -> int32_t { return s.sThumbRX; }},
      {L"RightStick-Y", 39, 27, Rgb(81, 81, 75), -32768, 32767, [](const kx_api_xinput_state& s) -> int32_t { return s.sThumbRY; }},
      {L"Right Trigger", 75, 27, Rgb(1, 57, 155), 0, 255, [](const kx_api_xinput_state& s) -> int32_t { return s.bRightTrigger; }},
  };
  for (int c = 0; c < 6; ++c) {
    for (int i = 0; i < h.Count; ++i) h.Samples[i] = kCharts[c].Value(StateAt<kx_api_xinput_state>(h, i));
    // The rows are fixed and not offset by Scroll, because this view never scrolls.
    const ChartPlacement at{kCharts[c].Column, kCharts[c].Row, 34, 8, kCharts[c].Colour, kCharts[c].Title, 4};
    // This view uses fixed slots 1 to 6, and slot 7 for the buttons, instead of NextSlot.
    FeedValues(h, 1 + c, at, 0, kCharts[c].Lower, kCharts[c].Upper);
  }
  ContentTitle(h, 3, 36, L"BUTTONS:");
  for (int i = 0; i < h.Count; ++i) h.Bits[i] = StateAt<kx_api_xinput_state>(h, i).wButtons;
  const ChartPlacement at{3, 37, 106, 8, kChartButtons, L"Buttons States", 1};
  FeedBitChart(h.App.Charts, 7, at, 16, h.Bits, h.Count);
}

uint32_t ItemSize(int view) {
  // Views 3, 4 and 5 map to the SDK, DirectInput and XInput state sizes; any other value falls to
  // the XInput size.
  return view == 3 ? KX_API_INPUT_STATE_SIZE : view == 4 ? KX_API_DIJOYSTATE2_SIZE : KX_API_XINPUT_STATE_SIZE;
}

}  // namespace

void DrawHistoryView(TestApp& app) {
  DrawInputsHeader(app);
  const uint32_t itemSize = ItemSize(app.InputView);
  // `count` goes in as the buffer's capacity and comes back as the number of states read.
  uint32_t count = kHistoryCapacity;
  app.Sdk->ReadInputStates(app.Handle, app.History.data(), itemSize, &count);
  // A count above capacity is treated as no data, so nothing beyond the buffer is read.
  if (count > kHistoryCapacity) count = 0;
  // Once slot 0 holds a chart, a tick with no states still goes on to feed charts with zero
  // samples instead of showing this notice.
  if (app.Charts.Slots[0].Kind == kChartFree && count == 0) {
    PrintAt(app.Grid, 3, 11, kYellow, L"Waiting for incoming packet...");
    return;
  }
  SetChartViewport(app.Charts, 2, kViewTop, 111, kViewBottom);

  // Scroll starts at 0 and NextSlot at 1, so slot 0 stays the packet chart.
  History h{app, app.History.data(), itemSize, static_cast<int>(count), 0, 1, {}, {}};
  if (app.InputView == 5) {
    // The XInput layout fits the view, so its scroll position is reset.
    app.RowIndex = 0;
    FeedXInputView(h);
    return;
  }
  const int height = ContentHeight(app.OpenInfo);
  // Clamped to the scrollable span; for example, height 45 allows 0 to 9, and content of 36 rows
  // or fewer forces 0.
  app.RowIndex = std::clamp(app.RowIndex, 0, std::max(0, height - kViewRows));
  h.Scroll = app.RowIndex;
  if (app.InputView == 3) {
    FeedSdkView(h);
  } else {
    FeedDirectInputView(h);
  }
  if (height > kViewRows) DrawScrollBar(app, height, h.Scroll);
}

}  // namespace kxapp
