// Page 4: the simulated telemetry as sent to the display, in two sub-pages,
// with the LED bar and the footer of the page's switches.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "app/app_colours.h"
#include "app/app_pages.h"
#include "app/display_sender.h"

namespace kxapp {
namespace {

// Start columns of the page's left and right halves.
constexpr int kLeftColumn = 3, kRightColumn = 55;
// How long the P key keeps the process's other threads suspended, passed to the platform's
// SuspendOtherThreads.
constexpr uint32_t kBreakpointMs = 5000;

void Label(CharGrid& grid, int column, int row, const wchar_t* name) {
  // Left-aligns the name in 25 columns followed by ": ", so every value on a half starts in the
  // same column.
  PrintAt(grid, column, row, kLightGrey, L"%-25ls: ", name);
}
// The title goes through %ls rather than as the format itself, so any % in it prints as it is.
void Title(CharGrid& grid, int column, int row, const wchar_t* title) { PrintAt(grid, column, row, kWhite, L"%ls", title); }

void Integer(CharGrid& grid, int column, int row, const wchar_t* name, int32_t value) {
  Label(grid, column, row, name);
  Print(grid, kBrightGreen, L"%d", value);
}
// The caller's format is used directly and must take exactly one double.
void Real(CharGrid& grid, int column, int row, const wchar_t* name, const wchar_t* format, double value) {
  Label(grid, column, row, name);
  Print(grid, kBrightGreen, format, value);
}
void Percent(CharGrid& grid, int column, int row, const wchar_t* name, double value) {
  // %% prints a literal percent sign, e.g. 42.37 shows as "42.4 %".
  Real(grid, column, row, name, L"%.1f %%", value);
}
void Text(CharGrid& grid, int column, int row, const wchar_t* name, const char* value) {
  Label(grid, column, row, name);
  // In a wide format, %s takes a narrow char string and converts it, so the record's char fields
  // print here without conversion by the caller.
  Print(grid, kYellow, L"\"%s\"", value);
}
// Prints the four entries of a wheel or corner group to one decimal, in index order.
void Group(CharGrid& grid, int column, int row, const wchar_t* name, const double (&v)[4]) {
  Label(grid, column, row, name);
  Print(grid, kCyan, L"{%.1f, %.1f, %.1f, %.1f}", v[0], v[1], v[2], v[3]);
}

struct TimeParts {
  int64_t Hours, Minutes, Seconds, Milliseconds;
};
// Example: 3723456 ms splits into 1 hour, 2 minutes, 3 seconds and 456 ms, printed as 1:02:03:456.
TimeParts SplitTime(int64_t ms) { return {ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000}; }

void PrintSignedTime(CharGrid& grid, int32_t ms) {
  // The value is widened to 64 bits before llabs, so the most negative 32-bit value does not
  // overflow.
  const int64_t magnitude = std::llabs(int64_t{ms});
  const TimeParts p = SplitTime(magnitude);
  // The sign chooses both the colour and a leading minus; only the magnitude is split.
  Print(grid, ms < 0 ? kRed : kBrightGreen, ms < 0 ? L"-%d:%.2d:%.2d:%.3d" : L"%d:%.2d:%.2d:%.3d",
        static_cast<int>(p.Hours), static_cast<int>(p.Minutes), static_cast<int>(p.Seconds),
        static_cast<int>(p.Milliseconds));
}
void Time(CharGrid& grid, int column, int row, const wchar_t* name, int32_t ms) {
  Label(grid, column, row, name);
  // The sign is dropped: a negative time prints as its magnitude in green.
  const TimeParts p = SplitTime(std::llabs(int64_t{ms}));
  Print(grid, kBrightGreen, L"%d:%.2d:%.2d:%.3d", static_cast<int>(p.Hours), static_cast<int>(p.Minutes),
        static_cast<int>(p.Seconds), static_cast<int>(p.Milliseconds));
}
void SignedTime(CharGrid& grid, int column, int row, const wchar_t* name, int32_t ms) {
  Label(grid, column, row, name);
  PrintSignedTime(grid, ms);
}

// 15 segments: five bright green, five pure red, five sky blue.
void PrintSegments(CharGrid& grid, uint32_t lit) {
  const uint32_t colours[3] = {kBrightGreen, kPureRed, kSkyBlue};
  // Bit i of lit lights segment i with the colour of its group i/5; e.g. lit 0x7 lights the first
  // three green segments and leaves the rest as dots.
  for (int i = 0; i < 15; ++i) Print(grid, colours[i / 5], (lit >> i & 1) ? L"*" : L".");
}

void DrawLedBar(TestApp& app, int row) {
  CharGrid& grid = app.Grid;
  Label(grid, kLeftColumn, row, L"HwLEDS.Eng%");
  // LedCount and LedPattern are written by SendLedLight during SendTelemetry, which RunDisplayPage
  // calls before drawing.
  if (app.Display.LedCount < 1) {
    Print(grid, kLightGrey, L"-");
  } else if (app.Display.LedPattern != -1) {
    // A pattern from the running light shows the device's first 15 LEDs as they were just sent.
    PrintSegments(grid, static_cast<uint32_t>(app.Display.LedPattern));
  } else {
    // Without a running light, the bar follows RPM percent: 50% gives (50+6)*15/100 = 8 segments,
    // and 94% or more gives all 15.
    long n = (std::lround(app.Telemetry.EngineRpmPercent) + 6) * 15 / 100;
    n = n < 0 ? 0 : n > 15 ? 15 : n;
    // The lowest n bits are set, so segments light from the left: n 15 gives 0x7FFF.
    PrintSegments(grid, (1u << n) - 1);
    Print(grid, kYellow, L" (RPM%%)");
  }
}

void DrawFirstSubPage(TestApp& app) {
  CharGrid& g = app.Grid;
  const TelemetryRecord& r = app.Telemetry;
  const int L = kLeftColumn, R = kRightColumn;
  Title(g, L, 7, L"BASIC PARAMETERS");
  Label(g, L, 8, L"Gear");
  // Gear is printed as a character code rather than a number, and pit status 2 replaces it with
  // 'P'.
  Print(g, kOrange, L"'%lc'", static_cast<wint_t>(r.PitStatus == 2 ? L'P' : static_cast<wchar_t>(r.Gear)));
  Integer(g, L, 9, L"Engine RPM", r.EngineRpm);
  Percent(g, L, 10, L"Engine RPM Percent", r.EngineRpmPercent);
  DrawLedBar(app, 11);
  Real(g, L, 12, L"Speed", L"%.0f kph", r.Speed);
  Time(g, L, 13, L"Personnal Best Lap Time", r.PersonalBestLapMs);
  Time(g, L, 14, L"Current Lap Time", r.CurrentLapMs);

  Title(g, L, 16, L"POWER UNIT PARAMETERS");
  Text(g, L, 17, L"Engine Mode", r.EngineMode);
  Integer(g, L, 18, L"Engine Status", r.EngineStatus);
  Percent(g, L, 19, L"Engine State", r.EngineState);
  Real(g, L, 20, L"Engine Temperature", L"%.0f C", r.EngineTemperature);
  Percent(g, L, 21, L"Engine Temp. State", r.EngineTemperatureState);
  // Label i pairs with PowerUnitStates[i], on rows 22 to 28.
  const wchar_t* units[7] = {L"ICE State",          L"GearBox State",           L"Turbo Charger State",
                             L"MotorGenUnit-Kin State", L"MotorGenUnit-Heat State", L"Control Electronic State",
                             L"Energy Storage State"};
  for (int i = 0; i < 7; ++i) Percent(g, L, 22 + i, units[i], r.PowerUnitStates[i]);
  Percent(g, L, 29, L"Battery Percent", r.BatteryPercent);
  Percent(g, L, 30, L"Harvesting Percent", r.HarvestingPercent);
  Percent(g, L, 31, L"EnergyDeployement Percent", r.DeploymentPercent);
  Integer(g, L, 32, L"EnergyDeployement Mode", r.DeploymentMode);
  Percent(g, L, 33, L"Throttle Will", r.ThrottleWill);
  Integer(g, L, 34, L"Proposed Gear", r.ProposedGear);

  Title(g, R, 7, L"TRACTION PARAMETERS");
  Integer(g, R, 8, L"Brake Assistance", r.BrakeAssistance);
  Percent(g, R, 9, L"Brake Balance", r.BrakeBalance);
  Percent(g, R, 10, L"Brake Will", r.BrakeWill);
  Group(g, R, 11, L"Brake State", r.BrakeStates);
  Label(g, R, 12, L"Brake Temperature");
  const double* t = r.BrakeTemperatures;
  // Printed like Group but with no spaces after the commas.
  Print(g, kCyan, L"{%.1f,%.1f,%.1f,%.1f}", t[0], t[1], t[2], t[3]);
  Group(g, R, 13, L"Brake Temperature State", r.BrakeTemperatureStates);
  Integer(g, R, 14, L"Traction Assistance", r.TractionAssistance);
  Percent(g, R, 15, L"Traction Balance", r.TractionBalance);
  Text(g, R, 16, L"Tyre Compound", r.TyreCompound);
  Group(g, R, 17, L"Tyre State", r.TyreStates);
  Group(g, R, 18, L"Tyre Wear", r.TyreWear);
  Group(g, R, 19, L"Tyre Inner Temperature", r.TyreInnerTemperatures);
  Group(g, R, 20, L"Tyre Inner Temp. State", r.TyreInnerTemperatureStates);
  Group(g, R, 21, L"Tyre Outer Temperature", r.TyreOuterTemperatures);
  Group(g, R, 22, L"Tyre Outer Temp. State", r.TyreOuterTemperatureStates);

  Title(g, R, 24, L"CAR PARAMETERS (1/2)");
  Percent(g, R, 25, L"Fuel Percent", r.FuelPercent);
  Real(g, R, 26, L"Fuel Capacity", L"%.1f", r.FuelCapacity);
  Real(g, R, 27, L"Fuel Remaining In Laps", L"%.1f", r.FuelRemainingLaps);
  Real(g, R, 28, L"Fuel Delta", L"%.2f", r.FuelDelta);
  Percent(g, R, 29, L"Front Left Wing State", r.FrontLeftWingState);
  Percent(g, R, 30, L"Front Right Wing State", r.FrontRightWingState);
  Percent(g, R, 31, L"Rear Wing State", r.RearWingState);
  Integer(g, R, 32, L"DRS (DragReductionSys)", r.Drs);
  Integer(g, R, 33, L"ERS (EnergyRecoverySys)", r.Ers);
  // The sub-page hint and the [1/2] marker; PressDisplayKey does not handle arrow keys, so the
  // sub-page is switched elsewhere.
  PrintAt(g, R, 35, kOrange, L"... (PRESS RIGHT KEY FOR NEXT PARAMETERS PAGE)");
  PrintAt(g, 98, 37, kWhite, L"[1/2]");
}

void DrawSecondSubPage(TestApp& app) {
  CharGrid& g = app.Grid;
  const TelemetryRecord& r = app.Telemetry;
  const int L = kLeftColumn, R = kRightColumn;
  Title(g, L, 7, L"CAR PARAMETERS (2/2)");
  Real(g, L, 8, L"G-Force Lateral", L"%.2fg", r.LateralG);
  Real(g, L, 9, L"G-Force Longitudinal", L"%.2fg", r.LongitudinalG);
  Real(g, L, 10, L"Maximum Speed", L"%.0f kph", r.MaximumSpeed);

  Title(g, L, 12, L"SESSION PARAMETERS");
  Integer(g, L, 13, L"Position", r.Position);
  Integer(g, L, 14, L"Total Drivers Count", r.TotalDrivers);
  Integer(g, L, 15, L"Current Lap Number", r.CurrentLap);
  Integer(g, L, 16, L"Laps Count", r.LapsCount);
  Integer(g, L, 17, L"Session Type", r.SessionType);
  Time(g, L, 18, L"Last Lap Time", r.LastLapMs);
  Time(g, L, 19, L"Session Best Lap Time", r.SessionBestLapMs);
  Integer(g, L, 20, L"Sector Size", r.SectorCount);
  Label(g, L, 21, L"Sector Status");
  // Always prints four entries, whatever SectorCount holds.
  Print(g, kCyan, L"{%d, %d, %d, %d}", r.SectorStatus[0], r.SectorStatus[1], r.SectorStatus[2], r.SectorStatus[3]);
  Label(g, L, 22, L"Sector Delta");
  // Builds "{a, b, c, d}", each delta signed and red when negative.
  for (int k = 0; k < 4; ++k) {
    Print(g, kCyan, k == 0 ? L"{" : L", ");
    PrintSignedTime(g, r.SectorDeltaMs[k]);
  }
  Print(g, kCyan, L"}");
  SignedTime(g, L, 23, L"Delta Personnal Best", r.DeltaPersonalBestMs);
  SignedTime(g, L, 24, L"Delta Ahead", r.DeltaAheadMs);
  SignedTime(g, L, 25, L"Delta Behind", r.DeltaBehindMs);
  Real(g, L, 26, L"Distance Driven Overall", L"%.0f km", r.DistanceOverall);
  Real(g, L, 27, L"Distance Driven CurLap", L"%.0f km", r.DistanceLap);
  Integer(g, L, 28, L"End Of Race", r.EndOfRace);

  Title(g, L, 30, L"TEAM/COMMUNITY PARAMETERS");
  Text(g, L, 31, L"Team Order", r.TeamOrder);
  Text(g, L, 32, L"Team ID", r.TeamId);
  Text(g, L, 33, L"Driver ID", r.DriverId);
  Text(g, L, 34, L"Game ID", r.GameId);
  Text(g, L, 35, L"Car Brand ID", r.CarBrandId);

  Title(g, R, 7, L"OTHERS PARAMETERS");
  Integer(g, R, 8, L"Yellow Flag", r.YellowFlag);
  Integer(g, R, 9, L"Red Flag", r.RedFlag);
  Integer(g, R, 10, L"Blue Flag", r.BlueFlag);
  Integer(g, R, 11, L"Pit Status", r.PitStatus);
  PrintAt(g, R, 28, kOrange, L"(PRESS LEFT KEY FOR PREVIOUS PARAMETERS PAGE) ...");
  PrintAt(g, 98, 37, kWhite, L"[2/2]");
}

void DrawFooter(TestApp& app) {
  CharGrid& g = app.Grid;
  const bool restricted = app.Restricted;
  // In restricted mode the force-feedback switch and its key are both dark grey and the state
  // shows n/a.
  const uint32_t grey = restricted ? kDarkGrey : kGrey, key = restricted ? kDarkGrey : kLightGrey;
  PrintAt(g, 3, 37, grey, L"[ForceFeedback ");
  Print(g, key, L"F");
  Print(g, grey, L":");
  if (restricted) {
    Print(g, kDarkGrey, L"n/a");
  } else if (app.ForceOff) {
    Print(g, kLightBlue, L"Off");
  } else {
    Print(g, kRed, L"ON ");
  }
  Print(g, grey, L"]");

  PrintAt(g, 3, 38, kGrey, L"[5 Seconds ");
  Print(g, kRed, L"BreakPoint ");
  Print(g, kGrey, L"Test: ");
  Print(g, kLightGrey, L"P");
  Print(g, kGrey, L"]");

  PrintAt(g, 26, 37, kGrey, L"[Hold update ");
  Print(g, kLightGrey, L"H");
  Print(g, kGrey, L":");
  // Hold is ON when simulation is off, which freezes the telemetry values.
  if (app.Simulating) {
    Print(g, kLightBlue, L"Off");
  } else {
    Print(g, kRed, L"ON ");
  }
  Print(g, kGrey, L"]");

  PrintAt(g, 50, 37, kGrey, L"[SpecialFeatures: ");
  // The yellow letter marks the current lock state: U for 0, L for 1.
  Print(g, app.Display.LockState == 0 ? kYellow : kLightGrey, L"U");
  Print(g, kGrey, L":unlock, ");
  Print(g, app.Display.LockState == 1 ? kYellow : kLightGrey, L"L");
  Print(g, kGrey, L":lock, ");
  Print(g, kLightGrey, L"1");
  Print(g, kGrey, L":Show]");
}

}  // namespace

void ResetDisplayState(TestApp& app) {
  // Aggregate initialization replaces every display field in the struct's declaration order, which
  // also drops any pending request.
  app.Display = DisplayState{0, -1, -1, false, false, false};
}

// Effects are set up first, then one timestamp drives both the simulation and the LED light.
// Requests and telemetry are sent before drawing, so the LED bar and the lock letters show this
// tick's results.
void RunDisplayPage(TestApp& app) {
  ConfigureForceEffects(app);
  const uint32_t t = NowMs(app);
  // With Simulating off, the last record is sent and drawn unchanged.
  if (app.Simulating) SimulateTelemetry(app.Telemetry, t);
  SendDisplayRequests(app);
  SendTelemetry(app, t);
  if (app.TelemetrySubPage == 0) {
    DrawFirstSubPage(app);
  } else {
    DrawSecondSubPage(app);
  }
  DrawFooter(app);
}

void PressDisplayKey(TestApp& app, uint32_t key) {
  switch (key) {
    // 1, L and U only queue a request; the next SendDisplayRequests sends it and clears the flag.
    case '1': app.Display.ShowPending = true; break;
    case 'L': app.Display.LockPending = true; break;
    case 'U': app.Display.UnlockPending = true; break;
    case 'F': app.ForceOff = !app.ForceOff; break;
    case 'H': app.Simulating = !app.Simulating; break;
    // Blocks for kBreakpointMs while the other threads are suspended.
    case 'P': app.Platform->SuspendOtherThreads(app.Platform->Context, kBreakpointMs); break;
    default: break;
  }
}

}  // namespace kxapp
