// The forwarding functions against a scripted library: argument checks and
// their details, what is sent, what the client gets back, and that nothing is
// written past the client's record and every returned block is released.
#include "bridge/forward.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "testing/test_records.h"

namespace kx {
namespace {

struct SentCall {
  uint32_t opcode;
  std::vector<uint8_t> input;
  uint32_t output_length;
  uint64_t caller;
};
struct Recorded {
  uint32_t opcode;
  int32_t code;
  uint32_t detail;
};

// A library whose answers a test scripts; it hands out malloc'ed blocks and
// checks that each comes back exactly once.
struct ScriptedLibrary {
  int32_t status = 0;
  int32_t status_word = 0;
  int before_update_calls = 0;
  std::function<void(const TalkCall&)> answer = [](const TalkCall&) {};
  std::vector<SentCall> sent;
  std::vector<Recorded> recorded;
  std::map<uint64_t, uint32_t> outstanding;  // block -> its real size
  int releases = 0;

  uint64_t Block(uint32_t bytes, uint8_t fill) {
    void* p = std::malloc(bytes);
    std::memset(p, fill, bytes);
    const uint64_t address = reinterpret_cast<uintptr_t>(p);
    outstanding[address] = bytes;
    return address;
  }
  TalkPort Port() {
    return TalkPort{this,
                    [](void* c, const TalkCall& call, uint64_t caller) {
                      auto* self = static_cast<ScriptedLibrary*>(c);
                      const auto* in = static_cast<const uint8_t*>(call.input);
                      self->sent.push_back({call.opcode, std::vector<uint8_t>(in, in + (in ? call.input_length : 0)),
                                            call.output_length, caller});
                      self->answer(call);
                      return self->status;
                    },
                    [](void* c, uint64_t address) {
                      auto* self = static_cast<ScriptedLibrary*>(c);
                      ++self->releases;
                      EXPECT_EQ(self->outstanding.erase(address), 1u) << "released a block never handed out";
                      std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
                    },
                    [](void* c, uint64_t address) -> uint64_t {
                      auto* self = static_cast<ScriptedLibrary*>(c);
                      auto found = self->outstanding.find(address);
                      return found == self->outstanding.end() ? 0 : found->second;
                    },
                    [](void* c, uint32_t opcode, int32_t code, uint32_t detail, uint64_t) {
                      static_cast<ScriptedLibrary*>(c)->recorded.push_back({opcode, code, detail});
                      return code;
                    },
                    [](void* c) { return static_cast<ScriptedLibrary*>(c)->status_word; },
                    [](void* c) { ++static_cast<ScriptedLibrary*>(c)->before_update_calls; }};
  }
  ~ScriptedLibrary() { EXPECT_TRUE(outstanding.empty()) << outstanding.size() << " blocks never released"; }
};

uint32_t U32At(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

template <typename T>
void WriteOutput(const TalkCall& call, const T& value) {
  ASSERT_EQ(call.output_length, sizeof value);
  std::memcpy(call.output, &value, sizeof value);
}

constexpr uint64_t kCaller = 0x7FF612340000;

TEST(Forward, ArgumentChecksRejectWithTheirDetailAndSendNothing) {
  ScriptedLibrary lib;
  const TalkPort port = lib.Port();
  kx_api_device_info wrong_size{};
  wrong_size.size = 1604;
  uint32_t word = 0xFFFFFFFF;
  uint8_t states[64];
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    uint32_t opcode;
    uint32_t detail;
  };
  const Case cases[] = {
      {"update, changes null", [&] { return ForwardUpdate(port, 0, nullptr, kCaller); }, 5, 1},
      {"device count, count null", [&] { return ForwardGetDeviceCount(port, nullptr, kCaller); }, 6, 1},
      {"device info, size 1604", [&] { return ForwardGetDeviceInfo(port, 0, &wrong_size, kCaller); }, 7, 4},
      {"device info, record null", [&] { return ForwardGetDeviceInfo(port, 0, nullptr, kCaller); }, 7, 4},
      {"open, handle null", [&] { return ForwardOpenDevice(port, 0, nullptr, kCaller); }, 8, 2},
      {"properties, record null", [&] { return ForwardGetProperties(port, 1, 0, nullptr, kCaller); }, 11, 4},
      {"input state, state null", [&] { return ForwardGetInputState(port, 1, nullptr, 464, kCaller); }, 13, 2},
      {"read states, states null", [&] { return ForwardReadInputStates(port, 1, nullptr, 16, &word, kCaller); }, 14, 2},
      {"read states, count null", [&] { return ForwardReadInputStates(port, 1, states, 16, nullptr, kCaller); }, 14, 8},
      {"read states, both null", [&] { return ForwardReadInputStates(port, 1, nullptr, 16, nullptr, kCaller); }, 14, 10},
  };
  for (const Case& c : cases) {
    lib.recorded.clear();
    EXPECT_EQ(c.call(), KX_API_INVALID_ARG) << c.what;
    ASSERT_EQ(lib.recorded.size(), 1u) << c.what;
    EXPECT_EQ(lib.recorded[0].opcode, c.opcode) << c.what;
    EXPECT_EQ(lib.recorded[0].detail, c.detail) << c.what;
  }
  EXPECT_TRUE(lib.sent.empty());
  EXPECT_EQ(word, 0u) << "a valid count pointer gets 0 when the call is refused";
  EXPECT_EQ(wrong_size.size, 1604u) << "a refused record is left alone";
}

TEST(Forward, OutputsAreZeroWhenTheLibraryWritesNothing) {
  ScriptedLibrary lib;
  lib.status = KX_API_DRIVER_UPDATE_IN_PROGRESS;  // as when no library is active
  const TalkPort port = lib.Port();
  uint32_t changes = 0xFFFFFFFF, handle = 0xFFFFFFFF, count = 8;
  int32_t devices = -1;
  uint8_t states[8 * 16];
  EXPECT_EQ(ForwardUpdate(port, 0, &changes, kCaller), -8);
  EXPECT_EQ(ForwardGetDeviceCount(port, &devices, kCaller), -8);
  EXPECT_EQ(ForwardOpenDevice(port, 0, &handle, kCaller), -8);
  EXPECT_EQ(ForwardReadInputStates(port, 1, states, 16, &count, kCaller), -8);
  EXPECT_EQ(changes, 0u);
  EXPECT_EQ(devices, 0);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(lib.recorded.empty()) << "the library's statuses are not the bridge's own errors";
}

TEST(Forward, UpdateWaitsForTheStatusWord) {
  ScriptedLibrary lib;
  const TalkPort port = lib.Port();
  uint32_t changes = 7;
  lib.status_word = KX_API_WAITING_SDK_CONNECTION;
  EXPECT_EQ(ForwardUpdate(port, 1, &changes, kCaller), 2);
  EXPECT_EQ(changes, 0u);
  EXPECT_TRUE(lib.sent.empty());
  EXPECT_EQ(lib.before_update_calls, 0);
  ASSERT_EQ(lib.recorded.size(), 1u);
  EXPECT_EQ(lib.recorded[0].code, 2);
  EXPECT_EQ(lib.recorded[0].detail, 0u);

  lib.status_word = 0;
  lib.answer = [](const TalkCall& call) { WriteOutput(call, uint32_t{KX_API_CHANGE_DEVICE_LEFT}); };
  EXPECT_EQ(ForwardUpdate(port, 1, &changes, kCaller), 0);
  EXPECT_EQ(changes, 2u);
  EXPECT_EQ(lib.before_update_calls, 1);
  ASSERT_EQ(lib.sent.size(), 1u);
  EXPECT_EQ(lib.sent[0].opcode, 5u);
  EXPECT_EQ(U32At(lib.sent[0].input, 0), 1u);
  EXPECT_EQ(lib.sent[0].caller, kCaller);
}

using kxtest::Guarded;

TEST(Forward, DeviceInfoCopiesAsMuchAsTheReturnedRecordSays) {
  for (uint32_t returned_size : {0u, 100u, 1608u, 5000u}) {
    ScriptedLibrary lib;
    lib.answer = [&](const TalkCall& call) {
      ASSERT_EQ(call.output_length, 1608u);
      std::memset(call.output, 0x77, 1608);
      std::memcpy(call.output, &returned_size, 4);
    };
    Guarded<sizeof(kx_api_device_info)> client;
    const uint32_t size = 1608;
    std::memcpy(client.record, &size, 4);
    EXPECT_EQ(ForwardGetDeviceInfo(lib.Port(), 3, reinterpret_cast<kx_api_device_info*>(client.record), kCaller), 0);
    const size_t copied = std::min<size_t>(returned_size, 1608);
    for (size_t i = 4; i < 1608; ++i) ASSERT_EQ(client.record[i], i < copied ? 0x77 : 0x11) << returned_size << " @" << i;
    EXPECT_TRUE(client.GuardIntact());
    EXPECT_EQ(U32At(lib.sent[0].input, 0), 3u);
    EXPECT_EQ(U32At(lib.sent[0].input, 4), 1608u);
  }
}

TEST(Forward, PropertiesCopyNoMoreThanTheRecordAndKeepTheClientsBuffer) {
  struct Case {
    uint32_t record_size;
    uint32_t block_length;
  };
  for (const Case c : {Case{56, 268}, Case{56, 56}, Case{268, 268}, Case{268, 400}, Case{56, 0}}) {
    SCOPED_TRACE(testing::Message() << c.record_size << " <- " << c.block_length);
    ScriptedLibrary lib;
    lib.answer = [&](const TalkCall& call) {
      const uint32_t bytes = std::max<uint32_t>(c.block_length, 4);
      const uint64_t block = lib.Block(bytes, 0x33);
      std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(block)), &c.block_length, 4);
      WriteOutput(call, block);
    };
    Guarded<268> client;
    std::memcpy(client.record, &c.record_size, 4);
    uint8_t before[268];
    std::memcpy(before, client.record, sizeof before);
    EXPECT_EQ(ForwardGetProperties(lib.Port(), 9, 0x0101, client.record, kCaller), 0);
    EXPECT_EQ(lib.releases, 1) << "every returned block is released, also when nothing is copied";
    // The block as the library wrote it: its length, then 0x33.
    uint8_t block_image[268];
    std::memset(block_image, 0x33, sizeof block_image);
    std::memcpy(block_image, &c.block_length, 4);
    const uint32_t copied = std::min(c.record_size, c.block_length);
    // The client's buffer address and capacity: in a description at 212..223
    // (44..55 belong to its name there), in a value record at 44..55.
    const uint32_t buffer_at = c.record_size == 268 ? 212 : 44;
    for (uint32_t i = 0; i < 268; ++i) {
      const bool kept = i >= copied || (i >= buffer_at && i < buffer_at + 12);
      ASSERT_EQ(client.record[i], kept ? before[i] : block_image[i]) << "byte " << i;
    }
    EXPECT_TRUE(client.GuardIntact());
    EXPECT_EQ(U32At(lib.sent[0].input, 8), c.record_size) << "asks for the record's own size";
  }
}

TEST(Forward, InputStateCopiesAtMostTheStateSize) {
  for (uint32_t returned : {0u, 16u, 272u, 4096u}) {
    ScriptedLibrary lib;
    lib.answer = [&](const TalkCall& call) {
      const uint64_t block = lib.Block(std::max(returned, 1u), 0x44);
      WriteOutput(call, TalkBlockRef{block, returned, 0});
    };
    Guarded<272> client;
    EXPECT_EQ(ForwardGetInputState(lib.Port(), 9, client.record, 272, kCaller), 0);
    EXPECT_EQ(lib.releases, 1);
    for (uint32_t i = 0; i < 272; ++i) ASSERT_EQ(client.record[i], i < returned ? 0x44 : 0x11) << i;
    EXPECT_TRUE(client.GuardIntact());
  }
}

TEST(Forward, ACopyNeverReadsPastTheLibrarysBlock) {
  // The library claims 272 bytes but handed out a block of 100.
  ScriptedLibrary lib;
  lib.answer = [&](const TalkCall& call) { WriteOutput(call, TalkBlockRef{lib.Block(100, 0x44), 272, 0}); };
  Guarded<272> state;
  EXPECT_EQ(ForwardGetInputState(lib.Port(), 9, state.record, 272, kCaller), 0);
  for (uint32_t i = 0; i < 272; ++i) ASSERT_EQ(state.record[i], i < 100 ? 0x44 : 0x11) << i;
  EXPECT_EQ(lib.releases, 1);

  // A property block of 2 bytes has no length to read: nothing is copied.
  ScriptedLibrary tiny;
  tiny.answer = [&](const TalkCall& call) { WriteOutput(call, tiny.Block(2, 0x77)); };
  Guarded<56> value;
  const uint32_t size = 56;
  std::memcpy(value.record, &size, 4);
  EXPECT_EQ(ForwardGetProperties(tiny.Port(), 9, 1, value.record, kCaller), 0);
  for (uint32_t i = 4; i < 56; ++i) ASSERT_EQ(value.record[i], 0x11) << i;
  EXPECT_EQ(tiny.releases, 1);
}

TEST(Forward, ReadInputStatesCopiesOnlyAFittingAnswer) {
  struct Case {
    uint32_t capacity;
    uint32_t item_size_returned;
    uint32_t count_returned;
    uint32_t count_expected;
  };
  const Case cases[] = {
      {256, 16, 256, 256},  // a full buffer is copied
      {256, 16, 255, 255},
      {256, 16, 1, 1},
      {256, 16, 0, 0},
      {256, 16, 257, 0},    // more than the client has room for
      {256, 272, 10, 0},    // another item size
      {0, 16, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.item_size_returned << "/" << c.count_returned);
    ScriptedLibrary lib;
    lib.answer = [&](const TalkCall& call) {
      const uint32_t bytes = std::max(c.item_size_returned * c.count_returned, 1u);
      WriteOutput(call, ReturnedItems{lib.Block(bytes, 0x66), c.item_size_returned, c.count_returned});
    };
    Guarded<256 * 16> client;
    uint32_t count = c.capacity;
    EXPECT_EQ(ForwardReadInputStates(lib.Port(), 9, client.record, 16, &count, kCaller), 0);
    EXPECT_EQ(count, c.count_expected);
    EXPECT_EQ(lib.releases, 1);
    for (uint32_t i = 0; i < sizeof client.record; ++i) {
      ASSERT_EQ(client.record[i], i < c.count_expected * 16 ? 0x66 : 0x11) << i;
    }
    EXPECT_TRUE(client.GuardIntact());
    EXPECT_EQ(U32At(lib.sent[0].input, 4), 16u);
    EXPECT_EQ(U32At(lib.sent[0].input, 8), c.capacity);
  }
}

TEST(Forward, RecordsThatTheLibraryReadsInPlaceAreSentByAddress) {
  ScriptedLibrary lib;
  const TalkPort port = lib.Port();
  kx_api_property_value value{};
  kx_api_effect_constant constant{};
  kx_api_effect_state state{};
  EXPECT_EQ(ForwardSetProperties(port, 5, 0x2001000, &value, kCaller), 0);
  EXPECT_EQ(ForwardForceConfigEffect(port, 5, 3, &constant, kCaller), 0);
  EXPECT_EQ(ForwardForceSetEffectState(port, 5, 1, &state, kCaller), 0);
  const void* records[] = {&value, &constant, &state};
  const uint32_t opcodes[] = {12, 15, 16};
  const uint32_t ids[] = {0x2001000, 3, 1};
  ASSERT_EQ(lib.sent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lib.sent[i].opcode, opcodes[i]);
    ASSERT_EQ(lib.sent[i].input.size(), 16u);
    EXPECT_EQ(U32At(lib.sent[i].input, 0), 5u);
    EXPECT_EQ(U32At(lib.sent[i].input, 4), ids[i]);
    uint64_t address;
    std::memcpy(&address, lib.sent[i].input.data() + 8, 8);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(records[i]));
    EXPECT_EQ(lib.sent[i].output_length, 0u);
  }
}

}  // namespace
}  // namespace kx
