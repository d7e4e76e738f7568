// Start-up and the tick: update the SDK, list the devices, keep one open,
// then draw the header, the page and the status box.
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>

#include "app/app_pages.h"
#include "app/sdk_text.h"
#include "app/test_app.h"

namespace kxapp {
namespace {

constexpr wchar_t kBaseTitle[] = L"KX SDK: API-LIB Test App. (64-bit) - Ver.: 1.22 - 05/06/2021";
constexpr wchar_t kRestrictedSuffix[] = L" [ONLY_KORVEX_SPECIFIC_FEATURES]";

// Formats into a 256-unit buffer and hands the line to the platform's debug output.
void DebugLine(TestApp& app, const wchar_t* format, ...) {
  wchar_t line[256];
  line[0] = 0;
  va_list arguments;
  va_start(arguments, format);
  std::vswprintf(line, 256, format, arguments);
  va_end(arguments);
  app.Platform->DebugOutput(app.Platform->Context, line);
}

void TerminateTexts(kx_api_device_info& info) {
  TerminateText(info.name);
  TerminateText(info.description);
  TerminateText(info.serial);
}

// Steps 1 and 2: the update, and what it says about arrivals and departures.
void UpdateSdk(TestApp& app) {
  uint32_t changes = 0;
  // Pause selects the SDK's pause update instead of a normal one.
  app.UpdateResult = app.Sdk->Update(app.Pause ? KX_API_UPDATE_PAUSE : 0, &changes);
  // The library is not connected: its handles mean nothing now.
  if (app.UpdateResult == KX_API_WAITING_SDK_CONNECTION) app.Handle = 0;
  // When both bits are set, one combined message is logged. On a departure alone, a still-open
  // handle is queried and any non-zero status is logged.
  const uint32_t both = KX_API_CHANGE_DEVICE_ARRIVED | KX_API_CHANGE_DEVICE_LEFT;
  if ((changes & both) == both) {
    DebugLine(app, L"Device Change (Arrival & Departured).\n");
  } else if (changes & KX_API_CHANGE_DEVICE_ARRIVED) {
    DebugLine(app, L"Device Arrival.\n");
  } else if (changes & KX_API_CHANGE_DEVICE_LEFT) {
    DebugLine(app, L"Device Departed.\n");
    if (app.Handle != 0) {
      const int32_t status = app.Sdk->GetDeviceStatus(app.Handle);
      if (status != 0) DebugLine(app, L"After departed... kx_api_get_device_status() return %d.\n", status);
    }
  }
}

// Step 3 and the device list, rebuilt before a device is chosen from it.
void ListDevices(TestApp& app) {
  int32_t count = 0;
  app.Sdk->GetDeviceCount(&count);
  // A count below 0 or above kMaxListedDevices, or a failed allocation, leaves an empty list.
  if (count < 0 || count > kMaxListedDevices) count = 0;
  try {
    app.Devices.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    app.Devices.clear();
    count = 0;
  }
  app.DeviceCount = count;
  for (int32_t i = 0; i < count; ++i) {
    kx_api_device_info& info = app.Devices[static_cast<size_t>(i)];
    // Each record is zeroed and given its size before the SDK fills it. Its texts are then cut at
    // the buffer end.
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    app.Sdk->GetDeviceInfo(i, &info);
    TerminateTexts(info);
  }
  // On an empty list this sets Selected to -1, which KeepDeviceOpen treats as "no device".
  if (app.Selected >= count) app.Selected = count - 1;
}

// Step 4: the open device by its name, else the selected one, else the first.
int ChooseDevice(const TestApp& app) {
  // With nothing open or remembered, the selection wins. Otherwise the device whose name matches
  // OpenName, ignoring case, is chosen, so an open device keeps its row when the list reorders.
  // The fallback is index 0, or -1 for an empty list.
  if (app.Handle == 0 && app.OpenName[0] == 0) {
    if (app.Selected >= 0) return app.Selected;
  } else {
    for (int i = 0; i < app.DeviceCount; ++i) {
      if (SameTextIgnoringCase(app.Devices[static_cast<size_t>(i)].name, app.OpenName, KX_API_TEXT_UNITS)) return i;
    }
  }
  return app.DeviceCount > 0 ? 0 : -1;
}

// Index -1 yields a static empty name, so callers need no separate check.
const kx_api_wchar* NameOf(const TestApp& app, int index) {
  static constexpr kx_api_wchar kNone[1] = {0};
  return index >= 0 ? app.Devices[static_cast<size_t>(index)].name : kNone;
}

void ForgetOpenDevice(TestApp& app) {
  app.Handle = 0;
  std::memset(app.OpenName, 0, sizeof app.OpenName);
}

// Steps 5 to 8.
void KeepDeviceOpen(TestApp& app, int chosen) {
  // If the chosen device is not the one held open, it is closed and forgotten, and the view
  // returns to the Devices page.
  if (app.Handle != 0 && !SameTextIgnoringCase(NameOf(app, chosen), app.OpenName, KX_API_TEXT_UNITS)) {
    app.Sdk->CloseDevice(app.Handle);
    ForgetOpenDevice(app);
    app.Page = kPageDevices;
    app.InputView = 0;
  }
  // No device left: the view returns to Devices, the pause is lifted and all force slots stop.
  if (app.Selected < 0) {
    app.Page = kPageDevices;
    app.Pause = false;
    StopAllForceSlots(app);
  }
  if (app.Handle == 0 && chosen >= 0) {
    uint32_t handle = 0;
    // If opening fails, Handle stays 0 and the next tick tries again. On success the name is
    // remembered for ChooseDevice.
    if (app.Sdk->OpenDevice(chosen, &handle) == KX_API_OK) {
      app.Handle = handle;
      std::memcpy(app.OpenName, NameOf(app, chosen), sizeof app.OpenName);
    }
  }
  app.Selected = chosen;
}

// Step 9: the open device's own record.
void ReadOpenDevice(TestApp& app, int chosen) {
  // OpenInfo is cleared first, so without a handle the pages see an empty record. The list entry
  // is then used, and it is replaced by the device's own record when GetDeviceInfo accepts the
  // handle as its index.
  std::memset(&app.OpenInfo, 0, sizeof app.OpenInfo);
  if (app.Handle == 0) return;
  const int32_t status = app.Sdk->GetDeviceStatus(app.Handle);
  if (status != 0) DebugLine(app, L"kx_api_get_device_status() return 0x%.8X\n", static_cast<uint32_t>(status));
  if (chosen >= 0) app.OpenInfo = app.Devices[static_cast<size_t>(chosen)];
  kx_api_device_info own;
  std::memset(&own, 0, sizeof own);
  own.size = sizeof own;
  if (app.Sdk->GetDeviceInfo(static_cast<int32_t>(app.Handle), &own) == KX_API_OK) app.OpenInfo = own;
  TerminateTexts(app.OpenInfo);
}

// The first device shown follows the selection so that it is among the four.
void KeepSelectionVisible(TestApp& app) {
  // For example, with 10 devices, FirstVisible 0 and Selected 6: first is 0, raised to 3, and
  // min(3, 6) keeps 3, so rows 3 to 6 show the selection.
  int first = std::max(0, std::min(app.FirstVisible, app.Selected));
  if (first < app.Selected - 3) first = app.Selected - 3;
  app.FirstVisible = std::min(first, std::max(0, app.DeviceCount - 4));
}

bool HasProperties(TestApp& app) {
  kx_api_property_value count;
  std::memset(&count, 0, sizeof count);
  count.size = sizeof count;
  // The Properties page needs a successful count query reporting at least one property.
  return app.Sdk->GetProperties(app.Handle, KX_API_PROPERTY_COUNT, &count) == KX_API_OK && count.i32 >= 1;
}

// Step 11.
void UpdateAvailablePages(TestApp& app) {
  const kx_api_device_info& info = app.OpenInfo;
  // Devices is always available. Inputs and Properties need a handle. Forces and Display are read
  // from OpenInfo, which ReadOpenDevice has already cleared when nothing is open. Display sets its
  // own bit and the next one.
  uint32_t pages = 1u << kPageDevices;
  if (app.Handle != 0) {
    if (info.axes != 0 || info.buttons != 0 || info.analog_buttons != 0 || info.povs != 0 || info.encoders != 0 ||
        info.Vect4D != 0) {
      pages |= 1u << kPageInputs;
    }
    if (HasProperties(app)) pages |= 1u << kPageProperties;
  }
  if (info.KXFlags & KX_API_KXFLAG_FORCE_FEEDBACK) pages |= 1u << kPageForces;
  if (info.screens >= 1) pages |= 1u << kPageDisplay | 1u << (kPageDisplay + 1);
  app.AvailablePages = pages;
}

void DrawPage(TestApp& app) {
  switch (app.Page) {
    case kPageDevices: DrawDevicesPage(app); break;
    case kPageInputs: DrawInputsPage(app); break;
    case kPageProperties: DrawPropertiesPage(app); break;
    case kPageForces:
      // The force configurations are refreshed on every tick before the page draws.
      ConfigureForceEffects(app);
      DrawForcesPage(app);
      break;
    case kPageDisplay: RunDisplayPage(app); break;
    default: break;
  }
}

}  // namespace

// Sdk and Platform are stored first, because later steps call through them. The title copies are
// limited to their buffers, and a null access code becomes an empty string.
void StartTestApp(TestApp& app, const SdkTable& sdk, const AppPlatform& platform, bool restricted,
                  const char* accessCode) {
  app.Sdk = &sdk;
  app.Platform = &platform;
  InitForceEffects(app.Forces);
  app.Restricted = restricted;
  std::swprintf(app.BaseTitle, sizeof app.BaseTitle / sizeof app.BaseTitle[0], L"%ls", kBaseTitle);
  std::swprintf(app.Title, sizeof app.Title / sizeof app.Title[0], L"%ls%ls", kBaseTitle,
                restricted ? kRestrictedSuffix : L"");
  std::snprintf(app.AccessCode, sizeof app.AccessCode, "%s", accessCode != nullptr ? accessCode : "");
  sdk.Init(restricted ? kRestrictedInitFlags : 0, nullptr);  // a failure shows in the status line

  std::memset(&app.Telemetry, 0, sizeof app.Telemetry);
  ResetDisplayState(app);
  app.Pause = false;
  app.ForceOff = false;
  app.Simulating = false;
  app.Page = app.PreviousPage = kPageDevices;
  app.InputView = app.PreviousInputView = 0;
  app.UpdateResult = 0;
  app.DeviceCount = 0;
  app.Devices.clear();
  ForgetOpenDevice(app);
  std::memset(&app.OpenInfo, 0, sizeof app.OpenInfo);
  app.Selected = 0;
  app.FirstVisible = 0;
  app.AvailablePages = 1u << kPageDevices;
  app.TelemetrySubPage = 0;
  app.RowIndex = 0;
  std::memset(&app.Editor, 0, sizeof app.Editor);
  // Cursor -1 means the editor is inactive; the arrow keys move rows only in that state.
  app.Editor.Cursor = -1;
  // History holds kHistoryCapacity input states of KX_API_INPUT_STATE_SIZE bytes each, all zero.
  app.History.assign(static_cast<size_t>(kHistoryCapacity) * KX_API_INPUT_STATE_SIZE, 0);
  ClearCharts(app.Charts);
}

// The order matters: update, list, choose and open come before the record is read, and
// availability is computed from that fresh record before drawing.
void RunTick(TestApp& app) {
  UpdateSdk(app);
  ListDevices(app);
  const int chosen = ChooseDevice(app);
  KeepDeviceOpen(app, chosen);
  ReadOpenDevice(app, chosen);
  KeepSelectionVisible(app);
  // The charts restart whenever the page or input view differs from the previous tick.
  if (app.Page != app.PreviousPage || app.InputView != app.PreviousInputView) ClearCharts(app.Charts);
  app.PreviousPage = app.Page;
  app.PreviousInputView = app.InputView;
  UpdateAvailablePages(app);

  // The charts take the grid's cell size, so their pixels line up with the text cells.
  app.Charts.CellWidth = app.Grid.CellWidth;
  app.Charts.CellHeight = app.Grid.CellHeight;
  SetChartViewport(app.Charts, 0, 0, -1, -1);
  ClearGrid(app.Grid);
  DrawHeader(app);
  DrawPage(app);
  // The status lines are drawn last, inside the box the header drew.
  if (ShowsStatusBox(app)) DrawStatusLines(app);
}

}  // namespace kxapp
