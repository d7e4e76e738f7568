// The test application's core over the scripted SDK and platform: start,
// ticks, keys, and the grid read back by cell.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_colours.h"
#include "app/tests/scripted_sdk.h"
#include "app/test_app.h"

namespace kxapptest {

inline constexpr uint32_t kAnyColour = 0xFFFFFFFF;

// Text expected at a cell, in one colour (kAnyColour: not checked).
struct Cell {
  int Column, Row;
  std::wstring Text;
  uint32_t Colour;
};

// Devices of the kinds the pages are tested with.
ScriptedDevice Wheel();       // force feedback, a screen, 16 LEDs, properties of every kind
ScriptedDevice Pedals();      // three axes, no buttons
ScriptedDevice ButtonBox();   // 64 buttons, 6 encoders, 2 POVs
ScriptedDevice Device(const char* name);  // a plain device with two axes and one button
ScriptedProperty Property(uint32_t id, const char* name, uint32_t access, uint32_t kind, int32_t value);

class AppTest : public ::testing::Test {
 protected:
  void Start(bool restricted = false, const char* accessCode = "KXD-5F2A-9C71-0B36");
  void Tick(int count = 1);  // each tick moves the clock 15 ms afterwards
  // `device` alone plugged, its first tick, then the page key and `tabs`
  // presses of Tab.
  void Open(ScriptedDevice device, uint32_t pageKey, int tabs = 0);
  void Press(uint32_t key) { kxapp::PressKey(*app, key); }
  void PressAndTick(uint32_t key) {
    Press(key);
    Tick();
  }

  std::wstring Text(int column, int row, int length) const;
  std::wstring Row(int row) const { return Text(0, row, kxapp::kGridColumns); }
  uint32_t Colour(int column, int row) const { return kxapp::ColourAt(app->Grid, column, row); }
  // Checks every cell of the table (text, and each character's colour).
  void ExpectCells(const std::vector<Cell>& cells) const;

  ScriptedSdk sdk;
  ScriptedPlatform platform;
  kxapp::SdkTable table{};
  kxapp::AppPlatform platformTable{};
  std::unique_ptr<kxapp::TestApp> app;
};

// State records of the three formats, built by offset.
std::vector<uint8_t> SdkState();  // 464 bytes, zeroed
std::vector<uint8_t> XInputState(uint32_t packet, uint16_t buttons, int16_t lx, int16_t ly, uint8_t lt, uint8_t rt,
                                 int16_t rx, int16_t ry);

}  // namespace kxapptest
