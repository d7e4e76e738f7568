// The stand-in SDK library behind the bridge's own forwarding code and request
// encoder, natively: every request crosses the real channel (scrambled, with
// its authentication word) and is read back by the library's own reader.
#include "sdklib/sim_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/forward.h"
#include "bridge/talk_request.h"
#include "testing/test_records.h"
#include "common/program_constants.h"
#include "sdklib/sim_devices.h"

namespace kx {
namespace {

using kxsim::SimLibrary;

// One clock for both sides: a fixed UTC time of day.
constexpr uint64_t kUtcMsOfDay = 45296789;  // 12:34:56.789

// Blocks the library hands out, with their sizes (the bridge asks how much of
// a block it may read).
std::mutex g_pages_lock;
// Each block the library hands out, keyed by its address and holding its size in bytes. The port's
// size callback answers from this map and reports 0 for any address it does not hold. The lock is
// needed because pages are handed out and looked up from several threads in the concurrent test.
std::map<uint64_t, uint32_t> g_pages;

struct Host {
  // Uses calloc because SimHost promises zeroed pages. The size is recorded under the lock, so the
  // bridge can later ask how much of the block it may read.
  static void* Pages(uint32_t bytes) {
    void* p = std::calloc(1, bytes);
    std::lock_guard<std::mutex> hold(g_pages_lock);
    g_pages[reinterpret_cast<uintptr_t>(p)] = bytes;
    return p;
  }
  // Erases the entry before freeing the memory. If it freed first, another thread's calloc could
  // get the same address and register it, and this erase would then remove that new entry.
  static void ReleasePages(uint64_t address) {
    {
      std::lock_guard<std::mutex> hold(g_pages_lock);
      g_pages.erase(address);
    }
    std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
  }
  // State blobs come from malloc, so whoever takes one over must release it with std::free, as the
  // state test does after opcode TakeState.
  static void* Heap(uint32_t bytes) { return std::malloc(bytes); }
  // Host time stands at 0, because the session's library runs on the manual clock and its time
  // moves only through SetTime.
  static uint64_t Now() { return 0; }
  static uint64_t Utc() { return kUtcMsOfDay; }
  static uint32_t Thread() { return 7; }
  // Fields follow SimHost's order: pages, state blob, now, UTC, thread id. The null hold_handshake
  // means the handshake never blocks.
  static constexpr kxsim::SimHost kHost{Pages, Heap, Now, Utc, Thread, nullptr};
};

// The library the talk entry below reaches.
thread_local SimLibrary* g_library = nullptr;
// A plain function pointer carries no context, so the library is reached through g_library. That
// variable is thread-local, so every thread that issues requests must set it first, as the poll
// lambda does.
uint64_t TalkEntryPoint(uint32_t auth, const void* request) { return kxsim::SimTalk(*g_library, auth, request); }

// Each test gets a fresh journal and a library with load number 1. Requests go through the real
// encoder, scrambler and authentication word before the library decodes them.
class SimSession : public ::testing::Test {
 protected:
  void SetUp() override {
    journal = std::make_unique<kxsim::SimJournal>();
    kxsim::SimConfig config;
    // The manual clock keeps input samples and timestamps at exactly the values set by SetTime, so
    // the tests can assert them.
    config.manual_clock = true;
    // The library echoes this value as handshake word 0, which the first test checks.
    config.version_word = 0x01030000;
    library = kxsim::SimCreate(config, Host::kHost, journal.get(), 1);
    g_library = library;
  }
  // Tests that replace the library must store the replacement in `library`, or this leaks it and
  // destroys a stale one.
  void TearDown() override { kxsim::SimDestroy(library); }

  // Each call advances the test's performance counter by 977, so every request carries a fresh
  // value. The first call sends 978, and its second context field is 978 % 32768 = 978; the second
  // call sends 1955.
  int32_t Issue(uint32_t opcode, const void* in, uint32_t in_len, void* out, uint32_t out_len) {
    const uint64_t now = counter.fetch_add(977) + 977;
    return IssueTalk(TalkEntryPoint, TalkCall{opcode, in, in_len, out, out_len},
                     TalkContext{now, static_cast<uint32_t>(now % 32768), 0x7FF6AA00, kUtcMsOfDay});
  }
  // The library answers word 2 as previous_word2 + 1, so passing 41 yields 42. The handshake must
  // succeed before any client opcode, which is otherwise refused as not initialized.
  InitAnswer Handshake(uint32_t previous_word2 = 0) {
    const HandshakeInput in{kInterfaceVersionLowest, kBridgeVersion, kBridgeVersion, 0x100, {0, 0, previous_word2}};
    InitAnswer answer{};
    EXPECT_EQ(Issue(kOpHandshake, &in, sizeof in, &answer, sizeof answer), 0);
    return answer;
  }
  void SetTime(uint64_t ms) { kxsim::SimControl(*library, kxsim::kControlSetTime, ms); }

  // Builds the port the forwarding code talks through. Calls go to Issue, releases go to
  // Host::ReleasePages, and size queries go to g_pages. The fourth callback hands the code back
  // unchanged, and the fifth answers 0.
  TalkPort Port() {
    return TalkPort{0,
                    this,
                    [](void* c, const TalkCall& call, uint64_t) {
                      auto* self = static_cast<SimSession*>(c);
                      return self->Issue(call.Opcode, call.Input, call.InputLength, call.Output, call.OutputLength);
                    },
                    [](void*, uint64_t address) { Host::ReleasePages(address); },
                    [](void*, uint64_t address) -> uint64_t {
                      std::lock_guard<std::mutex> hold(g_pages_lock);
                      auto found = g_pages.find(address);
                      return found == g_pages.end() ? 0 : found->second;
                    },
                    [](void*, uint32_t, int32_t code, uint32_t, uint64_t) { return code; },
                    [](void*) { return 0; }, nullptr};
  }
  // EXPECT does not stop the test, so a failed open still returns, with handle 0.
  uint32_t Open(int32_t index) {
    uint32_t handle = 0;
    EXPECT_EQ(ForwardOpenDevice(Port(), index, &handle, 0), 0);
    EXPECT_NE(handle, 0u);
    return handle;
  }
  // The record's size field must be set before the call. Status is optional and returned only when
  // a pointer is given.
  kx_api_property_value ReadValue(uint32_t handle, uint32_t id, int32_t* status = nullptr) {
    kx_api_property_value v{};
    v.size = sizeof v;
    const int32_t s = ForwardGetProperties(Port(), handle, id, &v, 0);
    if (status != nullptr) *status = s;
    return v;
  }
  // The journal is a ring: `written` counts every entry ever made, so (n - 1) % kJournalCapacity
  // is the slot of the newest one. At least one entry must have been written before calling this.
  const kxsim::JournalEntry& LastJournalEntry() {
    const uint64_t n = journal->written.load();
    return journal->entries[(n - 1) % kxsim::kJournalCapacity];
  }

  std::unique_ptr<kxsim::SimJournal> journal;
  SimLibrary* library = nullptr;
  // Starts at 1, so the first request's counter value is 978.
  std::atomic<uint64_t> counter{1};  // the performance counter of the test
};

using kxtest::Narrow;

// The device count is refused before the handshake and answers 3 after it, the devices a fresh
// library starts with. With diagnostics off, word 1 is the ready word and the capacity is 0; the
// swap delay is the default 500.
TEST_F(SimSession, HandshakeAnswersAndRefusesCallsBeforeIt) {
  int32_t count = -1;
  EXPECT_EQ(ForwardGetDeviceCount(Port(), &count, 0), KX_API_NOT_INITIALIZED);
  const InitAnswer answer = Handshake(41);
  EXPECT_EQ(+answer.Word0, 0x01030000u);
  EXPECT_EQ(+answer.DiagnosticsTag, 0x31594452u) << "ready, diagnostics off";
  EXPECT_EQ(+answer.Word2, 42u) << "counts the libraries before it";
  EXPECT_EQ(+answer.DiagnosticsCapacity, 0u);
  EXPECT_EQ(+answer.SwapDelayMs, 500u);
  EXPECT_EQ(ForwardGetDeviceCount(Port(), &count, 0), 0);
  EXPECT_EQ(count, 3);
}

TEST_F(SimSession, DevicesPropertiesInputsAndEffects) {
  Handshake();
  kx_api_device_info info{};
  info.size = sizeof info;
  ASSERT_EQ(ForwardGetDeviceInfo(Port(), 0, &info, 0), 0);
  EXPECT_EQ(Narrow(info.name), "Korvex GT Pro Wheel Base");
  EXPECT_EQ(Narrow(info.serial), "KX0410-000001");
  EXPECT_EQ(+info.VID, kxsim::kVendorId);
  EXPECT_EQ(+info.PID, 0x0410);
  EXPECT_EQ(+info.KXFlags & KX_API_KXFLAG_FORCE_FEEDBACK, 1u);
  EXPECT_EQ(+info.axes, 4);
  EXPECT_EQ(+info.FSlots, 16);
  // Index 3 is out of range because only indices 0 to 2 exist.
  EXPECT_EQ(ForwardGetDeviceInfo(Port(), 3, &info, 0), KX_API_VALUE_OUT_OF_RANGE);

  const uint32_t wheel = Open(0);
  EXPECT_EQ(ForwardGetDeviceStatus(Port(), wheel, 0), 0);

  // Properties: count, ids by index, description, value; writes with ranges.
  EXPECT_EQ(+ReadValue(wheel, KX_API_PROPERTY_COUNT).i32, 7);
  // The count is 7, so index 3 is the fourth property, 0x0104, and index 7 is one past the last
  // valid index, 6.
  EXPECT_EQ(+ReadValue(wheel, KX_API_PROPERTY_BY_INDEX + 3).i32, 0x0104);
  int32_t status;
  ReadValue(wheel, KX_API_PROPERTY_BY_INDEX + 7, &status);
  EXPECT_EQ(status, KX_API_VALUE_OUT_OF_RANGE);
  kx_api_property_info description{};
  description.size = sizeof description;
  ASSERT_EQ(ForwardGetProperties(Port(), wheel, 0x0101, &description, 0), 0);
  EXPECT_EQ(Narrow(description.name), "Rotation Range");
  EXPECT_EQ(+description.access, 3u);
  EXPECT_EQ(+description.value.kind, KX_API_VALUE_I32);
  EXPECT_EQ(+description.value.i32, 900);
  EXPECT_EQ(+description.range_present, 1);
  EXPECT_EQ(+description.range_min, 90);
  EXPECT_EQ(+description.range_max, 1080);
  EXPECT_EQ(+description.default_i32, 900);

  kx_api_property_value write{};
  write.size = sizeof write;
  write.kind = KX_API_VALUE_I32;
  write.i32 = 540;
  // 540 lies within the range 90..1080, while 1081 exceeds range_max. Property 0x0103 has no write
  // access, and a null value record is refused before any property is touched.
  EXPECT_EQ(ForwardSetProperties(Port(), wheel, 0x0101, &write, 0), 0);
  EXPECT_EQ(+ReadValue(wheel, 0x0101).i32, 540);
  write.i32 = 1081;
  EXPECT_EQ(ForwardSetProperties(Port(), wheel, 0x0101, &write, 0), KX_API_VALUE_OUT_OF_RANGE);
  EXPECT_EQ(ForwardSetProperties(Port(), wheel, 0x0103, &write, 0), KX_API_INVALID_ARG) << "read-only";
  EXPECT_EQ(ForwardSetProperties(Port(), wheel, 0x0101, nullptr, 0), KX_API_ERROR_TALK_PTR);

  const kx_api_property_value hex = ReadValue(wheel, 0x0103);
  EXPECT_EQ(+hex.kind, KX_API_VALUE_U32);
  EXPECT_EQ(+hex.u32, 0x01020304u);
  // A hex (U32) value is also readable through the i32 slot, with the same bits.
  EXPECT_EQ(+hex.i32, 0x01020304) << "hex values fill both integer slots";
  write.kind = KX_API_VALUE_F64;
  write.f64 = 0.75;
  EXPECT_EQ(ForwardSetProperties(Port(), wheel, 0x0104, &write, 0), 0);
  EXPECT_DOUBLE_EQ(+ReadValue(wheel, 0x0104).f64, 0.75);

  // The display parameter by number, with a string from the client's buffer.
  char text[32] = "SOFT";
  kx_api_property_value display{};
  display.size = sizeof display;
  display.parameter = 17;
  display.kind = KX_API_VALUE_STRING;
  display.buffer = reinterpret_cast<uintptr_t>(text);
  display.buffer_capacity = sizeof text;
  // The display parameter's number travels in `parameter`, and the string is read from the
  // client's own buffer, up to buffer_capacity.
  EXPECT_EQ(ForwardSetProperties(Port(), wheel, KX_API_PROPERTY_DISPLAY, &display, 0), 0);
  kxsim::SimDisplayValue shown{};
  ASSERT_EQ(kxsim::SimQuery(*library, kxsim::kQueryDisplayParameter, 17, &shown, sizeof shown), sizeof shown);
  EXPECT_EQ(+shown.kind, KX_API_VALUE_STRING);
  EXPECT_STREQ(reinterpret_cast<const char*>(shown.data), "SOFT");
  EXPECT_EQ(+ReadValue(wheel, KX_API_PROPERTY_LEDS).i32, 16);

  // Inputs move with the library's clock; each format has its size.
  SetTime(10000);
  kx_api_input_state a{}, b{};
  ASSERT_EQ(ForwardGetInputState(Port(), wheel, &a, sizeof a, 0), 0);
  SetTime(10500);
  ASSERT_EQ(ForwardGetInputState(Port(), wheel, &b, sizeof b, 0), 0);
  EXPECT_EQ(+a.timestamp, 10000u);
  EXPECT_EQ(+b.timestamp, 10500u);
  EXPECT_NE(+a.axes[14], +b.axes[14]) << "the steering axis moves";
  EXPECT_EQ(+a.axes[0], 0u) << "absent axes stay 0";
  EXPECT_NE(+a.buttons[0], +b.buttons[0]);
  kx_api_xinput_state x{};
  EXPECT_EQ(ForwardGetInputState(Port(), wheel, &x, sizeof x, 0), 0);
  // Samples are 4 ms apart, so the packet number is the clock divided by 4: 10500 / 4 = 2625.
  EXPECT_EQ(+x.dwPacketNumber, 10500u / 4);
  uint8_t odd[100];
  // 100 bytes matches none of the input-state formats, so the request is refused.
  EXPECT_EQ(ForwardGetInputState(Port(), wheel, odd, sizeof odd, 0), KX_API_INVALID_ARG);

  // Effects: configure, start with a loop count, stop.
  kx_api_effect_periodic periodic{};
  periodic.header.size = sizeof periodic;
  periodic.waveform = KX_API_WAVE_SINE;
  periodic.period = 1.9f;
  EXPECT_EQ(ForwardForceConfigEffect(Port(), wheel, 1, &periodic, 0), 0);
  // Fields are the record size, the start and loop flags, and a loop count of 2.
  const kx_api_effect_state start{sizeof(kx_api_effect_state), KX_API_EFFECT_START | KX_API_EFFECT_LOOP, 2};
  EXPECT_EQ(ForwardForceSetEffectState(Port(), wheel, 1, &start, 0), 0);
  kxsim::SimEffectSlot slot{};
  kxsim::SimQuery(*library, kxsim::kQueryEffectSlot, 1, &slot, sizeof slot);
  // The slot keeps the size of the periodic record it received (60 bytes), and it counts as
  // configured from then on.
  EXPECT_EQ(+slot.config_size, 60u);
  EXPECT_EQ(+slot.playing, 1u);
  EXPECT_EQ(+slot.loop_count, 2u);
  // Starting slot 2 fails because it was never configured. Slot 16 is out of range for a device
  // with 16 slots (0 to 15). The pedals, device 1, refuse force effects altogether.
  EXPECT_EQ(ForwardForceSetEffectState(Port(), wheel, 2, &start, 0), KX_API_FAIL) << "slot 2 never configured";
  EXPECT_EQ(ForwardForceConfigEffect(Port(), wheel, 16, &periodic, 0), KX_API_VALUE_OUT_OF_RANGE);
  const uint32_t pedals = Open(1);
  EXPECT_EQ(ForwardForceConfigEffect(Port(), pedals, 0, &periodic, 0), KX_API_NOT_IMPLEMENTED);

  // After the close, the handle is unknown, so both the status query and a second close answer
  // INVALID_HANDLE.
  EXPECT_EQ(ForwardCloseDevice(Port(), wheel, 0), 0);
  EXPECT_EQ(ForwardGetDeviceStatus(Port(), wheel, 0), KX_API_INVALID_HANDLE);
  EXPECT_EQ(ForwardCloseDevice(Port(), wheel, 0), KX_API_INVALID_HANDLE);
}

TEST_F(SimSession, DisplayLockNeedsTheConfiguredAccessCode) {
  kxsim::SimConfig config;
  std::strcpy(config.display_access_code, "K7-2201");
  // The fixture's library is replaced by one that has an access code. Storing it in `library` and
  // `g_library` keeps TearDown and the talk entry pointing at it.
  kxsim::SimDestroy(library);
  library = kxsim::SimCreate(config, Host::kHost, journal.get(), 1);
  g_library = library;
  Handshake();
  const uint32_t wheel = Open(0);
  char code[16] = "K7-2200";
  kx_api_property_value lock{};
  lock.size = sizeof lock;
  lock.parameter = 1;
  lock.kind = KX_API_VALUE_STRING;
  lock.buffer = reinterpret_cast<uintptr_t>(code);
  lock.buffer_capacity = sizeof code;
  EXPECT_EQ(ForwardSetProperties(Port(), wheel, KX_API_PROPERTY_DISPLAY, &lock, 0), KX_API_INVALID_ARG);
  std::strcpy(code, "K7-2201");
  EXPECT_EQ(ForwardSetProperties(Port(), wheel, KX_API_PROPERTY_DISPLAY, &lock, 0), 0);
  // With a capacity of 4, the buffer holds only "K7-2" and no terminator, so the string is refused
  // before it is compared.
  lock.buffer_capacity = 4;  // the code does not end within the buffer
  EXPECT_EQ(ForwardSetProperties(Port(), wheel, KX_API_PROPERTY_DISPLAY, &lock, 0), KX_API_INVALID_ARG);

  // A bit array: the bit count in the u32 slot, its bytes from the buffer.
  uint8_t bits[4] = {0xA5, 0x0F, 0x03, 0xFF};
  kx_api_property_value leds{};
  leds.size = sizeof leds;
  leds.parameter = 75;
  leds.kind = KX_API_VALUE_BITS;
  // The bit count is taken from the u32 slot. 18 bits need (18 + 7) / 8 = 3 bytes, so only
  // bits[0..2] are stored and data_length is 3.
  leds.u32 = 18;
  leds.buffer = reinterpret_cast<uintptr_t>(bits);
  leds.buffer_capacity = sizeof bits;
  EXPECT_EQ(ForwardSetProperties(Port(), wheel, KX_API_PROPERTY_DISPLAY, &leds, 0), 0);
  kxsim::SimDisplayValue shown{};
  kxsim::SimQuery(*library, kxsim::kQueryDisplayParameter, 75, &shown, sizeof shown);
  EXPECT_EQ(+shown.data_length, 3u);
  EXPECT_EQ(std::memcmp(shown.data, bits, 3), 0);
  // 33 bits need (33 + 7) / 8 = 5 bytes, one more than the 4-byte buffer holds.
  leds.u32 = 33;  // five bytes wanted, four in the buffer
  EXPECT_EQ(ForwardSetProperties(Port(), wheel, KX_API_PROPERTY_DISPLAY, &leds, 0), KX_API_INVALID_ARG);
}

TEST_F(SimSession, InputHistoryHoldsTheSamplesSinceTheLastRead) {
  Handshake();
  SetTime(1000);
  // The history starts when the device is opened at time 1000. Samples are 4 ms apart, so 1000 + 4
  // * 300 makes 300 samples due.
  const uint32_t handle = Open(2);
  std::vector<kx_api_input_state> states(256);
  uint32_t count = 256;
  SetTime(1000 + 4 * 300);  // 300 samples due, room for 256: the newest 256
  ASSERT_EQ(ForwardReadInputStates(Port(), handle, states.data(), sizeof states[0], &count, 0), 0);
  ASSERT_EQ(count, 256u);
  // Only the newest 256 of 300 fit, so the oldest returned is sample 300 - 256 + 1 = 45, stamped
  // 1000 + 4 * 45 = 1180. The newest is sample 300, stamped 2200.
  EXPECT_EQ(+states[0].timestamp, 1000u + 4 * 45);
  EXPECT_EQ(+states[255].timestamp, 1000u + 4 * 300);
  count = 256;
  ASSERT_EQ(ForwardReadInputStates(Port(), handle, states.data(), sizeof states[0], &count, 0), 0);
  EXPECT_EQ(count, 0u) << "nothing new";
  // 12 ms later, exactly three new samples are due. They are read in the dijoystate2 format to
  // check that format's item size.
  SetTime(1000 + 4 * 303);
  std::vector<kx_api_dijoystate2> di(8);
  count = 8;
  ASSERT_EQ(ForwardReadInputStates(Port(), handle, di.data(), sizeof di[0], &count, 0), 0);
  EXPECT_EQ(count, 3u);
  // The device at index 2 has two hats, so the third POV slot holds 0xFFFFFFFF.
  EXPECT_EQ(+di[2].rgdwPOV[2], 0xFFFFFFFFu) << "the button box has two hats";
}

TEST_F(SimSession, ArrivalAndRemovalShowInUpdatesAndHandles) {
  Handshake();
  // The three starting devices take indices 0 to 2, so the plugged handbrake gets index 3.
  const uint32_t handbrake_index = static_cast<uint32_t>(kxsim::SimControl(*library, kxsim::kControlPlug, kxsim::kModelHandbrake));
  EXPECT_EQ(handbrake_index, 3u);
  uint32_t changes = 0;
  ASSERT_EQ(ForwardUpdate(Port(), 0, &changes, 0), 0);
  EXPECT_EQ(changes, KX_API_CHANGE_DEVICE_ARRIVED);
  const uint32_t handle = Open(3);
  EXPECT_EQ(+ReadValue(handle, KX_API_PROPERTY_COUNT).i32, 0) << "a device without properties";
  // Unplugging shows up once in the next update, invalidates handles open on the device, and
  // brings the count back to 3.
  ASSERT_EQ(kxsim::SimControl(*library, kxsim::kControlUnplug, 3), 0);
  ASSERT_EQ(ForwardUpdate(Port(), 0, &changes, 0), 0);
  EXPECT_EQ(changes, KX_API_CHANGE_DEVICE_LEFT);
  ASSERT_EQ(ForwardUpdate(Port(), 0, &changes, 0), 0);
  EXPECT_EQ(changes, 0u) << "reported once";
  EXPECT_EQ(ForwardGetDeviceStatus(Port(), handle, 0), KX_API_INVALID_HANDLE);
  int32_t count = 0;
  ForwardGetDeviceCount(Port(), &count, 0);
  EXPECT_EQ(count, 3);
}

// The switch that makes the library misbehave for the bridge's bounded
// copies: blocks of opcodes 11 and 13 run on past the record they hold.
TEST_F(SimSession, OversizeSwitchLengthensReturnedBlocks) {
  Handshake();
  const uint32_t wheel = Open(0);
  // From here on, blocks of opcodes 11 and 13 carry 64 extra bytes of 0xEE after their record.
  ASSERT_EQ(kxsim::SimControl(*library, kxsim::kControlOversizeBlocks, 64), 0);
  auto tail_is_filler = [](uint64_t block, uint32_t from, uint32_t to) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(block));
    for (uint32_t i = from; i < to; ++i) {
      if (bytes[i] != 0xEE) return false;
    }
    return true;
  };

  // Issued raw, without the forwarding code, so the test sees the block as the library returned it
  // and not the bridge's bounded copy. The XInput state is 16 bytes, followed by the 64 filler
  // bytes.
  const GetInputStateInput state_in{wheel, KX_API_XINPUT_STATE_SIZE};
  TalkBlockRef state{};
  ASSERT_EQ(Issue(kOpGetInputState, &state_in, sizeof state_in, &state, sizeof state), 0);
  EXPECT_EQ(+state.Length, 16u + 64);
  EXPECT_TRUE(tail_is_filler(state.Address, 16, 16 + 64));
  // Released through the host, so the block's entry leaves g_pages together with its memory.
  Host::ReleasePages(state.Address);

  const GetPropertiesInput value_in{wheel, 0x0101, sizeof(kx_api_property_value)};
  uint64_t value = 0;
  ASSERT_EQ(Issue(kOpGetProperties, &value_in, sizeof value_in, &value, sizeof value), 0);
  uint32_t length = 0;
  // A property-value block starts with its own length: the 56-byte record plus the 64 filler
  // bytes.
  std::memcpy(&length, reinterpret_cast<const void*>(static_cast<uintptr_t>(value)), sizeof length);
  EXPECT_EQ(length, 56u + 64) << "the block says how long it is";
  EXPECT_TRUE(tail_is_filler(value, 56, 56 + 64));
  Host::ReleasePages(value);
}

// A request as the bridge builds it, changed by `edit` before it is
// scrambled, sent with its authentication word XORed with `auth_flip`.
int32_t SendEdited(SimLibrary& library, const TalkCall& call, void (*edit)(TalkRequest&), uint32_t auth_flip = 0) {
  // The context is fixed at {5, 5, 0, kUtcMsOfDay}, and `edit` changes fields before scrambling.
  // This is how the test produces requests the bridge's own encoder would never build.
  TalkRequest request = BuildTalkRequest(call, TalkContext{5, 5, 0, kUtcMsOfDay});
  if (edit != nullptr) edit(request);
  alignas(8) uint8_t copy[kTalkRequestSize];
  std::memcpy(copy, &request, sizeof copy);
  ScrambleTalkRequest(copy);
  // The authentication word is computed from the address of the scrambled copy and the UTC time of
  // day. The copy must therefore stay where it is until SimTalk reads it.
  const uint32_t auth = TalkAuthWord(reinterpret_cast<uintptr_t>(copy), kUtcMsOfDay);
  return static_cast<int32_t>(kxsim::SimTalk(library, auth ^ auth_flip, copy));
}

TEST_F(SimSession, RefusesUnsoundRequestsAndRecordsThem) {
  Handshake();
  uint32_t count_out = 0;
  // A sound request, and the same with a wrong authentication word.
  const TalkCall count{kOpGetDeviceCount, nullptr, 0, &count_out, 4};
  // Flipping one bit of the authentication word gets the request refused as a channel fault, and
  // the journal records it with fault 4. The same request with the right word succeeds and records
  // fault 0 and its opcode.
  EXPECT_EQ(SendEdited(*library, count, nullptr, 0x00010000), KX_API_ERROR_TALK_COM);
  EXPECT_EQ(LastJournalEntry().fault, 4u);
  EXPECT_EQ(SendEdited(*library, count, nullptr), 0);
  EXPECT_EQ(LastJournalEntry().fault, 0u);
  EXPECT_EQ(LastJournalEntry().opcode, uint32_t{kOpGetDeviceCount});

  // A null request address is refused before anything is decoded.
  EXPECT_EQ(static_cast<int32_t>(kxsim::SimTalk(*library, 0, nullptr)), KX_API_ERROR_TALK_PTR);
  uint64_t wide = 0;
  // Opcode GetDeviceCount takes exactly 4 output bytes, so an 8-byte output is refused.
  EXPECT_EQ(Issue(kOpGetDeviceCount, nullptr, 0, &wide, 8), KX_API_ERROR_TALK_PTR) << "wrong output length";
  uint32_t handle = 0;
  EXPECT_EQ(Issue(kOpOpenDevice, nullptr, 4, &handle, 4), KX_API_ERROR_TALK_PTR) << "no input block";
  // Blocks with their lengths but without addresses.
  EXPECT_EQ(SendEdited(*library, TalkCall{kOpOpenDevice, nullptr, 0, &handle, 4},
                       [](TalkRequest& r) { r.InputLength = 4; }),
            KX_API_ERROR_TALK_PTR);
  // A block that has a length but no address is refused, and the journal records argument 0.
  EXPECT_EQ(LastJournalEntry().argument, 0u);
  EXPECT_EQ(SendEdited(*library, TalkCall{kOpGetDeviceCount, nullptr, 0, nullptr, 0},
                       [](TalkRequest& r) { r.OutputLength = 4; }),
            KX_API_ERROR_TALK_PTR);
  // Opcode 40 decodes as a sound request but has no handler, so it answers NOT_IMPLEMENTED.
  EXPECT_EQ(Issue(40, nullptr, 0, nullptr, 0), KX_API_NOT_IMPLEMENTED);
}

TEST_F(SimSession, StateAndLogAreHandedOver) {
  Handshake();
  const uint32_t handle = Open(0);
  kx_api_property_value write{};
  write.size = sizeof write;
  write.kind = KX_API_VALUE_I32;
  write.i32 = 360;
  ASSERT_EQ(ForwardSetProperties(Port(), handle, 0x0101, &write, 0), 0);

  TalkBlockRef blob{};
  // GetState hands back a blob from the host heap, with its address and length. Release with the
  // staged reason then counts once in the shared journal.
  ASSERT_EQ(Issue(kOpGetState, nullptr, 0, &blob, sizeof blob), 0);
  ASSERT_NE(blob.Address, 0u);
  ASSERT_NE(blob.Length, 0u);
  const uint32_t reason = kReleaseStaged;
  EXPECT_EQ(Issue(kOpRelease, &reason, sizeof reason, nullptr, 0), 0);
  EXPECT_EQ(journal->releases.load(), 1u);

  // The next library takes the state over: the client's handle still works.
  SimLibrary* next = kxsim::SimCreate(kxsim::SimConfig{}, Host::kHost, journal.get(), 2);
  g_library = next;
  Handshake(1);
  const TakeStateInput take{{0, 0, 1}, 0, blob.Address, blob.Length, 0};
  EXPECT_EQ(Issue(kOpTakeState, &take, sizeof take, nullptr, 0), 0);
  // The blob is freed right after TakeState returns, so the new library must not keep pointing
  // into it.
  std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(blob.Address)));
  // The handle opened on the first library still works, and it keeps the 360 written there.
  EXPECT_EQ(ForwardGetDeviceStatus(Port(), handle, 0), 0);
  EXPECT_EQ(+ReadValue(handle, 0x0101).i32, 360);

  // A 44-byte block made of a 12-byte header and 32 bytes. Its second little-endian word is 32,
  // the length of the bytes after the header.
  const uint8_t log[12 + 32] = {1, 0, 0, 0, 32, 0, 0, 0, 5, 0, 0, 0, 7};
  const TalkBlockRef log_ref{reinterpret_cast<uintptr_t>(log), sizeof log, 0};
  EXPECT_EQ(Issue(kOpTakeLog, &log_ref, sizeof log_ref, nullptr, 0), 0);
  uint8_t taken[64];
  // The query returns the block's full length, 44, and the bytes exactly as they were taken.
  ASSERT_EQ(kxsim::SimQuery(*next, kxsim::kQueryLastLog, 0, taken, sizeof taken), sizeof log);
  EXPECT_EQ(std::memcmp(taken, log, sizeof log), 0);
  EXPECT_EQ(journal->entries[journal->written.load() - 1].load_number, 2u);
  // `next` is destroyed here, and g_library points back at the fixture's library, which TearDown
  // destroys.
  kxsim::SimDestroy(next);
  g_library = library;
}

// Clients poll the status and inputs while devices come and go.
TEST_F(SimSession, ConcurrentCallersAndPlugging) {
  Handshake();
  const uint32_t handle = Open(0);
  // New threads start with a null thread-local g_library, so each poller sets it before issuing.
  // An ASSERT failure returns only from this lambda.
  auto poll = [&] {
    g_library = library;
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(ForwardGetDeviceStatus(Port(), handle, 0), 0);
      kx_api_input_state s;
      ASSERT_EQ(ForwardGetInputState(Port(), handle, &s, sizeof s, 0), 0);
    }
  };
  std::thread a(poll), b(poll);
  for (int i = 0; i < 40; ++i) {  // the library plugs at most 64 units over its life
    // An unplugged index is reused, so every plug gets index 3 again. The 40 plugs stay within the
    // library's 64 units.
    ASSERT_EQ(kxsim::SimControl(*library, kxsim::kControlPlug, kxsim::kModelPedals), 3);
    ASSERT_EQ(kxsim::SimControl(*library, kxsim::kControlUnplug, 3), 0);
  }
  a.join();
  b.join();
}

}  // namespace
}  // namespace kx
