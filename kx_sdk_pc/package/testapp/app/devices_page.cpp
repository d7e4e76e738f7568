// Page 0: the devices the SDK reports, four at a time, with the selection.
#include "app/app_colours.h"
#include "app/app_pages.h"
#include "app/sdk_text.h"

namespace kxapp {
namespace {

// Devices listed per screen; the window starts at FirstVisible.
constexpr int kShownDevices = 4;

void DrawDevice(TestApp& app, int index, int row) {
  CharGrid& grid = app.Grid;
  // Callers keep index below DeviceCount, which must not exceed the size of Devices.
  const kx_api_device_info& d = app.Devices[static_cast<size_t>(index)];
  // The selected device gets arrows and bright green; the others are indented to the same width.
  if (index == app.Selected) {
    PrintAt(grid, 3, row, kBrightGreen, L"-> %d. \"%ls\" <-", index + 1, Wide(d.name).Text);
  } else {
    PrintAt(grid, 3, row, kGreen, L"   %d. \"%ls\"", index + 1, Wide(d.name).Text);
  }
  PrintAt(grid, 3, row + 1, kGrey, L"      VID=0x%.4X, PID=0x%.4X, DIDevType: 0x%.8X, DIFlags: 0x%.8X, KXFlags: 0x%.8X",
          d.VID, d.PID, d.DIDevType, d.DIFlags, d.KXFlags);
  PrintAt(grid, 3, row + 2, kGrey, L"      %ls", Wide(d.description).Text);
  PrintAt(grid, 3, row + 3, kGrey,
          L"      Axes: %d (BM=0x%.8X), Buttons: %d + %d (Analog), POVs: %d, Encoders: %d, 4DVect: %d,", d.axes, d.BM,
          d.buttons, d.analog_buttons, d.povs, d.encoders, d.Vect4D);
  PrintAt(grid, 3, row + 4, kGrey, L"      Motors: %d, FSlots: %d, LEDs:%d, Screens:%d, Audio:%d.  SerialNumber: ",
          d.motors, d.FSlots, d.leds, d.screens, d.audio_outputs);
  // An empty serial string prints n/a, continuing on the same line after the "SerialNumber: "
  // label.
  if (d.serial[0] != 0) {
    Print(grid, kGrey, L"\"%ls\"", Wide(d.serial).Text);
  } else {
    Print(grid, kGrey, L"n/a");
  }
}

}  // namespace

void DrawDevicesPage(TestApp& app) {
  const int first = app.FirstVisible;
  // Each device uses five rows and starts six rows after the previous one, so the four slots start
  // at rows 9, 15, 21 and 27.
  for (int k = 0; k < kShownDevices && first + k < app.DeviceCount; ++k) DrawDevice(app, first + k, 9 + 6 * k);
  // When more devices follow the window, the total is shown below it: with FirstVisible 0 and 6
  // devices, four are drawn and "...6" appears.
  if (first + kShownDevices < app.DeviceCount) PrintAt(app.Grid, 3, 33, kGreen, L"   ...%d", app.DeviceCount);
}

}  // namespace kxapp
