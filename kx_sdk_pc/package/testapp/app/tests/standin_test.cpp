// The test application against the stand-in SDK library, through the
// bridge's forwarding code and request channel: what the library recorded is
// what the pages sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/tests/app_fixture.h"
#include "app/tests/standin_sdk.h"
#include "app/tests/telemetry_table.h"

namespace {

using namespace kxapp;
using namespace kxapptest;

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table = sdk.Table();
    platformTable = platform.Table();
    app = std::make_unique<TestApp>();
    InitGrid(app->Grid, kGridColumns, kGridRows, 7, 12);
    StartTestApp(*app, table, platformTable, false, "KXD-5F2A-9C71-0B36");
    RunTick(*app);
  }
  // Reads `length` cells of one row, starting at `column`.
  std::wstring Text(int column, int row, int length) const {
    std::wstring text;
    for (int i = 0; i < length; ++i) text.push_back(static_cast<wchar_t>(TextAt(app->Grid, column + i, row)));
    return text;
  }

  StandInSdk sdk;
  ScriptedPlatform platform;
  SdkTable table{};
  AppPlatform platformTable{};
  std::unique_ptr<TestApp> app;
};

TEST_F(StandInTest, TheLibraryRecordsOneTicksTelemetryAsTabled) {
  ASSERT_EQ(Text(3, 42, 32), L"Device: Korvex GT Pro Wheel Base");
  PressKey(*app, kKeyF5);
  // The same tick count the telemetry table was worked out for.
  platform.NowMs = 1234567;
  // The mark is taken right before the tick, so WritesAfter returns only that tick's writes.
  const uint32_t mark = sdk.LastWriteSequence();
  RunTick(*app);
  const auto writes = sdk.WritesAfter(mark);
  // One write per table row, compared in the table's order.
  ASSERT_EQ(writes.size(), std::size(kTelemetryAt1234567));
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].property_id, 0x2001000u);
    EXPECT_EQ(writes[i].status, 0) << i;
    const std::vector<uint8_t> data(writes[i].data, writes[i].data + writes[i].data_length);
    ExpectTelemetryWrite(writes[i].record, data, kTelemetryAt1234567[i], i);
  }
}

TEST_F(StandInTest, LockAndShowReachTheDisplay) {
  PressKey(*app, kKeyF5);
  PressKey(*app, 'L');
  PressKey(*app, '1');
  const uint32_t mark = sdk.LastWriteSequence();
  RunTick(*app);
  const auto writes = sdk.WritesAfter(mark);
  ASSERT_GE(writes.size(), 2u);
  // Offset 8 is the parameter field and offset 16 the u32 value slot, the same layout
  // ExpectTelemetryWrite checks.
  EXPECT_EQ(GetU32(writes[0].record, 8), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(writes[0].data), "KXD-5F2A-9C71-0B36");
  EXPECT_EQ(GetU32(writes[1].record, 8), 3u);
  EXPECT_EQ(GetU32(writes[1].record, 16), 0x01000102u);
  EXPECT_EQ(app->Display.LockState, 1);
}

TEST_F(StandInTest, AnEditedPropertyChangesInTheLibrary) {
  PressKey(*app, kKeyF3);
  RunTick(*app);
  ASSERT_EQ(Text(6, 10, 14), L"Rotation Range");
  for (uint32_t key : std::initializer_list<uint32_t>{kKeyEnter, kKeyLeft, kKeyLeft, kKeyLeft, '5', '4', kKeyEnter}) {
    PressKey(*app, key);
  }
  EXPECT_TRUE(platform.Messages.empty());
  RunTick(*app);
  EXPECT_EQ(Text(84, 10, 4), L"540 ") << "the library's value, read back";
  // Out of the library's range: refused, and the message tells why.
  for (uint32_t key : std::initializer_list<uint32_t>{kKeyEnter, '9', kKeyEnter}) PressKey(*app, key);
  ASSERT_EQ(platform.Messages.size(), 1u);
  // Compares only from the first '|' onward. The -11 is the library's refusal code, which
  // RecordError passes through unchanged.
  EXPECT_EQ(platform.Messages[0].substr(platform.Messages[0].find(L'|')), L"|Failed to set properties, error = -11");
}

TEST_F(StandInTest, ForceSlotsPlayInTheLibrary) {
  PressKey(*app, kKeyF4);
  PressKey(*app, '2');
  RunTick(*app);
  // Device 0, slot 1, read straight from the library rather than from the app.
  const kxsim::SimEffectSlot periodic = sdk.EffectSlot(0, 1);
  EXPECT_EQ(periodic.config_size, 60u);
  EXPECT_EQ(periodic.playing, 1u);
  EXPECT_EQ(periodic.loop_count, 2u);
  EXPECT_EQ(sdk.EffectSlot(0, 4).config_size, 60u);
  EXPECT_EQ(sdk.EffectSlot(0, 4).playing, 0u) << "slot 4 is switched by the application only";
  EXPECT_EQ(sdk.EffectSlot(0, 3).config_size, 76u);
}

TEST_F(StandInTest, HistoryViewsChartTheLibrarysSamples) {
  PressKey(*app, kKeyF2);
  for (int i = 0; i < 3; ++i) PressKey(*app, kKeyTab);
  // Moves the library's manual clock. The 400 ms between the two ticks sets how many samples the
  // second read returns.
  sdk.SetTime(1000);
  RunTick(*app);  // the first read starts the history
  sdk.SetTime(1400);
  RunTick(*app);
  const ChartSlot& packets = app->Charts.Slots[0];
  ASSERT_EQ(packets.Kind, kChartValues);
  EXPECT_EQ(packets.LastSample, 100) << "400 ms of samples every 4 ms";
  EXPECT_EQ(app->Charts.Slots[1].Kind, kChartValues) << "encoder 1 of the wheel";
  EXPECT_EQ(Text(3, 11, 10), L"          ");
}

}  // namespace
