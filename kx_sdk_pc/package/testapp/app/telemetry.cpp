/*
 * Fills a TelemetryRecord from nothing but the tick count, so the same tick always gives the same
 * record and no state is kept between calls. Smooth values come from sines and cosines whose
 * periods are given in milliseconds. On/off values and texts come from the remainder of the
 * milliseconds over a period. SimulateTelemetry hands the record to three helpers that write
 * separate fields, so one call sets the whole record.
 */
#include "app/telemetry.h"

#include <cmath>
#include <cstring>

namespace kxapp {
namespace {

// A full turn, so the phase grows by one turn per period.
constexpr double kTwoPi = 6.283185307179586;

// P(n): the phase of a period of n milliseconds at tick count t.
double Phase(double t, double n) { return kTwoPi * t / n; }

// Truncation goes toward zero, so 2.9 gives 2 and -0.7 gives 0 rather than -1.
int32_t Truncate(double v) { return static_cast<int32_t>(std::trunc(v)); }

template <size_t N>
void SetText(char (&field)[N], const char* text) {
  // strncpy pads a shorter text with zeros, but it leaves no terminator when the text fills N - 1
  // units; the next line supplies one.
  std::strncpy(field, text, N - 1);
  field[N - 1] = 0;
}

void SimulateCar(TelemetryRecord& r, double t) {
  // 3 sin + 50.3 lies in [47.3, 53.3], which truncates to the codes '/'..'5'. Example at t =
  // 1234567: 2567 ms into the period, sin ≈ -0.78, which gives 47.96, truncated to 47 = '/'; the
  // next line maps it to 'R'.
  const int32_t gear = Truncate(3 * std::sin(Phase(t, 4000)) + 0.3 + 50);
  r.Gear = gear == '0' ? 'N' : gear == '/' ? 'R' : gear;
  r.EngineRpm = Truncate(3000 * std::cos(Phase(t, 7500)) + 8000);
  r.EngineRpmPercent = 50 * std::sin(Phase(t, 5000)) + 50;
  r.Speed = 65 * std::cos(Phase(t, 13500)) + 70;
  r.EngineStatus = 2;
  SetText(r.EngineMode, "Party");
  r.EngineState = 20 * std::cos(Phase(t, 8500)) + 75;
  r.EngineTemperature = 1100 * std::sin(Phase(t, 12000)) + 1500;
  r.EngineTemperatureState = 50 * std::cos(Phase(t, 7500)) + 50;
  // All seven states follow one wave, lowered by the index, so they always descend by 1 from entry
  // to entry.
  for (int i = 0; i < 7; ++i) r.PowerUnitStates[i] = 40 * std::cos(Phase(t, 8500)) + 60 - i;
  r.BatteryPercent = 50 * std::cos(Phase(t, 4000)) + 50;
  // Shifting the time by 1000 and 2000 ms puts harvesting and deployment out of phase on the same
  // 12 s period.
  r.HarvestingPercent = 50 * std::cos(Phase(t + 1000, 12000)) + 50;
  r.DeploymentPercent = 50 * std::cos(Phase(t + 2000, 12000)) + 50;
  r.ThrottleWill = 30 * std::cos(Phase(t, 12000)) + 40;
  r.ProposedGear = -1;
  r.FuelPercent = 45 * std::cos(Phase(t, 14500)) + 45.5;
  r.FuelCapacity = 62.2;
  r.FuelRemainingLaps = 3 * std::cos(Phase(t, 8000)) + 6;
  r.FuelDelta = 4 * std::cos(Phase(t, 6800));
  r.FrontLeftWingState = 12.1;
  r.FrontRightWingState = 16.2;
  r.RearWingState = 17.4;
  r.LateralG = 0.12;
  r.LongitudinalG = 0.23;
  r.MaximumSpeed = 303.1;
}

void SimulateBrakesAndTyres(TelemetryRecord& r, double t) {
  r.BrakeBalance = 52.0;
  r.BrakeWill = 50.0;
  r.TractionBalance = 44.0;
  SetText(r.TyreCompound, "C2");
  for (int i = 0; i < 4; ++i) {
    // Per wheel, the time offset grows with the index, so the four corners show related but
    // distinct values.
    r.BrakeStates[i] = 50 * std::cos(Phase(t + 150 * i, 8500)) + 50;
    r.BrakeTemperatures[i] = 500 * std::cos(Phase(t + 100 * i, 16000)) + 500;
    r.BrakeTemperatureStates[i] = 50 * std::sin(Phase(t + 150 * i, 7800)) + 50;
    r.TyreStates[i] = 50 * std::cos(Phase(t + 150 * i, 7500)) + 50;
    r.TyreWear[i] = 50 * std::sin(Phase(t + 150 * i, 7500)) + 50;
    r.TyreInnerTemperatures[i] = 50 * std::cos(Phase(t + 200 * i, 16000)) + 50;
    r.TyreOuterTemperatures[i] = 50 * std::cos(Phase(t + 300 * i, 16000)) + 50;
    r.TyreInnerTemperatureStates[i] = 50 * std::sin(Phase(t + 250 * i, 8300)) + 50;
    r.TyreOuterTemperatureStates[i] = 50 * std::sin(Phase(t + 350 * i, 8300)) + 50;
  }
}

void SimulateSession(TelemetryRecord& r, uint32_t ms, double t) {
  r.PersonalBestLapMs = 69700;
  // Example: ms = 1234567 is below 732121 × 2, so the lap time is 502446, shown as 0:08:22:446.
  r.CurrentLapMs = static_cast<int32_t>(ms % 732121);
  r.DeploymentMode = ms % 1000 < 500 ? 1 : 0;
  // Integer division and then % 2 toggle the value every 2500 ms: ms = 2500 gives 1, and ms = 5000
  // gives 0.
  r.BrakeAssistance = static_cast<int32_t>(ms / 2500 % 2);
  r.TractionAssistance = static_cast<int32_t>(ms / 1900 % 2);
  r.Drs = static_cast<int32_t>(ms / 1500 % 2);
  r.Ers = static_cast<int32_t>(ms / 2000 % 2);
  // 5 cos + 14.1 lies in [9.1, 19.1], so positions run from 9 to 19.
  r.Position = Truncate(5 * std::cos(Phase(t, 6100)) + 14.1);
  r.TotalDrivers = 20;
  // Steps once per second through 1..10. LapsCount stays fixed at 3.
  r.CurrentLap = static_cast<int32_t>(ms / 1000 % 10 + 1);
  r.LapsCount = 3;
  r.SessionType = 4;
  r.LastLapMs = 132518;
  r.SessionBestLapMs = 111102;
  r.SectorCount = 4;
  // All kMaxSectors entries are filled, even though SectorCount says 4. Example: k = 1 gives
  // 121635 ms.
  for (int k = 0; k < kMaxSectors; ++k) {
    r.SectorStatus[k] = k;
    r.SectorDeltaMs[k] = 61635 + 60000 * k;
  }
  r.DeltaPersonalBestMs = static_cast<int32_t>(ms / 100 % 100);
  r.DeltaAheadMs = Truncate(500 * std::cos(Phase(t, 4000)) + 1000);
  r.DeltaBehindMs = Truncate(500 * std::cos(Phase(t, 4000)) + 2000);
  // This value repeats every 10 s and runs from 213 to about 1713.
  r.DistanceOverall = 0.15 * (ms % 10000) + 213;
  r.DistanceLap = 8.6 * (ms % 10000) / 10000;
  r.EndOfRace = 0;
  // Each text shows its first form for the part of the period at or above 1000 ms. For TeamOrder
  // that is two seconds of every three.
  SetText(r.TeamOrder, ms % 3000 >= 1000 ? "Orders" : "Go Go Go!!!");
  SetText(r.TeamId, ms % 2800 >= 1000 ? "Team" : "TeamId");
  SetText(r.DriverId, ms % 2500 >= 1000 ? "Driver" : "DriverId");
  SetText(r.GameId, ms % 2300 >= 1000 ? "Title" : "GameId");
  SetText(r.CarBrandId, ms % 2200 >= 1000 ? "Car" : "CarBrandId");
  // At exactly ms % 200 == 100, neither the blue flag nor the red flag is set.
  r.BlueFlag = ms % 200 < 100 ? 1 : 0;
  r.YellowFlag = ms % 800 > 400 ? 1 : 0;
  r.RedFlag = ms % 200 > 100 ? 1 : 0;
  // 1.2 cos + 1.2 lies in [0, 2.4], so the status is 0, 1 or 2. At t = 1236000 the cosine is 1,
  // which gives 2.
  r.PitStatus = Truncate(1.2 * std::cos(Phase(t, 4000)) + 1.2);
}

}  // namespace

// The double feeds the phases. The session helper also gets the integer, for its divisions and
// remainders.
void SimulateTelemetry(TelemetryRecord& record, uint32_t t) {
  const double at = static_cast<double>(t);
  SimulateCar(record, at);
  SimulateBrakesAndTyres(record, at);
  SimulateSession(record, t, at);
}

}  // namespace kxapp
