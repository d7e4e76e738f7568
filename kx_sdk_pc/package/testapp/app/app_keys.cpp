// The keyboard map: page keys, selection and scrolling, and each page's keys.
#include "app/app_pages.h"

namespace kxapp {
namespace {

// Every F key sets Simulating, clears Pause and turns forces off unless it is F4, even when the
// page is unavailable and nothing else changes. A real page change closes the editor, refreshes
// the force configurations and stops every slot, then turns on slot 4 for Forces or slot 0 for
// Display.
void PressPageKey(TestApp& app, int page) {
  app.Simulating = true;
  app.Pause = false;
  app.ForceOff = page != kPageForces;
  if ((app.AvailablePages >> page & 1) == 0) return;
  app.InputView = 0;
  app.Page = page;
  app.RowIndex = 0;
  if (page == kPageDisplay) app.TelemetrySubPage = 0;
  CloseEditor(app);
  ConfigureForceEffects(app);
  StopAllForceSlots(app);
  if (page == kPageForces) {
    SwitchForceSlot(app, 4, true);
  } else if (page == kPageDisplay) {
    SwitchForceSlot(app, 0, true);
  }
}

// Devices page: another device selected closes the open one; the next tick
// opens the new one.
void MoveSelection(TestApp& app, int step) {
  // The target is clamped to 0..DeviceCount-1. For example, with 3 devices, Selected 2 and step +1
  // the selection stays 2 and the open device is kept. A new selection forgets the handle and
  // name, so the tick's ChooseDevice falls back to Selected.
  if (app.DeviceCount < 1) return;
  int next = app.Selected + step;
  next = next < 0 ? 0 : next > app.DeviceCount - 1 ? app.DeviceCount - 1 : next;
  if (next != app.Selected) {
    if (app.Handle != 0) app.Sdk->CloseDevice(app.Handle);
    app.Handle = 0;
    app.OpenName[0] = 0;
    app.Selected = next;
  }
  // Keeps the selection inside the four visible rows; for example next 5 with FirstVisible 1 moves
  // FirstVisible to 2.
  if (next < app.FirstVisible) app.FirstVisible = next;
  if (next > app.FirstVisible + 3) app.FirstVisible = next - 3;
}

// Off the Devices page, the arrows move RowIndex (never below 0) only while the editor has no
// cursor, that is Cursor < 0.
void PressUpDown(TestApp& app, int step) {
  if (app.Page == kPageDevices) {
    MoveSelection(app, step);
  } else if (app.Editor.Cursor < 0) {
    app.RowIndex = app.RowIndex + step < 0 ? 0 : app.RowIndex + step;
  }
}

void PressLeftRight(TestApp& app, uint32_t key) {
  // On every page, Left and Right move the telemetry sub-page within 0..1. On Properties the key
  // also reaches the editor.
  const int next = app.TelemetrySubPage + (key == kKeyLeft ? -1 : 1);
  app.TelemetrySubPage = next < 0 ? 0 : next > 1 ? 1 : next;
  if (app.Page == kPageProperties) PressEditorKey(app, key);
}

}  // namespace

void PressKey(TestApp& app, uint32_t key) {
  // The key is noted before dispatch, so any key on Properties restarts the blink, even one the
  // editor ignores.
  if (app.Page == kPageProperties) NoteEditorKey(app);
  if (key >= kKeyF1 && key <= kKeyF5) {
    PressPageKey(app, static_cast<int>(key - kKeyF1));
  } else if (key == kKeyUp || key == kKeyDown) {
    PressUpDown(app, key == kKeyUp ? -1 : 1);
  } else if (key == kKeyLeft || key == kKeyRight) {
    PressLeftRight(app, key);
  } else if (app.Page == kPageInputs && key == kKeyTab) {
    // Tab cycles through the input views and restarts the row list at the top.
    app.InputView = (app.InputView + 1) % kInputViewCount;
    app.RowIndex = 0;
  } else if (app.Page == kPageProperties) {
    PressEditorKey(app, key);
  } else if (app.Page == kPageForces) {
    PressForcesKey(app, key);
  } else if (app.Page == kPageDisplay) {
    PressDisplayKey(app, key);
  }
}

}  // namespace kxapp
