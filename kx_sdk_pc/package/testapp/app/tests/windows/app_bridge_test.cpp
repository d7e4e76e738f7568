// The test application's core over this program's bridge, in one process
// under Wine: the pages call the exported kx_api_ functions, which reach a
// copy of the stand-in library through the real request channel; the
// library's journal and write log tell what each page sent.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/tests/scripted_sdk.h"
#include "app/tests/telemetry_table.h"
#include "app/test_app.h"
#include "bridge/kx_api.h"
#include "sdklib/sim_library.h"
#include "testing/bridge_seam.h"
#include "testing/sdk_test_support.h"

namespace {

using namespace kxapp;
using namespace kxapptest;

// The bridge's exported kx_api_ functions, in the positional order of SdkTable's fields, so that
// the app's pages call the bridge inside this process instead of through a loaded module.
const SdkTable kExports{kx_api_init,           kx_api_exit,           kx_api_update,
                        kx_api_get_device_count, kx_api_get_device_info, kx_api_open_device,
                        kx_api_close_device,   kx_api_get_device_status, kx_api_get_properties,
                        kx_api_set_properties, kx_api_get_input_state, kx_api_read_input_states,
                        kx_api_force_config_effect, kx_api_force_set_effect_state};

class AppBridgeTest : public ::testing::Test {
 protected:
  // The order matters: the library copy takes the current test's name, the app starts with
  // kx_api_init before the copy is loaded, AdoptLibrary then hands the loaded module to the
  // bridge, and one tick lets the pages make their first calls.
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    copy = std::make_unique<kxtest::LibraryCopy>(name, "");
    ASSERT_TRUE(copy->Ok());
    platformTable = platform.Table();
    app = std::make_unique<TestApp>();
    InitGrid(app->Grid, kGridColumns, kGridRows, 7, 12);
    StartTestApp(*app, kExports, platformTable, false, "KXD-5F2A-9C71-0B36");  // kx_api_init
    library = LoadLibraryW(copy->Path().c_str());
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(kxtest::AdoptLibrary(library));
    RunTick(*app);
  }
  // The bridge exits before the module is freed. The null check covers a SetUp that stopped at an
  // ASSERT before LoadLibraryW succeeded.
  void TearDown() override {
    kx_api_exit();
    if (library != nullptr) FreeLibrary(library);
    copy.reset();
  }
  // The library's running count of property writes. The count stays 0 if the query writes nothing
  // back.
  uint32_t LastWrite() {
    uint32_t sequence = 0;
    kxtest::LibraryQuery(library, kxsim::kQueryPropertyWriteCount, 0, &sequence, sizeof sequence);
    return sequence;
  }
  // Sizes the buffer from the difference in counts, then trims it to the bytes the query returned.
  // For example, with a count of 12 and `sequence` 9, room is made for 3 writes; a reply of two
  // writes' bytes leaves 2.
  std::vector<kxsim::SimPropertyWrite> WritesAfter(uint32_t sequence) {
    std::vector<kxsim::SimPropertyWrite> writes(LastWrite() - sequence);
    const uint32_t bytes = kxtest::LibraryQuery(library, kxsim::kQueryPropertyWrites, sequence, writes.data(),
                                                static_cast<uint32_t>(writes.size() * sizeof writes[0]));
    writes.resize(bytes / sizeof writes[0]);
    return writes;
  }
  // Reads `length` cells rightwards from (column, row), narrowing each cell to one wchar_t.
  std::wstring Text(int column, int row, int length) const {
    std::wstring text;
    for (int i = 0; i < length; ++i) text.push_back(static_cast<wchar_t>(TextAt(app->Grid, column + i, row)));
    return text;
  }

  std::unique_ptr<kxtest::LibraryCopy> copy;
  HMODULE library = nullptr;
  ScriptedPlatform platform;
  AppPlatform platformTable{};
  std::unique_ptr<TestApp> app;
};

TEST_F(AppBridgeTest, ATickOfTheDevicesPageMakesTheseCalls) {
  // Only calls journalled after this mark count, so calls made during SetUp's tick are left out.
  const uint64_t mark = kxtest::JournalMark();
  RunTick(*app);
  std::vector<uint32_t> opcodes, arguments;
  std::vector<int32_t> statuses;
  for (const kxsim::JournalEntry& e : kxtest::JournalSince(mark)) {
    EXPECT_EQ(e.fault, 0u);
    opcodes.push_back(e.opcode);
    arguments.push_back(e.argument);
    statuses.push_back(e.status);
  }
  // Update, count, the three devices' records, the open device's status and
  // its own record (by handle: the stand-in knows no such index), the
  // property count for the Properties tab, then the status box's status.
  const std::vector<uint32_t> expected{5, 6, 7, 7, 7, 10, 7, 11, 10};
  EXPECT_EQ(opcodes, expected);
  EXPECT_EQ(statuses, (std::vector<int32_t>{0, 0, 0, 0, 0, 0, KX_API_VALUE_OUT_OF_RANGE, 0, 0}));
  ASSERT_EQ(arguments.size(), expected.size());
  // Arguments 2 and 4 are the first and third device-record calls, so they carry device indices 0
  // and 2.
  EXPECT_EQ(arguments[2], 0u);
  EXPECT_EQ(arguments[4], 2u);
  // The record fetched by handle passes the app's open handle as its argument.
  EXPECT_EQ(arguments[6], app->Handle);
  EXPECT_EQ(Text(3, 40, 14), L"SDK STATUS: OK");
  EXPECT_EQ(Text(3, 42, 32), L"Device: Korvex GT Pro Wheel Base");
  // 0x3F has the low six bits set.
  EXPECT_EQ(app->AvailablePages, 0x3Fu);
}

TEST_F(AppBridgeTest, TheLibraryRecordsOneTicksTelemetryAsTabled) {
  // F5 selects the page whose tick writes telemetry. Fixing NowMs before the tick makes every
  // written value match the table made for 1234567 ms.
  PressKey(*app, kKeyF5);
  platform.NowMs = 1234567;
  const uint32_t mark = LastWrite();
  RunTick(*app);
  const auto writes = WritesAfter(mark);
  ASSERT_EQ(writes.size(), std::size(kTelemetryAt1234567));
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].handle, app->Handle);
    EXPECT_EQ(writes[i].property_id, 0x2001000u);
    EXPECT_EQ(writes[i].status, 0);
    const std::vector<uint8_t> data(writes[i].data, writes[i].data + writes[i].data_length);
    ExpectTelemetryWrite(writes[i].record, data, kTelemetryAt1234567[i], i);
  }
}

// F3 and a tick open the Properties page. The keys then start an edit, move left three times, type
// 7 and confirm. The next tick shows the new value, and no platform message is raised.
TEST_F(AppBridgeTest, AnEditAndTheForcesReachTheLibrary) {
  PressKey(*app, kKeyF3);
  RunTick(*app);
  for (uint32_t key : std::initializer_list<uint32_t>{kKeyEnter, kKeyLeft, kKeyLeft, kKeyLeft, '7', kKeyEnter}) {
    PressKey(*app, key);
  }
  RunTick(*app);
  EXPECT_EQ(Text(84, 10, 4), L"700 ");
  EXPECT_TRUE(platform.Messages.empty());

  // F4 and '2' act on the forces page. Afterwards, effect slot 1 in the library holds a 60-byte
  // configuration, is playing, and has a loop count of 2.
  PressKey(*app, kKeyF4);
  PressKey(*app, '2');
  RunTick(*app);
  kxsim::SimEffectSlot slot{};
  kxtest::LibraryQuery(library, kxsim::kQueryEffectSlot, 1, &slot, sizeof slot);
  EXPECT_EQ(slot.config_size, 60u);
  EXPECT_EQ(slot.playing, 1u);
  EXPECT_EQ(slot.loop_count, 2u);
}

}  // namespace
