// The test application's state and its three entry points: start, one tick
// (every 15 ms: update the SDK, keep a device open, draw the page into the
// character grid) and a key. No operating system here: the SDK and the
// platform come as tables, the window and its drawing belong to the shell.
#pragma once

#include <cstdint>
#include <vector>

#include "app/app_platform.h"
#include "app/char_grid.h"
#include "app/sdk_table.h"
#include "app/strip_chart.h"
#include "app/telemetry.h"
#include "bridge/kx_api.h"

namespace kxapp {

enum AppPage : int { kPageDevices, kPageInputs, kPageProperties, kPageForces, kPageDisplay, kPageCount };
inline constexpr int kInputViewCount = 6;
inline constexpr int kForceSlotCount = 5;
inline constexpr int kHistoryCapacity = 256;
// A library that reports more devices than this is not listed.
inline constexpr int kMaxListedDevices = 1024;
inline constexpr uint32_t kRestrictedInitFlags = 0x800;

struct ForceSlot {
  bool On;
  uint32_t StartMs;  // tick count when switched on
};

struct ForceEffects {
  ForceSlot Slots[kForceSlotCount];
  kx_api_effect_constant Constant;    // slot 0
  kx_api_effect_periodic Periodic;    // slot 1
  kx_api_effect_condition Spring;     // slot 2
  kx_api_effect_condition Damper;     // slot 3
  kx_api_effect_periodic Triggered;   // slot 4
  uint32_t Waveform;                  // slot 1's waveform, 0..4
};

struct PropertyEditor {
  uint32_t PropertyId;
  kx_api_property_info Info;  // the selected property, refreshed while not editing
  wchar_t Text[261];
  int Cursor;                 // -1: not editing
  uint32_t KeyTimeMs;         // last key's time plus 200 ms (the cursor shows meanwhile)
  bool MessageShown;          // a message box is open
  int FirstRow;               // first row of the visible window of the table
};

struct DisplayState {
  int32_t LedCount;
  int32_t LedPattern;  // first 16 LED bits sent, -1: none
  int LockState;       // -1 unknown, 0 unlocked, 1 locked
  bool LockPending, UnlockPending, ShowPending;
};

struct TestApp {
  const SdkTable* Sdk;
  const AppPlatform* Platform;
  CharGrid Grid;
  ChartSet Charts;

  wchar_t BaseTitle[128];
  wchar_t Title[192];  // the window's: the base title and, restricted, its suffix
  char AccessCode[128];  // lock / unlock code of the display's special features
  bool Restricted;

  int Page;
  int InputView;
  int PreviousPage, PreviousInputView;  // of the last tick, for the charts
  int32_t UpdateResult;

  int32_t DeviceCount;
  std::vector<kx_api_device_info> Devices;
  int Selected;      // -1: no device
  int FirstVisible;  // first device shown on the Devices page
  uint32_t Handle;   // 0: none open
  kx_api_wchar OpenName[KX_API_TEXT_UNITS];
  kx_api_device_info OpenInfo;  // the open device's record (cleared when none)
  uint32_t AvailablePages;      // bit n: page n may be shown

  bool Pause;
  bool ForceOff;
  bool Simulating;
  int TelemetrySubPage;
  int RowIndex;  // Up / Down: selection or scroll offset, per page
  PropertyEditor Editor;
  ForceEffects Forces;
  TelemetryRecord Telemetry;
  DisplayState Display;
  std::vector<uint8_t> History;  // kHistoryCapacity states of the largest format
};

// Start-up after the question: calls kx_api_init (restricted: flags 0x800)
// and resets the state. The grid is sized by the renderer (InitGrid).
void StartTestApp(TestApp& app, const SdkTable& sdk, const AppPlatform& platform, bool restricted,
                  const char* accessCode);

void RunTick(TestApp& app);

// A key by its virtual-key code (letters in upper case).
void PressKey(TestApp& app, uint32_t key);

// Virtual-key codes of the keyboard map.
enum Key : uint32_t {
  kKeyBackspace = 0x08, kKeyTab = 0x09, kKeyEnter = 0x0D, kKeyEscape = 0x1B, kKeyLeft = 0x25, kKeyUp = 0x26,
  kKeyRight = 0x27, kKeyDown = 0x28, kKeyDelete = 0x2E, kKey0 = 0x30, kKey9 = 0x39, kKeyA = 0x41, kKeyF = 0x46,
  kKeyNumpad0 = 0x60, kKeyNumpad9 = 0x69, kKeyF1 = 0x70, kKeyF2, kKeyF3, kKeyF4, kKeyF5
};

}  // namespace kxapp
