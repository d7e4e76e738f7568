/*
 * Builds scripted devices and state records for the page tests, and drives the test application
 * through the AppTest fixture. Start wires the scripted SDK and platform tables into a fresh
 * TestApp and sizes its grid before starting it. Tick runs one application tick and then moves the
 * scripted clock. Text and ExpectCells read the grid back cell by cell. Open is the usual prelude:
 * one device, one tick, then the page keys.
 */
#include "app/tests/app_fixture.h"

namespace kxapptest {

// The signed and unsigned fields get the same value, so either kind reads the same bits: -1 gives
// U32 0xFFFFFFFF. Every field not set here stays zeroed.
ScriptedProperty Property(uint32_t id, const char* name, uint32_t access, uint32_t kind, int32_t value) {
  ScriptedProperty p{};
  p.Id = id;
  p.Name = name;
  p.Access = access;
  p.Kind = kind;
  p.I32 = value;
  p.U32 = static_cast<uint32_t>(value);
  return p;
}

ScriptedDevice Wheel() {
  ScriptedDevice d;
  d.Name = u"Korvex GT Wheel";
  d.Description = u"Direct drive wheel base";
  d.Serial = u"KX0410-000001";
  d.Pid = 0x0410;
  d.DiDevType = 0x216;
  d.KxFlags = 1;
  d.AxisMask = 0x3C000;  // SWH, GAS, BRK, CLT
  d.Axes = 4;
  d.Buttons = 26;
  d.AnalogButtons = 2;
  d.Povs = 1;
  d.Encoders = 2;
  d.Vectors = 1;
  d.Motors = 1;
  d.FSlots = 16;
  d.Leds = 16;
  d.Screens = 1;
  d.LedCount = 16;
  // The only property with a range and a default in integers. Its value 900 lies inside 90..1080.
  ScriptedProperty range = Property(0x101, "Rotation Range", 3, 1, 900);
  range.RangePresent = true;
  range.Minimum = 90;
  range.Maximum = 1080;
  range.DefaultPresent = true;
  range.DefaultI32 = 900;
  ScriptedProperty version = Property(0x103, "Firmware Version", 1, 2, 0x01020304);
  ScriptedProperty damper = Property(0x104, "Damper Level", 3, 4, 0);
  // The real-valued property keeps its value in F64; the integer from Property stays 0.
  damper.F64 = 0.25;
  damper.RangePresent = true;
  damper.RealMaximum = 1.0;
  damper.DefaultPresent = true;
  damper.DefaultF64 = 0.5;
  ScriptedProperty mode = Property(0x106, "Motor Mode", 3, 2, 1);
  mode.RangePresent = true;
  mode.Maximum = 3;
  d.Properties = {range, version, damper, mode};
  return d;
}

ScriptedDevice Pedals() {
  ScriptedDevice d;
  d.Name = u"Korvex Pedals";
  d.Description = u"Three pedals";
  d.Serial = u"KX0520-000002";
  d.Pid = 0x0520;
  d.AxisMask = 0x38000;  // GAS, BRK, CLT
  d.Axes = 3;
  return d;
}

ScriptedDevice ButtonBox() {
  ScriptedDevice d;
  d.Name = u"Korvex Button Box";
  d.Description = u"64 buttons";
  d.Serial = u"KX0630-000003";
  d.Pid = 0x0630;
  d.AxisMask = 0x3;
  d.Axes = 2;
  d.Buttons = 64;
  d.Povs = 2;
  d.Encoders = 6;
  return d;
}

// Each char is widened to one UTF-16 unit, so only plain ASCII names come through unchanged.
ScriptedDevice Device(const char* name) {
  ScriptedDevice d;
  d.Name.assign(name, name + std::char_traits<char>::length(name));
  d.AxisMask = 0x3;
  d.Axes = 2;
  d.Buttons = 1;
  return d;
}

void AppTest::Start(bool restricted, const char* accessCode) {
  // The tables are taken before StartTestApp, because start-up calls into the SDK through them.
  table = UseScriptedSdk(sdk);
  platformTable = platform.Table();
  app = std::make_unique<kxapp::TestApp>();
  // The grid is sized here, before start, since StartTestApp leaves sizing to the renderer. The
  // cells are 7 × 12 pixels.
  kxapp::InitGrid(app->Grid, kxapp::kGridColumns, kxapp::kGridRows, 7, 12);
  kxapp::StartTestApp(*app, table, platformTable, restricted, accessCode);
}

void AppTest::Open(ScriptedDevice device, uint32_t pageKey, int tabs) {
  // The device list is replaced before Start, so the first tick already sees only this device.
  sdk.Devices = {std::move(device)};
  Start();
  Tick();
  Press(pageKey);
  for (int i = 0; i < tabs; ++i) Press(kxapp::kKeyTab);
}

void AppTest::Tick(int count) {
  for (int i = 0; i < count; ++i) {
    kxapp::RunTick(*app);
    // The clock moves after each tick, so three ticks from NowMs = 0 run at 0, 15 and 30.
    platform.NowMs += 15;
  }
}

std::wstring AppTest::Text(int column, int row, int length) const {
  std::wstring text;
  // Reading stops at the grid's last column, so a span past the edge returns a shorter string and
  // fails the comparison in ExpectCells.
  for (int i = 0; i < length && column + i < kxapp::kGridColumns; ++i) {
    text.push_back(static_cast<wchar_t>(kxapp::TextAt(app->Grid, column + i, row)));
  }
  return text;
}

void AppTest::ExpectCells(const std::vector<Cell>& cells) const {
  for (const Cell& cell : cells) {
    const std::wstring shown = Text(cell.Column, cell.Row, static_cast<int>(cell.Text.size()));
    EXPECT_EQ(shown, cell.Text) << "at (" << cell.Column << ", " << cell.Row << ")";
    if (cell.Colour == kAnyColour) continue;
    for (size_t i = 0; i < cell.Text.size(); ++i) {
      if (cell.Text[i] == L' ') continue;  // spaces carry no visible colour
      EXPECT_EQ(Colour(cell.Column + static_cast<int>(i), cell.Row), cell.Colour)
          << "colour at (" << cell.Column + i << ", " << cell.Row << ") of \"" << std::string(cell.Text.begin(), cell.Text.end())
          << "\"";
    }
  }
}

// A blank record of the largest format, 464 bytes long.
std::vector<uint8_t> SdkState() { return std::vector<uint8_t>(464, 0); }

std::vector<uint8_t> XInputState(uint32_t packet, uint16_t buttons, int16_t lx, int16_t ly, uint8_t lt, uint8_t rt,
                                 int16_t rx, int16_t ry) {
  // Layout of the 16 bytes: packet at 0, buttons at 4, the triggers at 6 and 7, then the sticks
  // lx, ly, rx, ry at 8..15. The uint16 casts store negative axes in two's complement.
  std::vector<uint8_t> s(16, 0);
  PutU32(s.data(), 0, packet);
  PutU16(s.data(), 4, buttons);
  s[6] = lt;
  s[7] = rt;
  PutU16(s.data(), 8, static_cast<uint16_t>(lx));
  PutU16(s.data(), 10, static_cast<uint16_t>(ly));
  PutU16(s.data(), 12, static_cast<uint16_t>(rx));
  PutU16(s.data(), 14, static_cast<uint16_t>(ry));
  return s;
}

}  // namespace kxapptest
