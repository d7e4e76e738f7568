// What the Display page sends to the device's display every tick: the
// pending lock, unlock and show requests, and the telemetry, one parameter
// per write of property 0x2001000, with the LED running light.
#include <cstring>

#include "app/app_pages.h"
#include "app/display_sender.h"

namespace kxapp {
namespace {

// The indexed kinds combine two flags: u32 carries the index and i32 or f64 carries the value.
constexpr uint32_t kKindI32 = KX_API_VALUE_I32, kKindU32 = KX_API_VALUE_U32, kKindF64 = KX_API_VALUE_F64,
                   kKindIndexedI32 = KX_API_VALUE_I32 | KX_API_VALUE_U32,
                   kKindIndexedF64 = KX_API_VALUE_U32 | KX_API_VALUE_F64, kKindText = KX_API_VALUE_STRING,
                   kKindBits = KX_API_VALUE_BITS;
// Written as parameter 3 when a show request is pending.
constexpr uint32_t kShowValue = 0x01000102;
// Caps the LED count, so the bit array takes at most 32 bytes.
constexpr int kMaxLeds = 256;
// Shared by text and bit writes; the record points into it only for the call that filled it.
constexpr uint32_t kBufferBytes = 256;

// One value record and its client buffer, reused for every write.
struct Writer {
  // Each Writer lives for a single call of SendDisplayRequests or SendTelemetry.
  TestApp& App;
  kx_api_property_value Record;
  uint8_t Buffer[kBufferBytes];
};

kx_api_property_value& Begin(Writer& w, uint32_t parameter, uint32_t kind) {
  // Zeroing the whole record stops a buffer pointer or index from the previous write from carrying
  // into this one.
  std::memset(&w.Record, 0, sizeof w.Record);
  w.Record.size = sizeof w.Record;
  w.Record.kind = kind;
  w.Record.parameter = parameter;
  return w.Record;
}

// Each call writes one record to the display property; only the lock and unlock requests look at
// the result.
int32_t Send(Writer& w) { return w.App.Sdk->SetProperties(w.App.Handle, KX_API_PROPERTY_DISPLAY, &w.Record); }

// Signed fields are cut to 32 bits, so a delta of -1 ms is sent as 0xFFFFFFFF.
void SendU32(Writer& w, uint32_t parameter, int64_t value) {
  Begin(w, parameter, kKindU32).u32 = static_cast<uint32_t>(value);
  Send(w);
}
void SendI32(Writer& w, uint32_t parameter, int32_t value) {
  Begin(w, parameter, kKindI32).i32 = value;
  Send(w);
}
void SendF64(Writer& w, uint32_t parameter, double value) {
  Begin(w, parameter, kKindF64).f64 = value;
  Send(w);
}
void SendIndexedF64(Writer& w, uint32_t parameter, uint32_t index, double value) {
  kx_api_property_value& r = Begin(w, parameter, kKindIndexedF64);
  r.u32 = index;
  r.f64 = value;
  Send(w);
}
void SendIndexedI32(Writer& w, uint32_t parameter, uint32_t index, int32_t value) {
  kx_api_property_value& r = Begin(w, parameter, kKindIndexedI32);
  r.i32 = value;
  r.u32 = index;
  Send(w);
}

// A string that does not fit the buffer is sent empty.
int32_t SendText(Writer& w, uint32_t parameter, const char* text) {
  kx_api_property_value& r = Begin(w, parameter, kKindText);
  const size_t length = std::strlen(text);
  std::memset(w.Buffer, 0, sizeof w.Buffer);
  // The buffer is zeroed first, so a copied text of at most 255 bytes is always followed by a zero
  // byte.
  if (length < sizeof w.Buffer) std::memcpy(w.Buffer, text, length);
  r.buffer = reinterpret_cast<uintptr_t>(w.Buffer);
  r.buffer_capacity = sizeof w.Buffer;
  return Send(w);
}

void SendBits(Writer& w, uint32_t parameter, const uint8_t* bits, uint32_t count) {
  kx_api_property_value& r = Begin(w, parameter, kKindBits);
  std::memset(w.Buffer, 0, sizeof w.Buffer);
  // Copies count rounded up to whole bytes: 10 LEDs copy 2 bytes, and 256 copy the whole 32-byte
  // array.
  std::memcpy(w.Buffer, bits, (count + 7) / 8);
  r.u32 = count;
  r.buffer = reinterpret_cast<uintptr_t>(w.Buffer);
  r.buffer_capacity = sizeof w.Buffer;
  Send(w);
}

// One LED lit, moving every 100 ms, during the last two seconds of every four.
void SendLedLight(Writer& w, uint32_t t) {
  TestApp& app = w.App;
  kx_api_property_value count;
  std::memset(&count, 0, sizeof count);
  count.size = sizeof count;
  // The LED count is read back on every call; a failed read counts as no LEDs.
  const int32_t leds = app.Sdk->GetProperties(app.Handle, KX_API_PROPERTY_LEDS, &count) == KX_API_OK ? count.i32 : 0;
  app.Display.LedCount = leds;
  uint8_t bits[kMaxLeds / 8] = {};
  int n = 0;
  // Only in the second half of each 4000 ms period; otherwise n stays 0 and an empty bit list is
  // sent, which turns the light off.
  if (leds >= 1 && t % 4000 >= 2000) {
    n = leds < kMaxLeds ? leds : kMaxLeds;
    // Example: t 2350 with 10 LEDs gives 23 % 10 = 3, so bits[0] becomes 0x08.
    const int lit = static_cast<int>(t / 100 % static_cast<uint32_t>(n));
    bits[lit / 8] = static_cast<uint8_t>(1u << (lit % 8));
  }
  // Only the first 16 LEDs fit the page's pattern, so a lit LED at 16 or above shows as 0; -1
  // marks no light.
  app.Display.LedPattern = n > 0 ? bits[0] | bits[1] << 8 : -1;
  SendBits(w, 75, bits, static_cast<uint32_t>(n));
}

void SendCar(Writer& w, const TelemetryRecord& r, bool simulating, uint32_t t) {
  // Parameters 4 and 5 are always sent as 0.
  SendU32(w, 4, 0);
  SendU32(w, 5, 0);
  SendU32(w, 6, r.Gear);
  SendU32(w, 7, r.EngineRpm);
  SendF64(w, 8, r.EngineRpmPercent);
  // The running light is sent only while simulating.
  if (simulating) SendLedLight(w, t);
  SendF64(w, 9, r.Speed);
  SendU32(w, 10, r.PersonalBestLapMs);
  SendU32(w, 11, r.CurrentLapMs);
  SendText(w, 12, r.EngineMode);
  SendU32(w, 13, r.EngineStatus);
  SendF64(w, 14, r.EngineState);
  SendF64(w, 15, r.EngineTemperature);
  SendF64(w, 79, r.EngineTemperatureState);
  // The seven power-unit states go out as parameters 16 to 22 in array order.
  for (uint32_t i = 0; i < 7; ++i) SendF64(w, 16 + i, r.PowerUnitStates[i]);
  SendF64(w, 23, r.BatteryPercent);
  SendF64(w, 24, r.HarvestingPercent);
  SendF64(w, 25, r.DeploymentPercent);
  SendU32(w, 26, r.DeploymentMode);
  SendF64(w, 27, r.ThrottleWill);
  SendI32(w, 28, r.ProposedGear);
}

void SendBrakesAndTyres(Writer& w, const TelemetryRecord& r) {
  SendU32(w, 29, r.BrakeAssistance);
  SendF64(w, 30, r.BrakeBalance);
  SendF64(w, 31, r.BrakeWill);
  // Each of the four corners sends state, temperature and temperature state, indexed 0 to 3.
  for (uint32_t i = 0; i < 4; ++i) {
    SendIndexedF64(w, 76, i, r.BrakeStates[i]);
    SendIndexedF64(w, 32, i, r.BrakeTemperatures[i]);
    SendIndexedF64(w, 80, i, r.BrakeTemperatureStates[i]);
  }
  SendU32(w, 33, r.TractionAssistance);
  SendF64(w, 34, r.TractionBalance);
  SendText(w, 35, r.TyreCompound);
  for (uint32_t j = 0; j < 4; ++j) {
    SendIndexedF64(w, 36, j, r.TyreStates[j]);
    SendIndexedF64(w, 77, j, r.TyreWear[j]);
    SendIndexedF64(w, 37, j, r.TyreInnerTemperatures[j]);
    SendIndexedF64(w, 38, j, r.TyreOuterTemperatures[j]);
    SendIndexedF64(w, 81, j, r.TyreInnerTemperatureStates[j]);
    SendIndexedF64(w, 82, j, r.TyreOuterTemperatureStates[j]);
  }
}

void SendSession(Writer& w, const TelemetryRecord& r) {
  SendF64(w, 39, r.FuelPercent);
  SendF64(w, 40, r.FuelCapacity);
  SendF64(w, 74, r.FuelRemainingLaps);
  SendF64(w, 78, r.FuelDelta);
  SendF64(w, 41, r.FrontLeftWingState);
  SendF64(w, 42, r.FrontRightWingState);
  SendF64(w, 43, r.RearWingState);
  SendU32(w, 44, r.Drs);
  SendU32(w, 45, r.Ers);
  SendF64(w, 46, r.LateralG);
  SendF64(w, 47, r.LongitudinalG);
  SendF64(w, 48, r.MaximumSpeed);
  const int32_t session[8] = {r.Position,  r.TotalDrivers, r.CurrentLap,       r.LapsCount,
                              r.SessionType, r.LastLapMs,  r.SessionBestLapMs, r.SectorCount};
  // The eight session values go out as parameters 49 to 56, in this array's order.
  for (uint32_t k = 0; k < 8; ++k) SendU32(w, 49 + k, session[k]);
  // SectorCount is clamped to [0, kMaxSectors] before it is used as a loop bound over the sector
  // arrays.
  const int sectors = r.SectorCount < 0 ? 0 : r.SectorCount > kMaxSectors ? kMaxSectors : r.SectorCount;
  for (int k = 0; k < sectors; ++k) {
    SendIndexedI32(w, 57, static_cast<uint32_t>(k), r.SectorStatus[k]);
    SendIndexedI32(w, 58, static_cast<uint32_t>(k), r.SectorDeltaMs[k]);
  }
  SendI32(w, 59, r.DeltaPersonalBestMs);
  SendU32(w, 60, r.DeltaAheadMs);
  SendU32(w, 61, r.DeltaBehindMs);
  SendF64(w, 62, r.DistanceOverall);
  SendF64(w, 63, r.DistanceLap);
  SendU32(w, 64, r.EndOfRace);
  SendText(w, 65, r.TeamOrder);
  SendText(w, 66, r.TeamId);
  SendText(w, 67, r.DriverId);
  SendText(w, 68, r.GameId);
  SendText(w, 69, r.CarBrandId);
  SendU32(w, 72, r.BlueFlag);
  SendU32(w, 70, r.YellowFlag);
  SendU32(w, 71, r.RedFlag);
  SendU32(w, 73, r.PitStatus);
}

}  // namespace

void SendDisplayRequests(TestApp& app) {
  Writer w{app, {}, {}};
  DisplayState& d = app.Display;
  // Each flag is cleared before the write, so a failed request is not retried; LockState changes
  // only on KX_API_OK.
  if (d.LockPending) {
    d.LockPending = false;
    if (SendText(w, 1, app.AccessCode) == KX_API_OK) d.LockState = 1;
  }
  // When both are pending, lock is sent first and unlock second, so a success for each leaves
  // LockState at 0.
  if (d.UnlockPending) {
    d.UnlockPending = false;
    if (SendText(w, 2, app.AccessCode) == KX_API_OK) d.LockState = 0;
  }
  if (d.ShowPending) {
    d.ShowPending = false;
    SendU32(w, 3, kShowValue);
  }
}

// Every parameter is sent on every tick, not only the ones that changed.
void SendTelemetry(TestApp& app, uint32_t t) {
  Writer w{app, {}, {}};
  SendCar(w, app.Telemetry, app.Simulating, t);
  SendBrakesAndTyres(w, app.Telemetry);
  SendSession(w, app.Telemetry);
}

}  // namespace kxapp
