// Page 3: the five force effects' parameters as sent, their switches, PAUSE.
#include <cwchar>

#include "app/app_colours.h"
#include "app/app_pages.h"

namespace kxapp {
namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
// PrintPeriodic indexes this by the waveform and falls back to entry 0 for values of 5 and up;
// PressForcesKey cycles the waveform through 0..4.
constexpr const wchar_t* kWaveforms[5] = {L"SQUARE", L"TRIANGLE", L"SINE", L"SAWUP", L"SAWDOWN"};
// These are the top rows of the numbered slots' three-row blocks; the triggered slot is drawn
// separately at rows 27 to 29.
constexpr int kBaseRows[4] = {10, 14, 19, 23};
constexpr const wchar_t* kTitles[4] = {L"CONSTANT", L"PERIODIC", L"SPRING", L"DAMPER"};

void PrintBase(CharGrid& grid, int row, const kx_api_effect_header& h) {
  // The header angle is printed in degrees; for example, a direction of pi/2 prints as 90.0.
  PrintAt(grid, 21, row, kLightGrey, L"BaseParams: {startDelay=%.3fs, duration=%.2fs, direction=%.1f\u00BA}",
          h.start_delay, h.duration, h.direction * kDegreesPerRadian);
}

void PrintEnvelope(CharGrid& grid, int row, const kx_api_effect_envelope& e) {
  PrintAt(grid, 21, row, kLightGrey, L"Enveloppe : {attackLevel=%.2f, attackTime=%.2fs, fadeLevel=%.2f, fadeTime=%.2fs}",
          e.attack_level, e.attack_time, e.fade_level, e.fade_time);
}

void PrintPeriodic(CharGrid& grid, int row, const kx_api_effect_periodic& p, bool tabHint) {
  // The output spans two rows: magnitude, period, phase and offset on `row`, then the waveform
  // name on the next row from column 34.
  PrintAt(grid, 21, row, kLightGrey, L"Periodic  : {magnitude=%.2f, period=%.2fs, phase=%.0f\u00BA, offset=%.2f,",
          p.magnitude, p.period, p.phase * kDegreesPerRadian, p.offset);
  PrintAt(grid, 34, row + 1, kLightGrey, L"type=");
  Print(grid, kCyan, L"%ls", kWaveforms[p.waveform < 5 ? p.waveform : 0]);
  // The Tab hint appears only when the caller asks for it, which the numbered periodic slot does
  // while off; this matches when PressForcesKey accepts Tab.
  if (tabHint) Print(grid, kOrange, L"<TAB KEY TO TOGGLE>");
  Print(grid, kLightGrey, L"}");
}

void PrintConditionAxis(CharGrid& grid, int row, wchar_t name, const kx_api_effect_condition_axis& a) {
  // K and Saturation print the "1" fields first, the reverse of the order in which SetAxis takes
  // its arguments.
  PrintAt(grid, 21, row, kLightGrey, L"%lc: {Deadband=%.3f, Offset=%.2f, K=(%.2f,%.2f), Saturation=(%.2f,%.2f)}",
          static_cast<wint_t>(name), a.dead_band, a.offset, a.coefficient1, a.coefficient2, a.saturation1,
          a.saturation2);
}

void DrawNumberedSlot(TestApp& app, int slot) {
  CharGrid& grid = app.Grid;
  const ForceEffects& f = app.Forces;
  // The number, title and state go in columns 5 to 8, and the record's fields go from column 21
  // across rows b to b + 2.
  const int b = kBaseRows[slot];
  PrintAt(grid, 5, b, kLightGrey, L"%d) ", slot + 1);
  Print(grid, kYellow, L"%ls", kTitles[slot]);
  if (f.Slots[slot].On) {
    PrintAt(grid, 8, b + 1, kBrightGreen, L"<ON>");
  } else {
    PrintAt(grid, 8, b + 1, kGreen, L"<off>");
  }
  // The loop count comes from the force effects' table: 2 for slot 1 and 0 for the others.
  PrintAt(grid, 8, b + 2, kGrey, L"(loop:%d)", LoopCount(slot));
  switch (slot) {
    case 0:
      PrintBase(grid, b, f.Constant.header);
      PrintEnvelope(grid, b + 1, f.Constant.envelope);
      PrintAt(grid, 21, b + 2, kLightGrey, L"Constant  : {magnitude=%.2f}", f.Constant.magnitude);
      break;
    case 1:
      PrintBase(grid, b, f.Periodic.header);
      PrintEnvelope(grid, b + 1, f.Periodic.envelope);
      PrintPeriodic(grid, b + 2, f.Periodic, !f.Slots[1].On);
      break;
    default: {
      // Slots 2 and 3 share one layout: the header, then the X and Y axes.
      const kx_api_effect_condition& c = slot == 2 ? f.Spring : f.Damper;
      PrintBase(grid, b, c.header);
      PrintConditionAxis(grid, b + 1, L'X', c.x);
      PrintConditionAxis(grid, b + 2, L'Y', c.y);
      break;
    }
  }
}

void DrawTriggeredSlot(TestApp& app) {
  CharGrid& grid = app.Grid;
  const kx_api_effect_periodic& p = app.Forces.Triggered;
  // Three blanks stand where the numbered slots print "n) ", because this slot is listed without a
  // number.
  PrintAt(grid, 5, 27, kLightGrey, L"   ");
  Print(grid, kYellow, L"PERIODIC");
  PrintAt(grid, 8, 28, kGreen, L"(TRIGGER:#1)");
  PrintAt(grid, 21, 27, kLightGrey,
          L"BaseParams: {startDelay=%.3fs, duration=%.2fs, direction=%.1f\u00BA, triggerRepInt=%.1fs}",
          p.header.start_delay, p.header.duration, p.header.direction * kDegreesPerRadian,
          p.header.trigger_repeat_interval);
  PrintEnvelope(grid, 28, p.envelope);
  // No Tab hint here, because Tab only changes the numbered periodic slot's waveform.
  PrintPeriodic(grid, 29, p, false);
}

}  // namespace

void DrawForcesPage(TestApp& app) {
  CharGrid& grid = app.Grid;
  // Without the force-feedback flag in the open device's info, only this notice is drawn.
  if (!(app.OpenInfo.KXFlags & KX_API_KXFLAG_FORCE_FEEDBACK)) {
    PrintAt(grid, 3, 9, kLightGrey, L"This device (or driver) do not support Force-Feedback.");
    return;
  }
  PrintAt(grid, 3, 8, kWhite, L"FORCE-FEEDBACK EFFECTS:");
  for (int slot = 0; slot < 4; ++slot) DrawNumberedSlot(app, slot);
  DrawTriggeredSlot(app);
  PrintAt(grid, 5, 34, kLightGrey, L"P) To toggle between ");
  Print(grid, kLightBlue, L"PAUSE/ACTIVE");
  Print(grid, kLightGrey, L" mode: ");
  if (app.Pause) {
    Print(grid, kRed, L"<PAUSE>");
  } else {
    Print(grid, kBrightGreen, L"<ACTIVE>");
  }
}

void PressForcesKey(TestApp& app, uint32_t key) {
  // Keys '1' to '5' toggle slots 0 to 4, then every record is refreshed and resent at once instead
  // of waiting for the next tick.
  if (key >= '1' && key <= '5') {
    const int slot = static_cast<int>(key - '1');
    SwitchForceSlot(app, slot, !app.Forces.Slots[slot].On);
    ConfigureForceEffects(app);
  } else if (key == 'P') {
    app.Pause = !app.Pause;
  } else if (key == kKeyTab && !app.Forces.Slots[1].On) {
    // Tab is ignored while slot 1 runs, so the waveform can only change while that slot is off;
    // the index wraps from 4 back to 0.
    app.Forces.Waveform = (app.Forces.Waveform + 1) % 5;
  }
}

}  // namespace kxapp
