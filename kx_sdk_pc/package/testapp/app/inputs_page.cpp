// Page 1: the open device's inputs. Views 0 to 2 show the current state in
// the SDK's, DirectInput's and XInput's format; views 3 to 5 (history views)
// are drawn by history_views.cpp.
#include <cstring>

#include <cwchar>

#include "app/app_colours.h"
#include "app/app_pages.h"
#include "app/sdk_text.h"

namespace kxapp {
namespace {

// Indexed by axis number 0..31, matching bit n of BM; each name is three characters wide so the
// '=' column lines up.
constexpr const wchar_t* kAxisNames[KX_API_AXIS_COUNT] = {
    L"X  ", L"Y  ", L"Z  ", L"RX ", L"RY ", L"RZ ", L"S0 ", L"S1 ", L"LSX", L"LSY", L"LTG",
    L"RSX", L"RSY", L"RTG", L"SWH", L"GAS", L"BRK", L"CLT", L"HBK", L"THR", L"RUD", L"LTB",
    L"RTB", L"R23", L"R24", L"R25", L"R26", L"R27", L"R28", L"R29", L"R30", L"R31"};
// Indexed by app.InputView; entries 3 to 5 are the history views.
constexpr const wchar_t* kViewNames[kInputViewCount] = {
    L"KORVEX", L"DirectInput", L"XInput", L"KORVEX <LIST>", L"DirectInput <LIST>", L"XInput <LIST>"};
// Indexed by the wButtons bit number, starting with bit 0.
constexpr const wchar_t* kXInputButtons[16] = {
    L"D-PAD UP",      L"D-PAD DOWN",     L"D-PAD LEFT", L"D-PAD RIGHT", L"START", L"BACK", L"LEFT THUMB", L"RIGHT THUMB",
    L"LEFT SHOULDER", L"RIGHT SHOULDER", L"UNKNOWN#11", L"UNKNOWN#12",  L"A",     L"B",    L"X",          L"Y"};

struct EntryColours {
  uint32_t Label, Value;
};
// Present entries get green labels and light-grey values; absent entries are all dark grey.
EntryColours Presence(bool present) { return present ? EntryColours{kGreen, kLightGrey} : EntryColours{kDarkGrey, kDarkGrey}; }
uint32_t SectionColour(int count) { return count != 0 ? kBrightGreen : kDarkGrey; }

bool AxisPresent(const kx_api_device_info& info, int axis) { return (info.BM >> axis & 1) != 0; }

// "%d:" right-aligned so that its colon stands at `colonColumn`.
void PrintLabel(CharGrid& grid, int colonColumn, int row, uint32_t colour, int number) {
  wchar_t label[16];
  const int length = std::swprintf(label, 16, L"%d:", number);
  PrintAt(grid, colonColumn - (length - 1), row, colour, L"%ls", label);
}

// The 8 x 4 grid of axes, from (4, 11); `values` holds the 32 axis values.
void DrawAxisGrid(TestApp& app, const int32_t (&values)[KX_API_AXIS_COUNT]) {
  CharGrid& grid = app.Grid;
  PrintAt(grid, 3, 10, SectionColour(app.OpenInfo.axes), L"AXIS:");
  for (int n = 0; n < KX_API_AXIS_COUNT; ++n) {
    // Axes go in four blocks of 8 rows, 14 columns apart; axis 10 goes to block 1, row 13, with
    // its name at column 18.
    const int row = 11 + n % 8, block = n / 8;
    const EntryColours c = Presence(AxisPresent(app.OpenInfo, n));
    PrintAt(grid, 4 + 14 * block, row, c.Label, L"%ls", kAxisNames[n]);
    PrintAt(grid, 7 + 14 * block, row, c.Label, L"=");
    PrintAt(grid, 8 + 14 * block, row, c.Value, L"%d", values[n]);
  }
}

// Button f (0..127) at its place of the 16-column button grid from row 21.
struct ButtonPlace {
  int Colon, Row;
};
ButtonPlace PlaceButton(int f) {
  // A 2-column gap follows every 4 buttons; for example, f = 21 gives k = 5, a colon at 30 + 2 + 7
  // = 39, on row 22.
  const int k = f % 16;
  return {6 * k + 2 * (k / 4) + 7, 21 + f / 16};
}

// Analog button g (1..32), or device-data byte g, from `firstRow`.
ButtonPlace PlaceAnalog(int g, int firstRow) {
  // The same grid moved one column left and numbered from 1; for example, g = 17 puts its colon at
  // column 6 on firstRow + 1.
  const int k = (g - 1) % 16;
  return {6 * k + 2 * (k / 4) + 6, firstRow + (g - 1) / 16};
}

// Bits 0..127 span two 64-bit words; for example, bit 70 is bit 6 of set[1].
bool Bit128(const uint64_t (&set)[2], int bit) { return (set[bit / 64] >> (bit % 64) & 1) != 0; }

void DrawSdkButtons(TestApp& app, const kx_api_input_state& s) {
  CharGrid& grid = app.Grid;
  PrintAt(grid, 3, 20, SectionColour(app.OpenInfo.buttons), L"BUTTONS:");
  for (int f = 0; f < 128; ++f) {
    const bool present = f < app.OpenInfo.buttons;
    const ButtonPlace at = PlaceButton(f);
    // A buttons3 bit shows 'O' in red. A buttons2 bit alone turns the symbol red. Otherwise a
    // buttons bit gives 'X', and no bit gives '-'.
    const bool held = Bit128(s.buttons3, f), marked = Bit128(s.buttons2, f) || held;
    const wchar_t state = held ? L'O' : Bit128(s.buttons, f) ? L'X' : L'-';
    // An absent button stays dark grey whatever its bits say.
    const uint32_t stateColour = !present ? kDarkGrey : marked ? kPureRed : kLightGrey;
    PrintLabel(grid, at.Colon, at.Row, Presence(present).Label, f + 1);
    PrintAt(grid, at.Colon + 1, at.Row, stateColour, L"%lc", static_cast<wint_t>(state));
  }
}

void DrawByteGrid(TestApp& app, int firstRow, int count, const uint8_t* bytes) {
  for (int g = 1; g <= 32; ++g) {
    const ButtonPlace at = PlaceAnalog(g, firstRow);
    const EntryColours c = Presence(g <= count);
    PrintLabel(app.Grid, at.Colon, at.Row, c.Label, g);
    // All 32 bytes are printed as two hex digits each, and the entries past `count` are dimmed.
    PrintAt(app.Grid, at.Colon + 1, at.Row, c.Value, L"%.2X", bytes[g - 1]);
  }
}

void DrawSdkView(TestApp& app) {
  CharGrid& grid = app.Grid;
  const kx_api_device_info& info = app.OpenInfo;
  kx_api_input_state s;
  // The state is zeroed first, so any field the call does not fill prints as 0.
  std::memset(&s, 0, sizeof s);
  app.Sdk->GetInputState(app.Handle, &s, sizeof s);

  int32_t axes[KX_API_AXIS_COUNT];
  for (int n = 0; n < KX_API_AXIS_COUNT; ++n) axes[n] = static_cast<int32_t>(s.axes[n]);
  DrawAxisGrid(app, axes);

  PrintAt(grid, 61, 10, SectionColour(info.Vect4D), L"VECTOR4-AXIS:");
  // All 8 vector entries are printed; those at or above info.Vect4D are dimmed.
  for (int e = 0; e < 8; ++e) {
    const EntryColours c = Presence(e < info.Vect4D);
    PrintAt(grid, 62, 11 + e, c.Label, L"v4Axis[%d]=", e);
    PrintAt(grid, 72, 11 + e, c.Value, L"<%.5f,%.5f,%.5f,%.5f>", s.v4Axis[e][0], s.v4Axis[e][1], s.v4Axis[e][2],
            s.v4Axis[e][3]);
  }

  DrawSdkButtons(app, s);
  PrintAt(grid, 3, 29, SectionColour(info.analog_buttons), L"ANALOG-BUTTONS:");
  DrawByteGrid(app, 30, info.analog_buttons, s.analog_buttons);

  PrintAt(grid, 3, 32, SectionColour(info.povs), L"POVs:");
  for (int h = 0; h < 4; ++h) {
    const EntryColours c = Presence(h < info.povs);
    PrintAt(grid, 10 + 16 * h, 32, c.Label, L"%d:", h + 1);
    PrintAt(grid, 12 + 16 * h, 32, c.Value, L"%d", s.pov[h]);
  }

  PrintAt(grid, 3, 34, SectionColour(info.encoders), L"ENCODERS:");
  for (int u = 0; u < 32; ++u) {
    // Eight encoders go per row in 11-column cells, with a 4-column gap after the fourth, and
    // numbers below 10 move one column right; for example, u = 4 puts its label at 53 and its
    // value at 55.
    const int k = u % 8, w = 11 * k, gap = k >= 4 ? 4 : 0;
    const EntryColours c = Presence(u < info.encoders);
    PrintAt(grid, gap + w + 4 + (u + 1 < 10 ? 1 : 0), 35 + u / 8, c.Label, L"%d:", u + 1);
    PrintAt(grid, gap + w + 7, 35 + u / 8, c.Value, L"%d", s.encoders[u]);
  }

  // These three counters are lit only when the device info carries a name.
  const EntryColours named = HasName(info) ? EntryColours{kBrightGreen, kLightGrey} : EntryColours{kDarkGrey, kDarkGrey};
  PrintAt(grid, 3, 39, named.Label, L"CONNECTION-COUNT:");
  PrintAt(grid, 21, 39, named.Value, L"%d", s.connection_count);
  PrintAt(grid, 3, 40, named.Label, L"TIMESTAMP:");
  PrintAt(grid, 14, 40, named.Value, L"%d", s.timestamp);
  PrintAt(grid, 3, 41, named.Label, L"PACKET NUMBER:");
  PrintAt(grid, 18, 41, named.Value, L"%d", s.packet_number);

  // At most 32 bytes are shown, but the unclamped length is what gets printed.
  const int length = static_cast<int>(s.device_data_length > 32 ? 32 : s.device_data_length);
  PrintAt(grid, 3, 42, SectionColour(length), L"SPECIFIC-DATA:");
  PrintAt(grid, 18, 42, SectionColour(length), L"(LENGTH=%d)", s.device_data_length);
  DrawByteGrid(app, 43, length, s.device_data);
}

void DrawDirectInputView(TestApp& app) {
  CharGrid& grid = app.Grid;
  const kx_api_device_info& info = app.OpenInfo;
  kx_api_dijoystate2 s;
  std::memset(&s, 0, sizeof s);
  app.Sdk->GetInputState(app.Handle, &s, sizeof s);

  int32_t axes[KX_API_AXIS_COUNT];
  for (int n = 0; n < KX_API_AXIS_COUNT; ++n) axes[n] = DirectInputAxis(s, n);
  DrawAxisGrid(app, axes);

  PrintAt(grid, 3, 20, SectionColour(info.buttons), L"BUTTONS:");
  for (int f = 0; f < 128; ++f) {
    const bool present = f < info.buttons;
    const ButtonPlace at = PlaceButton(f);
    PrintLabel(grid, at.Colon, at.Row, Presence(present).Label, f + 1);
    // The raw button byte is printed in hex, and absent buttons are shown in mid grey.
    PrintAt(grid, at.Colon + 1, at.Row, present ? kLightGrey : kMidGrey, L"%.2X", s.rgbButtons[f]);
  }

  PrintAt(grid, 3, 31, SectionColour(info.povs), L"POVs:");
  for (int j = 0; j < 4; ++j) {
    const EntryColours c = Presence(j < info.povs);
    PrintAt(grid, 4 + 16 * j, 32, c.Label, L"%d:", j + 1);
    // The cast makes an all-ones POV value print as -1.
    PrintAt(grid, 7 + 16 * j, 32, c.Value, L"%d", static_cast<int32_t>(s.rgdwPOV[j]));
  }
}

void DrawXInputView(TestApp& app) {
  CharGrid& grid = app.Grid;
  kx_api_xinput_state s;
  std::memset(&s, 0, sizeof s);
  app.Sdk->GetInputState(app.Handle, &s, sizeof s);
  // The whole XInput view dims when the device info has no name.
  const bool named = HasName(app.OpenInfo);
  const uint32_t title = named ? kBrightGreen : kDarkGrey, label = named ? kGreen : kDarkGrey,
                 value = named ? kLightGrey : kDarkGrey;

  PrintAt(grid, 3, 10, title, L"AXIS:");
  const wchar_t* labels[4] = {L" LEFT Thumbstick", L"RIGHT Thumbstick", L" LEFT Trigger", L"RIGHT Trigger"};
  for (int i = 0; i < 4; ++i) {
    PrintAt(grid, 4, 11 + i, label, L"%ls", labels[i]);
    PrintAt(grid, 20, 11 + i, label, L"=");
  }
  PrintAt(grid, 22, 11, value, L"(%d,%d)", s.sThumbLX, s.sThumbLY);
  PrintAt(grid, 22, 12, value, L"(%d,%d)", s.sThumbRX, s.sThumbRY);
  PrintAt(grid, 22, 13, value, L"%d", s.bLeftTrigger);
  PrintAt(grid, 22, 14, value, L"%d", s.bRightTrigger);

  PrintAt(grid, 3, 16, title, L"BUTTONS:");
  for (int n = 0; n < 16; ++n) {
    const int c = 25 * (n % 4), row = 17 + n / 4;
    PrintAt(grid, 4 + c, row, label, L"%ls", kXInputButtons[n]);
    PrintAt(grid, 18 + c, row, label, L":");
    PrintAt(grid, 19 + c, row, value, (s.wButtons >> n & 1) ? L"X" : L".");
  }
  PrintAt(grid, 3, 22, title, L"PACKET NUMBER:");
  PrintAt(grid, 18, 22, value, L"%d", s.dwPacketNumber);
}

}  // namespace

const wchar_t* AxisName(int axis) { return axis >= 0 && axis < KX_API_AXIS_COUNT ? kAxisNames[axis] : L"?"; }

int32_t DirectInputAxis(const kx_api_dijoystate2& state, int axis) {
  // Axes 0 to 7 are read at 4-byte steps from byte 0; higher axes read consecutive 32-bit values
  // from byte 176, so axis 10 reads bytes 184 to 187.
  const size_t at = axis < 8 ? 4 * static_cast<size_t>(axis) : 176 + 4 * static_cast<size_t>(axis - 8);
  int32_t value;
  // memcpy reads the value at a byte offset without casting the record's address to int32_t.
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&state) + at, sizeof value);
  return value;
}

void DrawInputsHeader(TestApp& app) {
  CharGrid& grid = app.Grid;
  const bool named = HasName(app.OpenInfo);
  PrintAt(grid, 3, 7, kBrightGreen, L"DEVICE:");
  if (named) {
    PrintAt(grid, 11, 7, kLightGrey, L"\"%ls\"", Wide(app.OpenInfo.name).Text);
  } else {
    PrintAt(grid, 11, 7, kGrey, L"none");
  }
  PrintAt(grid, 3, 8, kBrightGreen, L"INPUT INTERFACE:");
  PrintAt(grid, 40, 8, kGrey, L"(press <tab> to toggle)");
  // The XInput view's name is dimmed without a device name, just as that view's contents are.
  const uint32_t viewColour = (app.InputView == 2 && !named) ? kDarkGrey : kLightGrey;
  PrintAt(grid, 20, 8, viewColour, L"%ls", kViewNames[app.InputView]);
}

void DrawInputsPage(TestApp& app) {
  // Views 3 to 5 draw their own header inside DrawHistoryView.
  if (app.InputView >= 3) {
    DrawHistoryView(app);
    return;
  }
  DrawInputsHeader(app);
  switch (app.InputView) {
    case 0: DrawSdkView(app); break;
    case 1: DrawDirectInputView(app); break;
    default: DrawXInputView(app); break;
  }
}

}  // namespace kxapp
