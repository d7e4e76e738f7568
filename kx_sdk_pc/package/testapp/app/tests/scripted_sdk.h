// A scripted SDK for the test application's core: devices described by the
// test, records written byte by byte at the offsets of the client interface
// (never through the program's own record types), and a log of every call
// with the bytes the application passed. A scripted platform beside it: a
// clock the test moves, a fixed local time, and recorders.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/app_platform.h"
#include "app/sdk_table.h"

namespace kxapptest {

struct ScriptedProperty {
  uint32_t Id;
  std::string Name;
  uint32_t Access;  // bit 0 read, bit 1 write
  uint32_t Kind;    // value kind bits
  int32_t I32;
  uint32_t U32;
  double F64;
  bool RangePresent;
  int32_t Minimum, Maximum;
  double RealMinimum, RealMaximum;
  bool DefaultPresent;
  int32_t DefaultI32;
  double DefaultF64;
  int32_t SetResult;  // what a write returns
};

struct ScriptedDevice {
  std::u16string Name, Description, Serial;
  uint16_t Vid = 0x37A5, Pid = 0;
  uint32_t DiDevType = 0, DiFlags = 0, KxFlags = 0, AxisMask = 0;
  uint16_t Axes = 0, Buttons = 0, AnalogButtons = 0, Povs = 0, Encoders = 0, Vectors = 0, Motors = 0, FSlots = 0,
           Audio = 0, Leds = 0, Screens = 0;
  std::vector<ScriptedProperty> Properties;
  int32_t LedCount = 0;        // property 0x2002000
  bool LedReadFails = false;
  std::map<uint32_t, std::vector<uint8_t>> State;                 // current state by format size
  std::map<uint32_t, std::vector<std::vector<uint8_t>>> History;  // states the next read returns, by format size
};

struct Call {
  std::string Function;
  uint32_t Handle = 0;
  uint32_t Argument = 0;  // index, property id, slot, flags
  std::vector<uint8_t> Record;  // the bytes the application passed (sized by their size field)
  std::vector<uint8_t> Buffer;  // a value record's string or bit buffer, as far as it was used
};

struct ScriptedSdk {
  std::vector<ScriptedDevice> Devices;
  int32_t InitResult = 0;
  int32_t UpdateResult = 0;
  uint32_t Changes = 0;           // given by the next update only
  int32_t ReportedCount = -1000;  // -1000: the number of devices
  int32_t DeviceStatus = 0;       // of an open handle
  int32_t InfoByHandleResult = -11;
  std::map<uint32_t, int32_t> DisplayResults;  // result of a display write, by parameter (default 0)
  bool OpenFails = false;
  uint32_t NextHandle = 0x101;
  std::map<uint32_t, size_t> Open;  // handle -> device index
  std::vector<Call> Calls;

  std::vector<Call> CallsOf(const std::string& function) const;
  // The writes of property 0x2001000 (display parameters), in order.
  std::vector<Call> DisplayWrites() const;
  void ClearCalls() { Calls.clear(); }
};

// The table over `sdk` (one scripted SDK at a time).
kxapp::SdkTable UseScriptedSdk(ScriptedSdk& sdk);

struct ScriptedPlatform {
  uint32_t NowMs = 1000000;
  kxapp::LocalTime Time{2021, 6, 5, 14, 7, 9, 600};
  std::vector<std::wstring> DebugLines;
  std::vector<std::wstring> Messages;  // "title|text"
  std::vector<uint32_t> Suspensions;
  kxapp::AppPlatform Table();
};

// Little-endian field access by offset.
inline void PutU16(uint8_t* p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v);
  p[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutF32(uint8_t* p, size_t at, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  PutU32(p, at, bits);
}
inline void PutF64(uint8_t* p, size_t at, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  PutU32(p, at, static_cast<uint32_t>(bits));
  PutU32(p, at + 4, static_cast<uint32_t>(bits >> 32));
}
inline uint32_t GetU32(const uint8_t* p, size_t at) {
  return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
}
inline int32_t GetI32(const uint8_t* p, size_t at) { return static_cast<int32_t>(GetU32(p, at)); }
inline uint64_t GetU64(const uint8_t* p, size_t at) { return GetU32(p, at) | uint64_t{GetU32(p, at + 4)} << 32; }
inline float GetF32(const uint8_t* p, size_t at) {
  const uint32_t bits = GetU32(p, at);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}
inline double GetF64(const uint8_t* p, size_t at) {
  const uint64_t bits = GetU64(p, at);
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

}  // namespace kxapptest
