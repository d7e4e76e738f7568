// The five force effects: their configurations, refreshed and sent to the
// open device every tick of the Forces and Display pages, and their switches.
#include <cmath>
#include <cstring>

#include "app/app_pages.h"

namespace kxapp {
namespace {

// Each tick's phase is scaled by this, so one second of switch-on time advances `t` by 2 pi.
constexpr double kTwoPi = 6.283185307179586;
// Loop counts of the slots (slot 4 is never switched through the SDK).
constexpr uint32_t kLoopCounts[kForceSlotCount] = {0, 2, 0, 0, 0};
// Only slots below this index get a start or stop command in SwitchForceSlot; slot 4 only has its
// On flag and start time changed.
constexpr int kSdkSwitchedSlots = 4;

// The whole header is zeroed first, so every header field not named here, such as direction or the
// trigger fields, starts at 0.
void SetHeader(kx_api_effect_header& header, uint32_t size, float duration, float startDelay) {
  std::memset(&header, 0, sizeof header);
  header.size = size;
  header.duration = duration;
  header.start_delay = startDelay;
}

void SetAxis(kx_api_effect_condition_axis& axis, float first, float second, float offset, float deadBand,
             float saturationFirst, float saturationSecond) {
  // In memory order: the fields the page prints second come first.
  axis.coefficient2 = first;
  axis.coefficient1 = second;
  axis.offset = offset;
  axis.dead_band = deadBand;
  axis.saturation2 = saturationFirst;
  axis.saturation1 = saturationSecond;
}

// The whole periodic record is cleared, so envelope, phase, offset and waveform stay 0 until the
// caller sets them, and the header gets no start delay.
void SetPeriodic(kx_api_effect_periodic& p, float duration, float magnitude, float period) {
  std::memset(&p, 0, sizeof p);
  SetHeader(p.header, sizeof p, duration, 0);
  p.magnitude = magnitude;
  p.period = period;
}

// T: the time since the slot was switched on, in seconds, times 2 pi.
double SlotPhase(const TestApp& app, int slot) {
  // The millisecond span is turned into seconds and then into radians; for example, 2500 ms gives
  // 2.5 × 2 pi, about 15.71.
  return static_cast<uint32_t>(NowMs(app) - app.Forces.Slots[slot].StartMs) / 1000.0 * kTwoPi;
}

void RefreshConstant(const TestApp& app, kx_api_effect_constant& c) {
  std::memset(&c, 0, sizeof c);
  // Duration -1 with a 0.5 s start delay; the magnitude stays at 0.1 while slot 0 is off.
  SetHeader(c.header, sizeof c, -1, 0.5f);
  c.magnitude = 0.1f;
  if (!app.Forces.Slots[0].On) return;
  const double t = SlotPhase(app, 0);
  // `a` adds a fast ripple (t / 0.08) scaled by the slow wave sin(t / 5), but only while that slow
  // wave is positive; at t = 0 both sines are 0, so a = 0.
  const double a = std::sin(t / 5) < 0 ? 0 : 0.3 * std::sin(t / 5) * std::sin(t / 0.08);
  // ForceOff forces 0; otherwise a 0.2-amplitude swing at t / 1.8 is added to `a` (within ±0.3),
  // so the magnitude stays within ±0.5.
  c.magnitude = app.ForceOff ? 0.0f : static_cast<float>(0.2 * std::sin(t / 1.8) + a);
}

void RefreshPeriodic(const TestApp& app, kx_api_effect_periodic& p) {
  // The record is rebuilt from zero each tick; only the waveform carries over, as PressForcesKey
  // cycles it with Tab.
  SetPeriodic(p, 5, 0.3f, 1.9f);
  p.envelope.attack_time = 0.5f;
  p.waveform = app.Forces.Waveform;
}

void RefreshSpring(kx_api_effect_condition& s) {
  std::memset(&s, 0, sizeof s);
  SetHeader(s.header, sizeof s, -1, 0);
  // RefreshSpring reads no app state, so this condition record is identical on every tick.
  s.condition_kind = 0;
  SetAxis(s.x, 0.5f, 0.5f, 0, 0.1f, 1.0f, 1.0f);
  SetAxis(s.y, 0.5f, 0.5f, 0, 0.1f, 1.0f, 1.0f);
}

void RefreshDamper(const TestApp& app, kx_api_effect_condition& d) {
  std::memset(&d, 0, sizeof d);
  SetHeader(d.header, sizeof d, -1, 0);
  d.condition_kind = 1;
  SetAxis(d.x, 0.2f, 0.2f, -0.2f, 0.1f, 1.0f, 0.75f);
  SetAxis(d.y, 0.2f, 0.2f, 0.25f, 0.1f, 1.0f, 0.75f);
  // The static values above stay while slot 3 is off; once it is on, the coefficients sweep with
  // the slot's phase.
  if (!app.Forces.Slots[3].On) return;
  const double t = SlotPhase(app, 3);
  // X coefficients circle around -0.5 with radius 0.4 at t / 8, and Y coefficients around -0.3
  // with radius 0.1 at t / 7; at t = 0, x.coefficient2 = -0.1 and x.coefficient1 = -0.5.
  d.x.coefficient2 = static_cast<float>(std::cos(t / 8) * 0.4 - 0.5);
  d.x.coefficient1 = static_cast<float>(std::sin(t / 8) * 0.4 - 0.5);
  d.y.coefficient2 = static_cast<float>(std::cos(t / 7) * 0.1 - 0.3);
  d.y.coefficient1 = static_cast<float>(std::sin(t / 7) * 0.1 - 0.3);
}

void RefreshTriggered(kx_api_effect_periodic& p) {
  SetPeriodic(p, 0.5f, 0.1f, 0.28f);
  // The Forces page shows this as TRIGGER:#1 and as triggerRepInt=0.8s.
  p.header.trigger_button = 1;
  p.header.trigger_repeat_interval = 0.8f;
  p.envelope.attack_time = 0.1f;
  p.envelope.fade_time = 0.1f;
  p.envelope.fade_level = 1.0f;
  p.waveform = KX_API_WAVE_TRIANGLE;
}

void RefreshEffects(TestApp& app) {
  ForceEffects& f = app.Forces;
  RefreshConstant(app, f.Constant);
  RefreshPeriodic(app, f.Periodic);
  RefreshSpring(f.Spring);
  RefreshDamper(app, f.Damper);
  RefreshTriggered(f.Triggered);
}

}  // namespace

void InitForceEffects(ForceEffects& forces) { std::memset(&forces, 0, sizeof forces); }

void ConfigureForceEffects(TestApp& app) {
  // Records are refreshed even with no device open, so the Forces page can still print them; only
  // the sending is skipped when Handle is 0.
  RefreshEffects(app);
  if (app.Handle == 0) return;
  const ForceEffects& f = app.Forces;
  // The array position is the slot index used by SwitchForceSlot and by the page's keys 1 to 5.
  const void* records[kForceSlotCount] = {&f.Constant, &f.Periodic, &f.Spring, &f.Damper, &f.Triggered};
  for (uint32_t slot = 0; slot < kForceSlotCount; ++slot) {
    app.Sdk->ForceConfigEffect(app.Handle, slot, records[slot]);  // the page shows what was sent
  }
}

void SwitchForceSlot(TestApp& app, int slot, bool on) {
  ForceSlot& s = app.Forces.Slots[slot];
  if (slot < kSdkSwitchedSlots) {
    kx_api_effect_state state;
    state.size = sizeof state;
    state.command = on ? KX_API_EFFECT_START : KX_API_EFFECT_STOP;
    // Only a loop count above 1 adds the loop flag, which in the table means slot 1 with 2 loops;
    // the other slots are sent with loop_count 0.
    if (kLoopCounts[slot] > 1) state.command |= KX_API_EFFECT_LOOP;
    state.loop_count = kLoopCounts[slot];
    app.Sdk->ForceSetEffectState(app.Handle, static_cast<uint32_t>(slot), &state);
  }
  // StartMs is the zero point that SlotPhase measures from; switching off resets it to 0.
  s.On = on;
  s.StartMs = on ? NowMs(app) : 0;
}

void StopAllForceSlots(TestApp& app) {
  // Every slot is switched off, including slots already off, so the four SDK slots each get a stop
  // command.
  for (int slot = 0; slot < kForceSlotCount; ++slot) SwitchForceSlot(app, slot, false);
}

uint32_t LoopCount(int slot) { return kLoopCounts[slot]; }

}  // namespace kxapp
