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

// One entry per call the library receives. The input bytes are copied when the call arrives, so
// checks after the forwarder returns still see exactly what was sent.
struct SentCall {
  uint32_t Opcode;
  std::vector<uint8_t> Input;
  uint32_t OutputLength;
  uint64_t Caller;
};
// One entry per error the bridge reports through the port's error callback; the argument-check
// tests compare its opcode and detail.
struct Recorded {
  uint32_t Opcode;
  int32_t Code;
  uint32_t Detail;
};

// A library whose answers a test scripts; it hands out malloc'ed blocks and
// checks that each comes back exactly once.
struct ScriptedLibrary {
  // Status is what every call returns. StatusWord is what the status-word callback returns.
  // BeforeUpdateCalls counts calls to the port's last callback.
  int32_t Status = 0;
  int32_t StatusWord = 0;
  int BeforeUpdateCalls = 0;
  // Runs after the call is recorded and before Status is returned. The default writes nothing, so
  // outputs keep whatever the bridge put there beforehand.
  std::function<void(const TalkCall&)> Answer = [](const TalkCall&) {};
  std::vector<SentCall> Sent;
  std::vector<Recorded> Errors;
  // The size callback reads this map, so a block's true size can differ from the length a test
  // makes the library claim.
  std::map<uint64_t, uint32_t> Outstanding;  // block -> its real size
  // Counts every release, including any of an address never handed out.
  int Releases = 0;

  // The fill byte marks copied bytes, so a test can tell them apart from the client's untouched
  // 0x11 bytes. Callers pass at least 1 byte (the tests use max(…, 1)).
  uint64_t Block(uint32_t bytes, uint8_t fill) {
    void* p = std::malloc(bytes);
    std::memset(p, fill, bytes);
    const uint64_t address = reinterpret_cast<uintptr_t>(p);
    Outstanding[address] = bytes;
    return address;
  }
  // All the callbacks are captureless and reach this library only through the context pointer
  // passed as the second field, so the library must outlive every port made from it.
  TalkPort Port() {
    return TalkPort{0,
                    this,
                    [](void* c, const TalkCall& call, uint64_t caller) {
                      auto* self = static_cast<ScriptedLibrary*>(c);
                      const auto* in = static_cast<const uint8_t*>(call.Input);
                      // A null input records an empty vector whatever InputLength says; the caller
                      // value is kept so tests can check it is passed through.
                      self->Sent.push_back({call.Opcode, std::vector<uint8_t>(in, in + (in ? call.InputLength : 0)),
                                            call.OutputLength, caller});
                      self->Answer(call);
                      return self->Status;
                    },
                    [](void* c, uint64_t address) {
                      auto* self = static_cast<ScriptedLibrary*>(c);
                      ++self->Releases;
                      // erase returns 1 only for an outstanding block, so a second release of the
                      // same block, or one never handed out, fails here.
                      EXPECT_EQ(self->Outstanding.erase(address), 1u) << "released a block never handed out";
                      std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
                    },
                    [](void* c, uint64_t address) -> uint64_t {
                      auto* self = static_cast<ScriptedLibrary*>(c);
                      auto found = self->Outstanding.find(address);
                      // Unknown addresses report size 0. A known block reports its real malloc
                      // size, which is what limits the copy in
                      // ACopyNeverReadsPastTheLibrarysBlock.
                      return found == self->Outstanding.end() ? 0 : found->second;
                    },
                    [](void* c, uint32_t opcode, int32_t code, uint32_t detail, uint64_t) {
                      // The code is returned unchanged, so a forwarder that returns what this
                      // callback gives back yields the reported code, e.g. KX_API_INVALID_ARG in
                      // the argument checks and 2 in the update test.
                      static_cast<ScriptedLibrary*>(c)->Errors.push_back({opcode, code, detail});
                      return code;
                    },
                    [](void* c) { return static_cast<ScriptedLibrary*>(c)->StatusWord; },
                    [](void* c) { ++static_cast<ScriptedLibrary*>(c)->BeforeUpdateCalls; }};
  }
  // Every test that builds a ScriptedLibrary therefore also fails if any handed-out block is never
  // released.
  ~ScriptedLibrary() { EXPECT_TRUE(Outstanding.empty()) << Outstanding.size() << " blocks never released"; }
};

// memcpy reads an unaligned word in native byte order; the caller must make sure at + 4 does not
// exceed bytes.size().
uint32_t U32At(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

template <typename T>
void WriteOutput(const TalkCall& call, const T& value) {
  // The library side insists the bridge asked for exactly sizeof(T) bytes; on mismatch ASSERT_EQ
  // returns from this function before anything is written.
  ASSERT_EQ(call.OutputLength, sizeof value);
  std::memcpy(call.Output, &value, sizeof value);
}

// An arbitrary value; UpdateWaitsForTheStatusWord checks that it reaches the library unchanged.
constexpr uint64_t kCaller = 0x7FF612340000;

// Each bad argument makes the call return KX_API_INVALID_ARG and report one error with the opcode
// and a detail. Detail bits combine: states null is 2, count null is 8, and both null is 10.
TEST(Forward, ArgumentChecksRejectWithTheirDetailAndSendNothing) {
  ScriptedLibrary lib;
  const TalkPort port = lib.Port();
  kx_api_device_info wrongSize{};
  // Not the 1608 the device-info test uses, so the size check refuses it; a null record gives the
  // same detail 4.
  wrongSize.size = 1604;
  // Starts all ones, so the final check proves a refused call with a valid count pointer writes 0
  // into it.
  uint32_t word = 0xFFFFFFFF;
  uint8_t states[64];
  struct Case {
    const char* What;
    std::function<int32_t()> Call;
    uint32_t Opcode;
    uint32_t Detail;
  };
  const Case cases[] = {
      {"update, changes null", [&] { return ForwardUpdate(port, 0, nullptr, kCaller); }, 5, 1},
      {"device count, count null", [&] { return ForwardGetDeviceCount(port, nullptr, kCaller); }, 6, 1},
      {"device info, size 1604", [&] { return ForwardGetDeviceInfo(port, 0, &wrongSize, kCaller); }, 7, 4},
      {"device info, record null", [&] { return ForwardGetDeviceInfo(port, 0, nullptr, kCaller); }, 7, 4},
      {"open, handle null", [&] { return ForwardOpenDevice(port, 0, nullptr, kCaller); }, 8, 2},
      {"properties, record null", [&] { return ForwardGetProperties(port, 1, 0, nullptr, kCaller); }, 11, 4},
      {"input state, state null", [&] { return ForwardGetInputState(port, 1, nullptr, 464, kCaller); }, 13, 2},
      {"read states, states null", [&] { return ForwardReadInputStates(port, 1, nullptr, 16, &word, kCaller); }, 14, 2},
      {"read states, count null", [&] { return ForwardReadInputStates(port, 1, states, 16, nullptr, kCaller); }, 14, 8},
      {"read states, both null", [&] { return ForwardReadInputStates(port, 1, nullptr, 16, nullptr, kCaller); }, 14, 10},
  };
  for (const Case& c : cases) {
    // Cleared per case so each case must produce exactly one error of its own; Sent is never
    // cleared because no case may send anything.
    lib.Errors.clear();
    EXPECT_EQ(c.Call(), KX_API_INVALID_ARG) << c.What;
    ASSERT_EQ(lib.Errors.size(), 1u) << c.What;
    EXPECT_EQ(lib.Errors[0].Opcode, c.Opcode) << c.What;
    EXPECT_EQ(lib.Errors[0].Detail, c.Detail) << c.What;
  }
  EXPECT_TRUE(lib.Sent.empty());
  EXPECT_EQ(word, 0u) << "a valid count pointer gets 0 when the call is refused";
  EXPECT_EQ(wrongSize.size, 1604u) << "a refused record is left alone";
}

// The library answers -8 without writing any output. The bridge must still leave 0 in every
// change, count, handle and device output; count goes in as the capacity 8.
TEST(Forward, OutputsAreZeroWhenTheLibraryWritesNothing) {
  ScriptedLibrary lib;
  lib.Status = KX_API_DRIVER_UPDATE_IN_PROGRESS;  // as when no library is active
  const TalkPort port = lib.Port();
  // Nonzero starting values, so reading 0 afterwards proves the bridge wrote it.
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
  EXPECT_TRUE(lib.Errors.empty()) << "the library's statuses are not the bridge's own errors";
}

// Before kx_api_init, after kx_api_exit, or when the program cannot be
// prepared in a client's process: every call returns at once, records
// nothing, and still leaves 0 in each count, handle and change output.
TEST(Forward, ARefusedCallClearsItsOutputsAndSendsNothing) {
  // A fresh library per refusal value, so Sent, Errors and BeforeUpdateCalls start empty for each
  // round.
  for (const int32_t refusal : {KX_API_NOT_INITIALIZED, KX_API_FAIL}) {
    ScriptedLibrary lib;
    TalkPort port = lib.Port();
    // With Refusal set, every forwarder must return that value before it checks arguments or talks
    // to the library.
    port.Refusal = refusal;
    uint32_t changes = 7, handle = 7, count = 256;
    int32_t devices = 7;
    kx_api_device_info info{};
    info.size = sizeof info;
    kx_api_property_value value{};
    value.size = sizeof value;
    uint8_t states[256 * 16];
    const kx_api_effect_state effect{sizeof(kx_api_effect_state), KX_API_EFFECT_START, 0};
    // The null-pointer variants would otherwise get KX_API_INVALID_ARG and a recorded error, so
    // they show the refusal is tested first.
    const std::function<int32_t()> calls[] = {
        [&] { return ForwardUpdate(port, 0, &changes, kCaller); },
        [&] { return ForwardUpdate(port, 0, nullptr, kCaller); },
        [&] { return ForwardGetDeviceCount(port, &devices, kCaller); },
        [&] { return ForwardGetDeviceCount(port, nullptr, kCaller); },
        [&] { return ForwardGetDeviceInfo(port, 0, &info, kCaller); },
        [&] { return ForwardGetDeviceInfo(port, 0, nullptr, kCaller); },
        [&] { return ForwardOpenDevice(port, 0, &handle, kCaller); },
        [&] { return ForwardOpenDevice(port, 0, nullptr, kCaller); },
        [&] { return ForwardCloseDevice(port, 1, kCaller); },
        [&] { return ForwardGetDeviceStatus(port, 1, kCaller); },
        [&] { return ForwardGetProperties(port, 1, 0, &value, kCaller); },
        [&] { return ForwardSetProperties(port, 1, 0, &value, kCaller); },
        [&] { return ForwardGetInputState(port, 1, states, 16, kCaller); },
        [&] { return ForwardReadInputStates(port, 1, states, 16, &count, kCaller); },
        [&] { return ForwardReadInputStates(port, 1, nullptr, 16, nullptr, kCaller); },
        [&] { return ForwardForceConfigEffect(port, 1, 0, &effect, kCaller); },
        [&] { return ForwardForceSetEffectState(port, 1, 0, &effect, kCaller); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(calls[i](), refusal) << "call " << i;
    EXPECT_EQ(changes, 0u) << refusal;
    EXPECT_EQ(devices, 0) << refusal;
    EXPECT_EQ(handle, 0u) << refusal;
    EXPECT_EQ(count, 0u) << refusal;
    // Only count, handle, change and device outputs are cleared; a record passed in keeps its size
    // field.
    EXPECT_EQ(info.size, sizeof info) << "records are left alone";
    EXPECT_TRUE(lib.Sent.empty());
    EXPECT_TRUE(lib.Errors.empty()) << "refusals are not recorded";
    EXPECT_EQ(lib.BeforeUpdateCalls, 0);
  }
}

// While the status word is KX_API_WAITING_SDK_CONNECTION, update returns 2, reports code 2 with
// detail 0, clears changes, and neither sends nor runs the last port callback.
TEST(Forward, UpdateWaitsForTheStatusWord) {
  ScriptedLibrary lib;
  const TalkPort port = lib.Port();
  uint32_t changes = 7;
  lib.StatusWord = KX_API_WAITING_SDK_CONNECTION;
  EXPECT_EQ(ForwardUpdate(port, 1, &changes, kCaller), 2);
  EXPECT_EQ(changes, 0u);
  EXPECT_TRUE(lib.Sent.empty());
  EXPECT_EQ(lib.BeforeUpdateCalls, 0);
  ASSERT_EQ(lib.Errors.size(), 1u);
  EXPECT_EQ(lib.Errors[0].Code, 2);
  EXPECT_EQ(lib.Errors[0].Detail, 0u);

  // Once the word is 0, the last callback runs once, opcode 5 is sent with the first argument (1)
  // as its first input word, and the library's change value 2 reaches the client.
  lib.StatusWord = 0;
  lib.Answer = [](const TalkCall& call) { WriteOutput(call, uint32_t{KX_API_CHANGE_DEVICE_LEFT}); };
  EXPECT_EQ(ForwardUpdate(port, 1, &changes, kCaller), 0);
  EXPECT_EQ(changes, 2u);
  EXPECT_EQ(lib.BeforeUpdateCalls, 1);
  ASSERT_EQ(lib.Sent.size(), 1u);
  EXPECT_EQ(lib.Sent[0].Opcode, 5u);
  EXPECT_EQ(U32At(lib.Sent[0].Input, 0), 1u);
  EXPECT_EQ(lib.Sent[0].Caller, kCaller);
}

using kxtest::Guarded;

TEST(Forward, DeviceInfoCopiesAsMuchAsTheReturnedRecordSays) {
  for (uint32_t returnedSize : {0u, 100u, 1608u, 5000u}) {
    ScriptedLibrary lib;
    lib.Answer = [&](const TalkCall& call) {
      ASSERT_EQ(call.OutputLength, 1608u);
      std::memset(call.Output, 0x77, 1608);
      std::memcpy(call.Output, &returnedSize, 4);
    };
    Guarded<sizeof(kx_api_device_info)> client;
    const uint32_t size = 1608;
    std::memcpy(client.Record, &size, 4);
    auto* info = reinterpret_cast<kx_api_device_info*>(client.Record);
    EXPECT_EQ(ForwardGetDeviceInfo(lib.Port(), 3, info, kCaller), 0);
    uint32_t sizeField;
    std::memcpy(&sizeField, client.Record, 4);
    EXPECT_EQ(sizeField, 1608u) << returnedSize << ": bytes 0 to 3 stay the client's size";
    const size_t copied = std::min<size_t>(returnedSize, 1608);
    for (size_t i = 4; i < 1608; ++i) ASSERT_EQ(client.Record[i], i < copied ? 0x77 : 0x11) << returnedSize << " @" << i;
    // The client's size stayed 1608, so the second call passes the size check too.
    EXPECT_EQ(ForwardGetDeviceInfo(lib.Port(), 3, info, kCaller), 0) << "the next call is not refused";
    EXPECT_TRUE(client.GuardIntact());
    ASSERT_EQ(lib.Sent.size(), 2u);
    // Input layout: device index at offset 0, then the record size the client declared at offset
    // 4.
    EXPECT_EQ(U32At(lib.Sent[0].Input, 0), 3u);
    EXPECT_EQ(U32At(lib.Sent[0].Input, 4), 1608u);
  }
}

// The library returns a block address whose first 4 bytes are the block's length. Bytes below
// min(RecordSize, BlockLength) take the block's image, length included, except the 12-byte client
// buffer field, which is kept. For {56, 268}, bytes 0..43 come from the block and 44..55 stay.
TEST(Forward, PropertiesCopyNoMoreThanTheRecordAndKeepTheClientsBuffer) {
  struct Case {
    uint32_t RecordSize;
    uint32_t BlockLength;
  };
  for (const Case c : {Case{56, 268}, Case{56, 56}, Case{268, 268}, Case{268, 400}, Case{56, 0}}) {
    SCOPED_TRACE(testing::Message() << c.RecordSize << " <- " << c.BlockLength);
    ScriptedLibrary lib;
    lib.Answer = [&](const TalkCall& call) {
      // At least 4 bytes so the length field fits even when the block claims length 0.
      const uint32_t bytes = std::max<uint32_t>(c.BlockLength, 4);
      const uint64_t block = lib.Block(bytes, 0x33);
      std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(block)), &c.BlockLength, 4);
      WriteOutput(call, block);
    };
    Guarded<268> client;
    std::memcpy(client.Record, &c.RecordSize, 4);
    uint8_t before[268];
    std::memcpy(before, client.Record, sizeof before);
    EXPECT_EQ(ForwardGetProperties(lib.Port(), 9, 0x0101, client.Record, kCaller), 0);
    // For {56, 0}, nothing is copied, yet the block must still be released exactly once.
    EXPECT_EQ(lib.Releases, 1) << "every returned block is released, also when nothing is copied";
    // The block as the library wrote it: its length, then 0x33.
    uint8_t blockImage[268];
    std::memset(blockImage, 0x33, sizeof blockImage);
    std::memcpy(blockImage, &c.BlockLength, 4);
    const uint32_t copied = std::min(c.RecordSize, c.BlockLength);
    // The client's buffer address and capacity: in a description at 212..223
    // (44..55 belong to its name there), in a value record at 44..55.
    const uint32_t bufferAt = c.RecordSize == 268 ? 212 : 44;
    for (uint32_t i = 0; i < 268; ++i) {
      const bool kept = i >= copied || (i >= bufferAt && i < bufferAt + 12);
      ASSERT_EQ(client.Record[i], kept ? before[i] : blockImage[i]) << "byte " << i;
    }
    EXPECT_TRUE(client.GuardIntact());
    // The properties input carries the client's record size at offset 8.
    EXPECT_EQ(U32At(lib.Sent[0].Input, 8), c.RecordSize) << "asks for the record's own size";
  }
}

// The library returns a TalkBlockRef with a claimed length. The client gets min(returned, 272)
// bytes of 0x44: 0 copies nothing and 4096 stops at the 272-byte state.
TEST(Forward, InputStateCopiesAtMostTheStateSize) {
  for (uint32_t returned : {0u, 16u, 272u, 4096u}) {
    ScriptedLibrary lib;
    lib.Answer = [&](const TalkCall& call) {
      const uint64_t block = lib.Block(std::max(returned, 1u), 0x44);
      WriteOutput(call, TalkBlockRef{block, returned, 0});
    };
    Guarded<272> client;
    EXPECT_EQ(ForwardGetInputState(lib.Port(), 9, client.Record, 272, kCaller), 0);
    EXPECT_EQ(lib.Releases, 1);
    for (uint32_t i = 0; i < 272; ++i) ASSERT_EQ(client.Record[i], i < returned ? 0x44 : 0x11) << i;
    EXPECT_TRUE(client.GuardIntact());
  }
}

TEST(Forward, ACopyNeverReadsPastTheLibrarysBlock) {
  // The library claims 272 bytes but handed out a block of 100.
  ScriptedLibrary lib;
  // The size callback reports 100, so only 100 bytes may be copied although 272 are claimed.
  lib.Answer = [&](const TalkCall& call) { WriteOutput(call, TalkBlockRef{lib.Block(100, 0x44), 272, 0}); };
  Guarded<272> state;
  EXPECT_EQ(ForwardGetInputState(lib.Port(), 9, state.Record, 272, kCaller), 0);
  for (uint32_t i = 0; i < 272; ++i) ASSERT_EQ(state.Record[i], i < 100 ? 0x44 : 0x11) << i;
  EXPECT_EQ(lib.Releases, 1);

  // A property block of 2 bytes has no length to read: nothing is copied.
  ScriptedLibrary tiny;
  tiny.Answer = [&](const TalkCall& call) { WriteOutput(call, tiny.Block(2, 0x77)); };
  Guarded<56> value;
  const uint32_t size = 56;
  std::memcpy(value.Record, &size, 4);
  EXPECT_EQ(ForwardGetProperties(tiny.Port(), 9, 1, value.Record, kCaller), 0);
  // Bytes 0..3 hold the client's own size and are not checked; all later bytes must stay 0x11.
  for (uint32_t i = 4; i < 56; ++i) ASSERT_EQ(value.Record[i], 0x11) << i;
  EXPECT_EQ(tiny.Releases, 1);
}

// A copy happens only when the returned item size equals the requested 16 and the count fits the
// capacity passed in count. Otherwise count becomes 0 and nothing is copied, e.g. 257 items for
// 256 slots, or size 272.
TEST(Forward, ReadInputStatesCopiesOnlyAFittingAnswer) {
  struct Case {
    uint32_t Capacity;
    uint32_t ItemSizeReturned;
    uint32_t CountReturned;
    uint32_t CountExpected;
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
    SCOPED_TRACE(testing::Message() << c.Capacity << "/" << c.ItemSizeReturned << "/" << c.CountReturned);
    ScriptedLibrary lib;
    lib.Answer = [&](const TalkCall& call) {
      // At least 1 byte so even a zero-count answer hands out a real block that must be released.
      const uint32_t bytes = std::max(c.ItemSizeReturned * c.CountReturned, 1u);
      WriteOutput(call, ReturnedItems{lib.Block(bytes, 0x66), c.ItemSizeReturned, c.CountReturned});
    };
    Guarded<256 * 16> client;
    // count goes in as the client's capacity and comes back as the number of items copied.
    uint32_t count = c.Capacity;
    EXPECT_EQ(ForwardReadInputStates(lib.Port(), 9, client.Record, 16, &count, kCaller), 0);
    EXPECT_EQ(count, c.CountExpected);
    EXPECT_EQ(lib.Releases, 1);
    for (uint32_t i = 0; i < sizeof client.Record; ++i) {
      ASSERT_EQ(client.Record[i], i < c.CountExpected * 16 ? 0x66 : 0x11) << i;
    }
    EXPECT_TRUE(client.GuardIntact());
    // The input carries the item size at offset 4 and the capacity at offset 8.
    EXPECT_EQ(U32At(lib.Sent[0].Input, 4), 16u);
    EXPECT_EQ(U32At(lib.Sent[0].Input, 8), c.Capacity);
  }
}

// Setting properties, configuring an effect and setting an effect's state each send 16 bytes with
// no output: handle at 0, id at 4, and at 8 the client's own record address, which the library
// reads in place.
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
  ASSERT_EQ(lib.Sent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lib.Sent[i].Opcode, opcodes[i]);
    ASSERT_EQ(lib.Sent[i].Input.size(), 16u);
    EXPECT_EQ(U32At(lib.Sent[i].Input, 0), 5u);
    EXPECT_EQ(U32At(lib.Sent[i].Input, 4), ids[i]);
    uint64_t address;
    std::memcpy(&address, lib.Sent[i].Input.data() + 8, 8);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(records[i]));
    EXPECT_EQ(lib.Sent[i].OutputLength, 0u);
  }
}

}  // namespace
}  // namespace kx
