// The bridge in this process against copies of the stand-in SDK library,
// under Wine: the exported functions as a client calls them, the library put
// into the active slot by the same routine the loader uses.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge/diag_recorder.h"
#include "bridge/kx_api.h"
#include "sdklib/sim_library.h"
#include "testing/bridge_seam.h"
#include "testing/sdk_test_support.h"
#include "testing/test_records.h"

namespace {

using kxtest::Guarded;
using kxtest::Journal;
using kxtest::JournalMark;
using kxtest::JournalSince;
using kxtest::LibraryCopy;
using kxtest::Narrow;

// The module holding these tests. Return addresses recorded by the bridge must fall inside it,
// which shows they are the caller's.
HMODULE ThisProgram() { return GetModuleHandleW(nullptr); }

// Each test makes its own library copies. TearDown exits the bridge first, so the active library
// is released before the copies it was loaded from are destroyed.
class BridgeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    kx_api_exit();
    copies_.clear();
  }

  // Makes a configured copy of the library and puts it into the active slot.
  bool Adopt(const std::string& ini) {
    // The name joins the test name and a running count, so two copies in one test never share a
    // name.
    const std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                             std::to_string(copies_.size());
    copies_.push_back(std::make_unique<LibraryCopy>(name, ini));
    EXPECT_TRUE(copies_.back()->Ok());
    // The module is kept in library_ for the direct queries and controls below, separately from
    // the bridge's own slot.
    library_ = LoadLibraryW(copies_.back()->Path().c_str());
    EXPECT_NE(library_, nullptr);
    // Returns false when the library refuses the handshake; see RefusedHandshakeLeavesNoLibrary.
    return kxtest::AdoptLibrary(library_);
  }
  // Clears library_, so it never names a library that has been released.
  void Release(uint32_t reason = kx::kReleaseUnload) {
    kxtest::ReleaseActiveLibrary(reason);
    library_ = nullptr;
  }
  // kx_api_init must succeed before a library can be adopted.
  void Start(const std::string& ini = "") {
    ASSERT_EQ(kx_api_init(0x100, nullptr), 0);
    ASSERT_TRUE(Adopt(ini));
  }
  int64_t Control(uint32_t control, uint64_t argument) { return kxtest::LibraryControl(library_, control, argument); }
  // EXPECT rather than ASSERT: a failed open yields handle 0 and the test goes on.
  uint32_t Open(int32_t index) {
    uint32_t handle = 0;
    EXPECT_EQ(kx_api_open_device(index, &handle), 0);
    return handle;
  }
  // The diagnostic log the current library was given, as (opcode, code, detail).
  struct Logged {
    kx::DiagLogHeader Header{};
    std::vector<kx::DiagEntry> Entries;
  };
  // The log is a 12-byte header followed by 32-byte entries. The loop stops at Count or at the
  // last entry wholly inside the n bytes returned. For example, n = 76 holds 12 + 2*32 bytes, so
  // at most two entries are read. An answer shorter than the header gives an empty log.
  Logged LastLog() {
    std::vector<uint8_t> bytes(4096);
    const uint32_t n = kxtest::LibraryQuery(library_, kxsim::kQueryLastLog, 0, bytes.data(), 4096);
    Logged log;
    if (n < sizeof log.Header) return log;
    std::memcpy(&log.Header, bytes.data(), sizeof log.Header);
    for (uint32_t i = 0; i < log.Header.Count && 12 + (i + 1) * 32 <= n; ++i) {
      kx::DiagEntry e;
      std::memcpy(&e, bytes.data() + 12 + i * 32, sizeof e);
      log.Entries.push_back(e);
    }
    return log;
  }

  // The unique_ptr keeps each copy at a fixed address while the vector grows, until TearDown
  // clears it.
  std::vector<std::unique_ptr<LibraryCopy>> copies_;
  HMODULE library_ = nullptr;
};

// A capacity of 8 exceeds the five errors recorded in RecordedErrorsReachTheNextLibrary, so none
// of them are dropped.
const char kDiagnosticsOn[] = "diagnostics=1\ndiagnostics_capacity=8\n";

// Even the null effect state passed to force_set_effect_state gives NOT_INITIALIZED, so the state
// check comes before that argument check.
TEST_F(BridgeTest, BeforeInitEveryFunctionIsNotInitialised) {
  uint32_t word = 7;
  int32_t count = 7;
  kx_api_device_info info{};
  info.size = sizeof info;
  const std::function<int32_t()> calls[] = {
      [&] { return kx_api_exit(); },
      [&] { return kx_api_update(0, &word); },
      [&] { return kx_api_get_device_count(&count); },
      [&] { return kx_api_get_device_info(0, &info); },
      [&] { return kx_api_open_device(0, &word); },
      [&] { return kx_api_close_device(1); },
      [&] { return kx_api_get_device_status(1); },
      [&] { return kx_api_get_properties(1, 0, &info); },
      [&] { return kx_api_set_properties(1, 0, &info); },
      [&] { return kx_api_get_input_state(1, &info, 16); },
      [&] { return kx_api_read_input_states(1, &info, 16, &word); },
      [&] { return kx_api_force_config_effect(1, 0, &info); },
      [&] { return kx_api_force_set_effect_state(1, 0, nullptr); },
  };
  for (const auto& call : calls) EXPECT_EQ(call(), KX_API_NOT_INITIALIZED);
  // Like every return that copied nothing, a refusal leaves 0 in the outputs.
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(info.size, sizeof info) << "a record is left alone";
}

TEST_F(BridgeTest, InitChecksFlagsThenState) {
  int dummy;
  EXPECT_EQ(kx_api_init(0x1000, nullptr), KX_API_INVALID_ARG);
  EXPECT_EQ(kx_api_init(0, &dummy), KX_API_INVALID_ARG);
  EXPECT_EQ(kx_api_init(0xF00, nullptr), KX_API_OK);
  EXPECT_EQ(kx_api_init(0x100, nullptr), KX_API_ALREADY_INITIALIZED);

  // No library yet: the status word says so, forwarded calls are turned away.
  uint32_t changes = 9;
  int32_t count = 9;
  const uint64_t mark = JournalMark();
  // With no library, update answers with the waiting status and forwarded calls get
  // DRIVER_UPDATE_IN_PROGRESS. The empty journal shows that nothing was sent.
  EXPECT_EQ(kx_api_update(0, &changes), KX_API_WAITING_SDK_CONNECTION);
  EXPECT_EQ(kx_api_get_device_count(&count), KX_API_DRIVER_UPDATE_IN_PROGRESS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(changes, 0u);
  EXPECT_TRUE(JournalSince(mark).empty());

  EXPECT_EQ(kx_api_exit(), KX_API_OK);
  // A second exit is refused, and a later init starts the bridge again from scratch.
  EXPECT_EQ(kx_api_exit(), KX_API_NOT_INITIALIZED);
  count = 256;
  EXPECT_EQ(kx_api_get_device_count(&count), KX_API_NOT_INITIALIZED);
  EXPECT_EQ(count, 0) << "after kx_api_exit too";
  EXPECT_EQ(kx_api_init(0x100, nullptr), KX_API_OK) << "a bridge can start again";
}

TEST_F(BridgeTest, RecordedErrorsReachTheNextLibrary) {
  Start(kDiagnosticsOn);
  int dummy;
  const uint32_t before = Journal().releases.load();
  // This init comes after Start, yet it gets INVALID_ARG and not ALREADY_INITIALIZED, so the flags
  // are checked before the state.
  EXPECT_EQ(kx_api_init(0x1000, nullptr), KX_API_INVALID_ARG);
  EXPECT_EQ(kx_api_init(0, &dummy), KX_API_INVALID_ARG);
  EXPECT_EQ(kx_api_init(0x1001, &dummy), KX_API_INVALID_ARG);
  EXPECT_EQ(kx_api_init(0x100, nullptr), KX_API_ALREADY_INITIALIZED);
  EXPECT_EQ(kx_api_get_device_count(nullptr), KX_API_INVALID_ARG);

  // A fresh library that asks for diagnostics receives them after its handshake.
  Release();
  // Release sends exactly one release to the library.
  EXPECT_EQ(Journal().releases.load(), before + 1);
  ASSERT_TRUE(Adopt(kDiagnosticsOn));
  const Logged log = LastLog();
  // The three bad init calls carry details 1, 2 and 3 in order, the repeated init detail 0, and
  // the null count pointer detail 1 under its own opcode.
  EXPECT_EQ(log.Header.Count, 5u);
  EXPECT_EQ(log.Header.EntrySize, 32u);
  EXPECT_EQ(log.Header.Dropped, 0u);
  const uint32_t opcodes[] = {3, 3, 3, 3, 6};
  const int32_t codes[] = {-2, -2, -2, -4, -2};
  const uint32_t details[] = {1, 2, 3, 0, 1};
  ASSERT_EQ(log.Entries.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const kx::DiagEntry& e = log.Entries[i];
    EXPECT_EQ(+e.Opcode, opcodes[i]) << i;
    EXPECT_EQ(+e.Status, codes[i]) << i;
    EXPECT_EQ(+e.Detail, details[i]) << i;
    EXPECT_EQ(+e.ThreadId, GetCurrentThreadId());
    EXPECT_TRUE(kxtest::InModule(ThisProgram(), e.ReturnAddress)) << "the caller's address";
    if (i > 0) {
      // Counters never decrease in the order the errors were recorded.
      EXPECT_GE(+e.Counter, +log.Entries[i - 1].Counter);
    }
  }
}

TEST_F(BridgeTest, RecorderKeepsTheNewestUpToTheLibrarysCapacity) {
  Start("diagnostics=1\ndiagnostics_capacity=2\n");
  kx_api_device_info info{};
  // Four bytes short of the 1608-byte record the C check reports, so the call is refused.
  info.size = 1604;
  EXPECT_EQ(kx_api_get_device_info(0, &info), KX_API_INVALID_ARG);
  EXPECT_EQ(kx_api_open_device(0, nullptr), KX_API_INVALID_ARG);
  EXPECT_EQ(kx_api_read_input_states(1, nullptr, 16, nullptr), KX_API_INVALID_ARG);
  Release();
  // The next copy asks for 8 entries, yet only 2 arrive. The recorder kept as many as the library
  // active when the errors happened allowed, dropping the oldest.
  ASSERT_TRUE(Adopt(kDiagnosticsOn));
  const Logged log = LastLog();
  EXPECT_EQ(log.Header.Count, 2u);
  EXPECT_EQ(log.Header.EntrySize, 32u);
  EXPECT_EQ(log.Header.Dropped, 1u);
  ASSERT_EQ(log.Entries.size(), 2u);
  EXPECT_EQ(+log.Entries[0].Opcode, 8u);
  EXPECT_EQ(+log.Entries[0].Detail, 2u);
  EXPECT_EQ(+log.Entries[1].Opcode, 14u);
  EXPECT_EQ(+log.Entries[1].Detail, 10u);
}

TEST_F(BridgeTest, NothingIsRecordedWithDiagnosticsOff) {
  // Diagnostics are off both when the setting is absent and when the capacity is 0.
  for (const char* off : {"", "diagnostics=1\ndiagnostics_capacity=0\n"}) {
    SCOPED_TRACE(off);
    Start(off);
    EXPECT_EQ(kx_api_get_device_count(nullptr), KX_API_INVALID_ARG) << "the error return is unchanged";
    EXPECT_EQ(kx_api_open_device(0, nullptr), KX_API_INVALID_ARG);
    Release();
    const uint64_t mark = JournalMark();
    ASSERT_TRUE(Adopt(kDiagnosticsOn));
    // The adopted copy asks for diagnostics, but no request handing over a log follows.
    for (const kxsim::JournalEntry& e : JournalSince(mark)) EXPECT_NE(e.opcode, 2u) << "no log to hand over";
    // Exit at the end of each pass lets the next Start's init succeed.
    EXPECT_EQ(kx_api_exit(), 0);
  }
}

TEST_F(BridgeTest, SessionAgainstTheLibrary) {
  Start();
  const uint64_t mark = JournalMark();
  uint32_t changes = 5;
  EXPECT_EQ(kx_api_update(0, &changes), 0);
  EXPECT_EQ(changes, 0u);
  int32_t count = 0;
  ASSERT_EQ(kx_api_get_device_count(&count), 0);
  ASSERT_EQ(count, 3);
  const char* names[] = {"Korvex GT Pro Wheel Base", "Korvex Load Cell Pedals", "Korvex Button Box"};
  for (int32_t i = 0; i < count; ++i) {
    kx_api_device_info info{};
    info.size = sizeof info;
    ASSERT_EQ(kx_api_get_device_info(i, &info), 0);
    EXPECT_EQ(Narrow(info.name), names[i]);
    EXPECT_EQ(+info.VID, 0x37A5);
  }
  const uint32_t wheel = Open(0);
  EXPECT_EQ(kx_api_get_device_status(wheel), 0);

  kx_api_property_value value{};
  value.size = sizeof value;
  ASSERT_EQ(kx_api_get_properties(wheel, KX_API_PROPERTY_COUNT, &value), 0);
  EXPECT_EQ(+value.i32, 7);
  kx_api_property_info description{};
  description.size = sizeof description;
  ASSERT_EQ(kx_api_get_properties(wheel, 0x0104, &description), 0);
  EXPECT_EQ(Narrow(description.name), "Damper Level");
  EXPECT_EQ(+description.value.kind, KX_API_VALUE_F64);
  EXPECT_DOUBLE_EQ(+description.real_max, 1.0);
  value.kind = KX_API_VALUE_I32;
  value.i32 = 270;
  EXPECT_EQ(kx_api_set_properties(wheel, 0x0101, &value), 0);
  value.i32 = 0;
  ASSERT_EQ(kx_api_get_properties(wheel, 0x0101, &value), 0);
  EXPECT_EQ(+value.i32, 270);

  kx_api_input_state state{};
  ASSERT_EQ(kx_api_get_input_state(wheel, &state, sizeof state), 0);
  EXPECT_EQ(+state.connection_count, 1u);
  kx_api_dijoystate2 di{};
  ASSERT_EQ(kx_api_get_input_state(wheel, &di, sizeof di), 0);
  EXPECT_EQ(+di.rgdwPOV[1], 0xFFFFFFFFu) << "one hat only";
  std::vector<kx_api_xinput_state> history(64);
  uint32_t items = 64;
  // The library is forced to return 5 history items, although 64 fit.
  Control(kxsim::kControlHistoryCount, 5);
  ASSERT_EQ(kx_api_read_input_states(wheel, history.data(), sizeof history[0], &items), 0);
  EXPECT_EQ(items, 5u);

  kx_api_effect_constant constant{};
  constant.header.size = sizeof constant;
  constant.header.duration = -1;
  constant.magnitude = 0.2f;
  EXPECT_EQ(kx_api_force_config_effect(wheel, 0, &constant), 0);
  const kx_api_effect_state start{sizeof(kx_api_effect_state), KX_API_EFFECT_START, 0};
  EXPECT_EQ(kx_api_force_set_effect_state(wheel, 0, &start), 0);
  kxsim::SimEffectSlot slot{};
  kxtest::LibraryQuery(library_, kxsim::kQueryEffectSlot, 0, &slot, sizeof slot);
  EXPECT_EQ(+slot.config_size, 44u);
  EXPECT_EQ(+slot.playing, 1u);

  EXPECT_EQ(kx_api_close_device(wheel), 0);
  EXPECT_EQ(kx_api_get_device_status(wheel), KX_API_INVALID_HANDLE);

  // Every request crossed the channel soundly, with the caller's address.
  const std::vector<kxsim::JournalEntry> seen = JournalSince(mark);
  // Every entry must carry no fault and a return address in this program. Any block the bridge
  // made for a call must have been released by the end.
  ASSERT_GE(seen.size(), 15u);
  for (const kxsim::JournalEntry& e : seen) {
    EXPECT_EQ(e.fault, 0u) << "opcode " << e.opcode;
    EXPECT_TRUE(kxtest::InModule(ThisProgram(), e.return_address)) << "opcode " << e.opcode;
    if (e.block_address != 0) {
      EXPECT_TRUE(kxtest::BlockReleased(e.block_address)) << "opcode " << e.opcode;
    }
  }
}

TEST_F(BridgeTest, LongerBlocksThanTheRecordAreCutAndReleased) {
  Start();
  const uint32_t wheel = Open(0);
  // The library answers with blocks 64 bytes longer than the records. The bridge must copy only
  // the record's size.
  ASSERT_EQ(Control(kxsim::kControlOversizeBlocks, 64), 0);
  const uint64_t mark = JournalMark();

  Guarded<sizeof(kx_api_property_value)> value(sizeof(kx_api_property_value));
  const uint64_t clientBuffer = 0x123456789ABCull;
  // The 8 bytes at offset 44 hold a client buffer address that the copy back must not overwrite.
  std::memcpy(value.Record + 44, &clientBuffer, 8);
  ASSERT_EQ(kx_api_get_properties(wheel, 0x0102, value.Record), 0);
  EXPECT_TRUE(value.GuardIntact());
  uint64_t kept;
  std::memcpy(&kept, value.Record + 44, 8);
  EXPECT_EQ(kept, clientBuffer) << "the client's buffer address survives the copy";
  int32_t strength;
  std::memcpy(&strength, value.Record + 12, 4);
  EXPECT_EQ(strength, 80);

  Guarded<sizeof(kx_api_property_info)> info(sizeof(kx_api_property_info));
  ASSERT_EQ(kx_api_get_properties(wheel, 0x0102, info.Record), 0);
  EXPECT_TRUE(info.GuardIntact());
  Guarded<sizeof(kx_api_xinput_state)> x;
  ASSERT_EQ(kx_api_get_input_state(wheel, x.Record, sizeof(kx_api_xinput_state)), 0);
  EXPECT_TRUE(x.GuardIntact());

  const std::vector<kxsim::JournalEntry> seen = JournalSince(mark);
  // Exactly three calls were sent, each with its own block, and every block was released despite
  // the oversize answers.
  ASSERT_EQ(seen.size(), 3u);
  for (const kxsim::JournalEntry& e : seen) {
    ASSERT_NE(e.block_address, 0u);
    EXPECT_TRUE(kxtest::BlockReleased(e.block_address)) << "opcode " << e.opcode;
  }
}

TEST_F(BridgeTest, InputHistoryIsCopiedOnlyWhenItFits) {
  Start();
  const uint32_t pad = Open(2);
  struct Case {
    uint32_t ForcedCount;
    uint32_t ForcedItemSize;
    uint32_t Expected;
  };
  // 256 and 255 items fit the 256 given and are copied. 257 and 1000 give 0 items. An item size of
  // 272 with 10 items also gives 0, so a history that does not fit is not partly copied.
  const Case cases[] = {{256, 0, 256}, {255, 0, 255}, {257, 0, 0}, {1000, 0, 0}, {10, 272, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ForcedCount << "/" << c.ForcedItemSize);
    Control(kxsim::kControlHistoryCount, c.ForcedCount);
    Control(kxsim::kControlHistoryItemSize, c.ForcedItemSize);
    Guarded<256 * sizeof(kx_api_xinput_state)> states;
    uint32_t count = 256;
    const uint64_t mark = JournalMark();
    ASSERT_EQ(kx_api_read_input_states(pad, states.Record, sizeof(kx_api_xinput_state), &count), 0);
    EXPECT_EQ(count, c.Expected);
    EXPECT_TRUE(states.GuardIntact());
    const std::vector<kxsim::JournalEntry> seen = JournalSince(mark);
    // Each case still sends exactly one request, and its block is released whether or not anything
    // was copied.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(kxtest::BlockReleased(seen[0].block_address));
    if (c.Expected != 0) {
      kx_api_xinput_state last;
      std::memcpy(&last, states.Record + (c.Expected - 1) * sizeof last, sizeof last);
      EXPECT_NE(+last.dwPacketNumber, 0x11111111u) << "items were copied";
    }
  }
}

// Arguments the bridge can check itself are refused before anything is sent. The journal stays
// empty and the count output is zeroed.
TEST_F(BridgeTest, RefusedArgumentsSendNothing) {
  Start();
  kx_api_device_info info{};
  info.size = 1604;
  uint32_t word = 3;
  const uint64_t mark = JournalMark();
  EXPECT_EQ(kx_api_get_device_info(0, &info), KX_API_INVALID_ARG);
  EXPECT_EQ(kx_api_get_device_info(0, nullptr), KX_API_INVALID_ARG);
  EXPECT_EQ(kx_api_get_properties(1, 0, nullptr), KX_API_INVALID_ARG);
  EXPECT_EQ(kx_api_update(0, nullptr), KX_API_INVALID_ARG);
  EXPECT_EQ(kx_api_get_device_count(nullptr), KX_API_INVALID_ARG);
  EXPECT_EQ(kx_api_open_device(0, nullptr), KX_API_INVALID_ARG);
  EXPECT_EQ(kx_api_get_input_state(1, nullptr, 16), KX_API_INVALID_ARG);
  EXPECT_EQ(kx_api_read_input_states(1, nullptr, 16, &word), KX_API_INVALID_ARG);
  EXPECT_EQ(word, 0u);
  EXPECT_TRUE(JournalSince(mark).empty());
  // Records the library reads in place: a null one reaches it and is refused there.
  EXPECT_EQ(kx_api_set_properties(Open(0), 0x0101, nullptr), KX_API_ERROR_TALK_PTR);
}

// A library that refuses the handshake leaves the bridge in its no-library state.
TEST_F(BridgeTest, RefusedHandshakeLeavesNoLibrary) {
  ASSERT_EQ(kx_api_init(0x100, nullptr), 0);
  const uint32_t unloads = Journal().unloads.load();
  EXPECT_FALSE(Adopt("accept_handshake=0\n"));
  uint32_t changes;
  int32_t count = 5;
  EXPECT_EQ(kx_api_update(0, &changes), KX_API_WAITING_SDK_CONNECTION);
  EXPECT_EQ(kx_api_get_device_count(&count), KX_API_DRIVER_UPDATE_IN_PROGRESS);
  EXPECT_EQ(count, 0);
  const uint64_t mark = JournalMark();
  EXPECT_EQ(kx_api_exit(), 0);
  // Exit then sends no release to it, yet it is still unloaded once.
  EXPECT_TRUE(JournalSince(mark).empty()) << "no release for a library never introduced";
  EXPECT_EQ(Journal().unloads.load(), unloads + 1) << "but it is unloaded";
}

// The handshake is accepted, but with the ready word 0, update keeps reporting the waiting status.
// Forwarded calls still reach the library, which answers three devices.
TEST_F(BridgeTest, HandshakeWithoutReadyWordKeepsWaiting) {
  ASSERT_EQ(kx_api_init(0x100, nullptr), 0);
  ASSERT_TRUE(Adopt("ready_word=0\n"));
  uint32_t changes;
  int32_t count = 0;
  EXPECT_EQ(kx_api_update(0, &changes), KX_API_WAITING_SDK_CONNECTION);
  EXPECT_EQ(kx_api_get_device_count(&count), 0) << "the library itself answers";
  EXPECT_EQ(count, 3);
}

TEST_F(BridgeTest, ExitReleasesTheLibrary) {
  Start();
  const uint64_t mark = JournalMark();
  const uint32_t unloads = Journal().unloads.load();
  EXPECT_EQ(kx_api_exit(), 0);
  const std::vector<kxsim::JournalEntry> seen = JournalSince(mark);
  ASSERT_EQ(seen.size(), 1u);
  // Exit sends exactly one request, opcode 4 with reason 0, and unloads the library once.
  EXPECT_EQ(seen[0].opcode, 4u);
  EXPECT_EQ(seen[0].argument, 0u) << "reason 0: exit";
  EXPECT_EQ(Journal().unloads.load(), unloads + 1);
}

// The order matters: state is collected while the first library is still active, then it is
// released staged. The next Adopt hands the state over and the bridge drops its copy.
TEST_F(BridgeTest, StateGoesFromOneLibraryToTheNext) {
  Start();
  const uint32_t wheel = Open(0);
  kx_api_property_value value{};
  value.size = sizeof value;
  value.kind = KX_API_VALUE_I32;
  value.i32 = 450;
  ASSERT_EQ(kx_api_set_properties(wheel, 0x0101, &value), 0);

  ASSERT_TRUE(kxtest::CollectActiveLibraryState());
  kxtest::ReleaseActiveLibrary(kx::kReleaseStaged);
  const uint64_t mark = JournalMark();
  ASSERT_TRUE(Adopt(""));
  EXPECT_FALSE(kxtest::HoldsLibraryState()) << "handed over and dropped";

  // The next library took the devices, values and the client's open handle.
  bool tookState = false;
  for (const kxsim::JournalEntry& e : JournalSince(mark)) tookState |= e.opcode == 1 && e.status == 0;
  EXPECT_TRUE(tookState);
  uint8_t blob[8] = {};
  EXPECT_GT(kxtest::LibraryQuery(library_, kxsim::kQueryTakenState, 0, blob, sizeof blob), 8u);
  EXPECT_EQ(std::memcmp(blob, "KXSB", 4), 0) << "the blob the first library wrote";
  // The handle opened under the first library still works under the second, and the value 450 set
  // before the swap is read back.
  EXPECT_EQ(kx_api_get_device_status(wheel), 0);
  value.i32 = 0;
  ASSERT_EQ(kx_api_get_properties(wheel, 0x0101, &value), 0);
  EXPECT_EQ(+value.i32, 450);
}

TEST_F(BridgeTest, EachCopyAnswersWithItsVersionAndSettings) {
  ASSERT_EQ(kx_api_init(0x100, nullptr), 0);
  ASSERT_TRUE(Adopt("swap_delay_ms=1234\n"));
  kx::HandshakeInput introduced{};
  ASSERT_EQ(kxtest::LibraryQuery(library_, kxsim::kQueryLastHandshake, 0, &introduced, sizeof introduced),
            sizeof introduced);
  EXPECT_EQ(+introduced.LowestInterfaceVersion, 0x100u);
  EXPECT_EQ(+introduced.BridgeVersion, 0x122u);
  EXPECT_EQ(+introduced.BridgeVersionAgain, 0x122u);
  EXPECT_EQ(+introduced.InitFlags, 0x100u) << "the flags given to kx_api_init";
  EXPECT_EQ(kxtest::ActiveAnswer().Word0, 0x01030000u) << "the built copy's file version, 1.3.0.0";
  EXPECT_EQ(kxtest::ActiveAnswer().SwapDelayMs, 1234u);
  // After a good handshake the status word is 0.
  EXPECT_EQ(kxtest::StatusWord(), 0);
  Release();

  ASSERT_TRUE(Adopt("version=2.0.7.1\n"));
  EXPECT_EQ(kxtest::ActiveAnswer().Word0, 0x02000701u);
  Release();

  // Another built copy carries another file version in its resource.
  HMODULE older = LoadLibraryW(kxtest::BuildOutput(L"sdklib-copies\\1.2.0.5\\kx_api_lib_x64.dll").c_str());
  ASSERT_NE(older, nullptr);
  ASSERT_TRUE(kxtest::AdoptLibrary(older));
  EXPECT_EQ(kxtest::ActiveAnswer().Word0, 0x01020005u);
}

// Clients keep calling while libraries come and go: no call ever reaches a
// library after its release, and every call ends with a status.
TEST_F(BridgeTest, CallsNeverReachAReleasedLibrary) {
  // Handle 0x101 is never opened, so a call a library answers gives INVALID_HANDLE and a call with
  // no library gives DRIVER_UPDATE_IN_PROGRESS. Any other status counts as unexpected.
  ASSERT_EQ(kx_api_init(0x100, nullptr), 0);
  const uint64_t mark = JournalMark();
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::atomic<uint64_t> answered{0};
  auto client = [&] {
    while (!stop.load()) {
      const int32_t status = kx_api_get_device_status(0x101);
      if (status != KX_API_INVALID_HANDLE && status != KX_API_DRIVER_UPDATE_IN_PROGRESS) unexpected.fetch_add(1);
      if (status == KX_API_INVALID_HANDLE) answered.fetch_add(1);
      SwitchToThread();
    }
  };
  std::thread a(client), b(client);
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(Adopt(""));
    const uint64_t seen = answered.load();
    while (answered.load() < seen + 2) SwitchToThread();  // the clients reached this library
    Release();
  }
  stop.store(true);
  a.join();
  b.join();
  EXPECT_EQ(unexpected.load(), 0);

  std::map<uint32_t, uint64_t> releasedAt;  // load number -> sequence of its release
  const std::vector<kxsim::JournalEntry> seen = JournalSince(mark);
  for (const kxsim::JournalEntry& e : seen) {
    if (e.opcode == 4) releasedAt[e.load_number] = e.sequence;
  }
  // Eight adoptions give eight loads, each released once.
  EXPECT_EQ(releasedAt.size(), 8u);
  for (const kxsim::JournalEntry& e : seen) {
    // Each entry with opcode 5 or higher must come before the release of its load. A load with no
    // release would read 0 from the map and fail.
    if (e.opcode >= 5) {
      EXPECT_LT(e.sequence, releasedAt[e.load_number]) << "load " << e.load_number;
    }
  }
}

}  // namespace
