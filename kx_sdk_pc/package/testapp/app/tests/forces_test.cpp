// The force effects: the records sent every tick, the switches, and the
// Forces page that shows what was sent.
#include <gtest/gtest.h>

#include "app/tests/app_fixture.h"

namespace {

using namespace kxapp;
using namespace kxapptest;

class ForcesTest : public AppTest {
 protected:
  // Opens the wheel on the page for `key` and runs one tick, so the page is drawn and a first set
  // of force records exists before a test reads them.
  void OpenPage(uint32_t key = kKeyF4) {
    Open(Wheel(), key);
    Tick();
  }
  // The record of `slot` in the last configuration sent.
  std::vector<uint8_t> LastConfig(uint32_t slot) const {
    // Walks the recorded configuration calls from newest to oldest, so the record returned is the
    // latest one sent for `slot`. If the slot was never configured the vector is empty, so callers
    // that read offsets from .data() need a tick to have sent it first.
    const auto configs = sdk.CallsOf("force_config_effect");
    for (auto it = configs.rbegin(); it != configs.rend(); ++it) {
      if (it->Argument == slot) return it->Record;
    }
    return {};
  }
};

TEST_F(ForcesTest, EveryTickSendsTheFiveConfigurationsAsTabled) {
  OpenPage();
  // Clearing first limits the check to this one tick. Records sent while the page was opened would
  // otherwise be counted too, and the count of five would fail.
  sdk.ClearCalls();
  Tick();
  const auto configs = sdk.CallsOf("force_config_effect");
  ASSERT_EQ(configs.size(), 5u);
  struct Field {
    uint32_t Slot;
    size_t Offset;
    float Value;
  };
  // Each entry checks one float at a byte offset of one slot's record. configs is indexed by Slot
  // directly, which relies on the five calls arriving in slot order 0 to 4, as the loop below
  // confirms through Argument.
  const Field fields[] = {
      // constant: duration, direction, start delay, envelope, magnitude
      {0, 4, -1}, {0, 8, 0}, {0, 12, 0.5f}, {0, 16, 0}, {0, 24, 0}, {0, 36, 0}, {0, 40, 0.1f},
      // periodic: duration, attack time, waveform (as u32 0), magnitude, offset, phase, period
      {1, 4, 5}, {1, 12, 0}, {1, 24, 0.5f}, {1, 28, 0}, {1, 32, 0}, {1, 44, 0.3f}, {1, 48, 0}, {1, 52, 0}, {1, 56, 1.9f},
      // spring: both axes in memory order
      {2, 4, -1}, {2, 28, 0.5f}, {2, 32, 0.5f}, {2, 36, 0}, {2, 40, 0.1f}, {2, 44, 1.0f}, {2, 48, 1.0f},
      {2, 52, 0.5f}, {2, 56, 0.5f}, {2, 60, 0}, {2, 64, 0.1f}, {2, 68, 1.0f}, {2, 72, 1.0f},
      // damper
      {3, 4, -1}, {3, 28, 0.2f}, {3, 32, 0.2f}, {3, 36, -0.2f}, {3, 40, 0.1f}, {3, 44, 1.0f}, {3, 48, 0.75f},
      {3, 52, 0.2f}, {3, 56, 0.2f}, {3, 60, 0.25f}, {3, 64, 0.1f}, {3, 68, 1.0f}, {3, 72, 0.75f},
      // triggered periodic: duration, repeat interval, envelope, magnitude, period
      {4, 4, 0.5f}, {4, 20, 0.8f}, {4, 24, 0.1f}, {4, 28, 0}, {4, 32, 0.1f}, {4, 36, 1.0f}, {4, 44, 0.1f},
      {4, 56, 0.28f},
  };
  for (const Field& f : fields) {
    EXPECT_FLOAT_EQ(GetF32(configs[f.Slot].Record.data(), f.Offset), f.Value) << "slot " << f.Slot << " +" << f.Offset;
  }
  // Offset 0 of every record holds its size in bytes. For example, slot 0 is 44 bytes, and the
  // spring and damper, which carry both axes, are 76.
  const uint32_t sizes[5] = {44, 60, 76, 76, 60};
  for (uint32_t slot = 0; slot < 5; ++slot) {
    EXPECT_EQ(configs[slot].Argument, slot);
    EXPECT_EQ(GetU32(configs[slot].Record.data(), 0), sizes[slot]);
  }
  // These fields are integers, not floats, so they are read as u32. They are the periodic waveform
  // index, the condition kind (0 for the spring, 1 for the damper), the trigger button and the
  // triggered effect's waveform.
  EXPECT_EQ(GetU32(configs[1].Record.data(), 40), 0u) << "waveform index";
  EXPECT_EQ(GetU32(configs[2].Record.data(), 24), 0u) << "spring";
  EXPECT_EQ(GetU32(configs[3].Record.data(), 24), 1u) << "damper";
  EXPECT_EQ(GetU32(configs[4].Record.data(), 16), 1u) << "trigger button";
  EXPECT_EQ(GetU32(configs[4].Record.data(), 40), 1u) << "triangle";
}

TEST_F(ForcesTest, SwitchesSendStartAndStopWithTheLoopCount) {
  OpenPage();
  struct Step {
    uint32_t Key;
    int Slot;
    bool On;
    uint32_t Command;  // 0: no state record
    uint32_t Loops;
  };
  // Key '2' switches slot 1 on with command 6, then off with command 5, both with loop count 2.
  // Key '1' switches slot 0 with commands 2 and 1 and no loops. Slot 4 starts on, so its first '5'
  // turns it off, and neither of its presses sends a state record.
  const Step steps[] = {
      {'2', 1, true, 6, 2}, {'2', 1, false, 5, 2}, {'1', 0, true, 2, 0}, {'1', 0, false, 1, 0},
      {'4', 3, true, 2, 0}, {'5', 4, false, 0, 0}, {'5', 4, true, 0, 0},
  };
  for (const Step& s : steps) {
    // Cleared per step so that states and configurations hold only what this press sent.
    sdk.ClearCalls();
    Press(s.Key);
    EXPECT_EQ(app->Forces.Slots[s.Slot].On, s.On) << "key " << static_cast<char>(s.Key);
    const auto states = sdk.CallsOf("force_set_effect_state");
    if (s.Command == 0) {
      EXPECT_TRUE(states.empty()) << "slot 4 is never switched through the SDK";
    } else {
      ASSERT_EQ(states.size(), 1u);
      EXPECT_EQ(states[0].Argument, static_cast<uint32_t>(s.Slot));
      // A state record is three u32 fields: its size of 12, the command, then the loop count.
      EXPECT_EQ(GetU32(states[0].Record.data(), 0), 12u);
      EXPECT_EQ(GetU32(states[0].Record.data(), 4), s.Command);
      EXPECT_EQ(GetU32(states[0].Record.data(), 8), s.Loops);
    }
    EXPECT_EQ(sdk.CallsOf("force_config_effect").size(), 5u) << "the configuration follows every switch";
  }
}

TEST_F(ForcesTest, SwitchedOnEffectsMoveWithTimeAndTheForceOffFlagSilencesTheConstant) {
  OpenPage(kKeyF5);  // the Display page switches the constant force on, force off
  ASSERT_TRUE(app->Forces.Slots[0].On);
  // Times are set relative to the moment the slot was switched on, so the expected magnitudes
  // depend only on the 1300 ms or 700 ms elapsed.
  const uint32_t on = app->Forces.Slots[0].StartMs;
  platform.NowMs = on + 1300;
  Tick();
  // While the force-off flag is set, the constant's magnitude at offset 40 is sent as 0, even
  // though the effect is on and time has passed.
  EXPECT_EQ(GetF32(LastConfig(0).data(), 40), 0.0f) << "force off";
  // 'F' lifts the force-off flag, so the same instant now yields a nonzero magnitude instead of
  // the tabled 0.1.
  Press('F');
  platform.NowMs = on + 1300;
  Tick();
  EXPECT_NEAR(GetF32(LastConfig(0).data(), 40), 0.102446f, 1e-5);
  // Moving the clock back to 700 ms gives a value of opposite sign, so the magnitude is recomputed
  // from elapsed time on every tick.
  platform.NowMs = on + 700;
  Tick();
  EXPECT_NEAR(GetF32(LastConfig(0).data(), 40), -0.102596f, 1e-5);

  // The damper's coefficients, on the Forces page, 3 s after switching on.
  PressAndTick(kKeyF4);
  // '4' switches the damper on. Its StartMs is read after the press so the 3000 ms below counts
  // from that switch.
  Press('4');
  const uint32_t damperOn = app->Forces.Slots[3].StartMs;
  platform.NowMs = damperOn + 3000;
  Tick();
  const std::vector<uint8_t> d = LastConfig(3);
  // Offsets 28/32 hold the X coefficients and 52/56 the Y ones. After 3 s they differ from the
  // tabled 0.2, so the damper's coefficients also move with time.
  EXPECT_NEAR(GetF32(d.data(), 28), -0.782843f, 1e-5) << "X first field: cos";
  EXPECT_NEAR(GetF32(d.data(), 32), -0.217157f, 1e-5) << "X second field: sin";
  EXPECT_NEAR(GetF32(d.data(), 52), -0.390097f, 1e-5);
  EXPECT_NEAR(GetF32(d.data(), 56), -0.256612f, 1e-5);
  // The page prints K as (second field, first field).
  ExpectCells({{21, 24, L"X: {Deadband=0.100, Offset=-0.20, K=(-0.22,-0.78), Saturation=(0.75,1.00)}", kLightGrey},
               {21, 25, L"Y: {Deadband=0.100, Offset=0.25, K=(-0.26,-0.39), Saturation=(0.75,1.00)}", kLightGrey}});
}

TEST_F(ForcesTest, PageShowsWhatWasSent) {
  OpenPage();
  // Each entry is column, row, text and colour. kAnyColour checks only the text.
  ExpectCells({
      {3, 8, L"FORCE-FEEDBACK EFFECTS:", kWhite},
      {5, 10, L"1) ", kLightGrey},
      {8, 10, L"CONSTANT", kYellow},
      {8, 11, L"<off>", kGreen},
      {8, 12, L"(loop:0)", kGrey},
      {21, 10, L"BaseParams: {startDelay=0.500s, duration=-1.00s, direction=0.0\u00BA}", kLightGrey},
      {21, 11, L"Enveloppe : {attackLevel=0.00, attackTime=0.00s, fadeLevel=0.00, fadeTime=0.00s}", kLightGrey},
      {21, 12, L"Constant  : {magnitude=0.10}", kLightGrey},
      {5, 14, L"2) ", kLightGrey},
      {8, 14, L"PERIODIC", kYellow},
      {8, 16, L"(loop:2)", kGrey},
      {21, 14, L"BaseParams: {startDelay=0.000s, duration=5.00s, direction=0.0\u00BA}", kLightGrey},
      {21, 15, L"Enveloppe : {attackLevel=0.00, attackTime=0.50s, fadeLevel=0.00, fadeTime=0.00s}", kLightGrey},
      {21, 16, L"Periodic  : {magnitude=0.30, period=1.90s, phase=0\u00BA, offset=0.00,", kLightGrey},
      {34, 17, L"type=", kLightGrey},
      {39, 17, L"SQUARE", kCyan},
      {45, 17, L"<TAB KEY TO TOGGLE>", kOrange},
      {64, 17, L"}", kLightGrey},
      {8, 19, L"SPRING", kYellow},
      {21, 20, L"X: {Deadband=0.100, Offset=0.00, K=(0.50,0.50), Saturation=(1.00,1.00)}", kLightGrey},
      {8, 23, L"DAMPER", kYellow},
      {21, 24, L"X: {Deadband=0.100, Offset=-0.20, K=(0.20,0.20), Saturation=(0.75,1.00)}", kLightGrey},
      {5, 27, L"   ", kAnyColour},
      {8, 27, L"PERIODIC", kYellow},
      {8, 28, L"(TRIGGER:#1)", kGreen},
      {21, 27, L"BaseParams: {startDelay=0.000s, duration=0.50s, direction=0.0\u00BA, triggerRepInt=0.8s}", kLightGrey},
      {21, 28, L"Enveloppe : {attackLevel=0.00, attackTime=0.10s, fadeLevel=1.00, fadeTime=0.10s}", kLightGrey},
      {21, 29, L"Periodic  : {magnitude=0.10, period=0.28s, phase=0\u00BA, offset=0.00,", kLightGrey},
      {34, 30, L"type=", kLightGrey},
      {39, 30, L"TRIANGLE", kCyan},
      {47, 30, L"}", kLightGrey},
      {5, 34, L"P) To toggle between ", kLightGrey},
      {26, 34, L"PAUSE/ACTIVE", kLightBlue},
      {38, 34, L" mode: ", kLightGrey},
      {45, 34, L"<ACTIVE>", kBrightGreen},
  });
}

TEST_F(ForcesTest, PauseGoesToTheUpdateAndTabChangesTheWaveformWhileItsSlotIsOff) {
  OpenPage();
  // 'P' switches to pause, shown as a red <PAUSE>. The next tick's first update call then carries
  // argument 1.
  PressAndTick('P');
  ExpectCells({{45, 34, L"<PAUSE>", kRed}});
  // Cleared so that update[0] belongs to the paused tick rather than the one that drew the page.
  sdk.ClearCalls();
  Tick();
  EXPECT_EQ(sdk.CallsOf("update")[0].Argument, 1u);
  PressAndTick('P');
  ExpectCells({{45, 34, L"<ACTIVE>", kBrightGreen}});

  // Each Tab steps the periodic slot's waveform from SQUARE through the other four and back to
  // SQUARE. Reading one extra character and expecting '<' checks that the orange toggle hint
  // follows the name directly.
  for (const std::wstring name : {L"TRIANGLE", L"SINE", L"SAWUP", L"SAWDOWN", L"SQUARE"}) {
    PressAndTick(kKeyTab);
    EXPECT_EQ(Text(39, 17, static_cast<int>(name.size()) + 1), name + L"<");
  }
  // With slot 1 switched on, Tab leaves the waveform alone. The hint disappears, so '}' follows
  // the name, and the configuration still carries waveform index 0.
  PressAndTick('2');
  PressAndTick(kKeyTab);
  EXPECT_EQ(Text(39, 17, 8), L"SQUARE} ") << "no change while the periodic effect plays";
  EXPECT_EQ(GetU32(LastConfig(1).data(), 40), 0u);
  ExpectCells({{8, 15, L"<ON>", kBrightGreen}});
}

TEST_F(ForcesTest, ADeviceThatLosesForceFeedbackShowsTheNotice) {
  OpenPage();
  // Clearing the device's flags makes the next tick replace the page with the notice. Row 8, where
  // the heading was, is left blank.
  sdk.Devices[0].KxFlags = 0;
  Tick();
  ExpectCells({{3, 9, L"This device (or driver) do not support Force-Feedback.", kLightGrey}});
  EXPECT_EQ(Text(3, 8, 10), L"          ");
}

}  // namespace
