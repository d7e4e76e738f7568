// What the tick and the keyboard map use of the pages (internal).
#pragma once

#include <cstdint>

#include "app/test_app.h"

namespace kxapp {

inline uint32_t NowMs(const TestApp& app) { return app.Platform->NowMs(app.Platform->Context); }
inline bool HasName(const kx_api_device_info& info) { return info.name[0] != 0; }

// Header, frame and status box (the frame is shorter with the status box).
bool ShowsStatusBox(const TestApp& app);
void DrawHeader(TestApp& app);
void DrawStatusLines(TestApp& app);

void DrawDevicesPage(TestApp& app);
void DrawInputsPage(TestApp& app);
void DrawInputsHeader(TestApp& app);
void DrawHistoryView(TestApp& app);

void DrawPropertiesPage(TestApp& app);
void CloseEditor(TestApp& app);
// Every key on the Properties page restarts the cursor's blinking.
void NoteEditorKey(TestApp& app);
// Keys of the property editor (page 2); false when the key is not one of them.
bool PressEditorKey(TestApp& app, uint32_t key);

// Force effects: the five configurations (refreshed, and sent when a device is
// open), the switches, the Forces page.
void InitForceEffects(ForceEffects& forces);
void ConfigureForceEffects(TestApp& app);
void SwitchForceSlot(TestApp& app, int slot, bool on);
void StopAllForceSlots(TestApp& app);
void DrawForcesPage(TestApp& app);
void PressForcesKey(TestApp& app, uint32_t key);

// The Display page's tick (effects, simulation, requests, telemetry, drawing)
// and keys.
void RunDisplayPage(TestApp& app);
void PressDisplayKey(TestApp& app, uint32_t key);
void ResetDisplayState(TestApp& app);

}  // namespace kxapp

namespace kxapp {
// The three-character name of axis n (0..31) of the SDK's axis table.
const wchar_t* AxisName(int axis);
// Axis n of a DirectInput state: the eight main fields, then the 24 from byte 176.
int32_t DirectInputAxis(const kx_api_dijoystate2& state, int axis);
}  // namespace kxapp

namespace kxapp {
uint32_t LoopCount(int slot);
}  // namespace kxapp
