// The simulated racing telemetry of the Display page: one record of a car's
// and session's values, recomputed from the tick count while the simulation
// runs.
#pragma once

#include <cstdint>

namespace kxapp {

inline constexpr int kMaxSectors = 32;

struct TelemetryRecord {
  int32_t Gear;  // a character code: 'N', 'R', '1'...
  int32_t EngineRpm;
  double EngineRpmPercent;
  double Speed;
  int32_t PersonalBestLapMs;
  int32_t CurrentLapMs;
  char EngineMode[33];
  int32_t EngineStatus;
  double EngineState;
  double EngineTemperature;
  double EngineTemperatureState;
  // ICE, gearbox, turbo charger, kinetic and heat motor-generators, control
  // electronics, energy storage.
  double PowerUnitStates[7];
  double BatteryPercent;
  double HarvestingPercent;
  double DeploymentPercent;
  int32_t DeploymentMode;
  double ThrottleWill;
  int32_t ProposedGear;
  int32_t BrakeAssistance;
  double BrakeBalance;
  double BrakeWill;
  double BrakeStates[4];
  double BrakeTemperatures[4];
  double BrakeTemperatureStates[4];
  int32_t TractionAssistance;
  double TractionBalance;
  char TyreCompound[33];
  double TyreStates[4];
  double TyreWear[4];
  double TyreInnerTemperatures[4];
  double TyreOuterTemperatures[4];
  double TyreInnerTemperatureStates[4];
  double TyreOuterTemperatureStates[4];
  double FuelPercent;
  double FuelCapacity;
  double FuelRemainingLaps;
  double FuelDelta;
  double FrontLeftWingState;
  double FrontRightWingState;
  double RearWingState;
  int32_t Drs;
  int32_t Ers;
  double LateralG;
  double LongitudinalG;
  double MaximumSpeed;
  int32_t Position;
  int32_t TotalDrivers;
  int32_t CurrentLap;
  int32_t LapsCount;
  int32_t SessionType;
  int32_t LastLapMs;
  int32_t SessionBestLapMs;
  int32_t SectorCount;  // at most kMaxSectors
  int32_t SectorStatus[kMaxSectors];
  int32_t SectorDeltaMs[kMaxSectors];
  int32_t DeltaPersonalBestMs;
  int32_t DeltaAheadMs;
  int32_t DeltaBehindMs;
  double DistanceOverall;
  double DistanceLap;
  int32_t EndOfRace;
  char TeamOrder[65];
  char TeamId[65];
  char DriverId[65];
  char GameId[65];
  char CarBrandId[65];
  int32_t BlueFlag;
  int32_t YellowFlag;
  int32_t RedFlag;
  int32_t PitStatus;
};

// Every value as the simulation has it at tick count `t` (milliseconds).
void SimulateTelemetry(TelemetryRecord& record, uint32_t t);

}  // namespace kxapp
