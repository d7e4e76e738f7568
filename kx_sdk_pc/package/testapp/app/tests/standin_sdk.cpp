/*
 * Runs a simulated SDK library in-process for tests and reaches it through the bridge's own
 * forwarding code. The library is created with a host whose callbacks hand out zeroed blocks,
 * record their sizes and report a fixed clock. Each SdkTable entry calls a kx::Forward* function
 * with one shared TalkPort. That port's Forward stamps a TalkContext and sends the call through
 * Talk into SimTalk on the library of g_current. The constructor must set g_current before its
 * handshake. The remaining methods read the library's property-write log and effect slots.
 */
#include "app/tests/standin_sdk.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "bridge/forward.h"
#include "bridge/talk_request.h"

namespace kxapptest {
namespace {

constexpr uint64_t kUtcMsOfDay = 45296789;  // both sides share one fixed time of day

// Set by each constructor and cleared only by that instance's destructor. Talk dereferences it
// without a check, so table functions work only while a StandInSdk is alive.
StandInSdk* g_current = nullptr;
// Shared by every instance and never reset. Each Forward adds 977, so the first call sees 978 and
// the second 1955.
std::atomic<uint64_t> g_counter{1};

// Blocks the library hands out, with their sizes: the bridge asks how much of
// a block it may read.
std::mutex g_pages_lock;
// Keyed by the block's start address as an integer, so only that exact address matches.
std::map<uint64_t, uint32_t> g_pages;

// Records the size under the lock so that ReadableBytes can report how much of the block may be
// read.
void* AllocatePages(uint32_t bytes) {
  void* p = std::calloc(1, bytes);
  std::lock_guard<std::mutex> hold(g_pages_lock);
  g_pages[reinterpret_cast<uintptr_t>(p)] = bytes;
  return p;
}
// The entry is erased before the block is freed, so a lookup under the lock cannot return the size
// of freed memory.
void ReleasePages(void*, uint64_t address) {
  {
    std::lock_guard<std::mutex> hold(g_pages_lock);
    g_pages.erase(address);
  }
  std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
}
// Gives 0 for addresses that were never handed out or are already released, and for addresses
// inside a block.
uint64_t ReadableBytes(void*, uint64_t address) {
  std::lock_guard<std::mutex> hold(g_pages_lock);
  auto found = g_pages.find(address);
  return found == g_pages.end() ? 0 : found->second;
}
// State blobs are zeroed but not entered in g_pages, so ReadableBytes reports 0 for them.
void* AllocateStateBlob(uint32_t bytes) { return std::calloc(1, bytes); }
// Always 0. The library's time is moved with SetTime, since the constructor turns on manual_clock.
uint64_t NowMs() { return 0; }
uint64_t UtcMsOfDay() { return kUtcMsOfDay; }
uint32_t ThreadId() { return 1; }
constexpr kxsim::SimHost kHost{AllocatePages, AllocateStateBlob, NowMs, UtcMsOfDay, ThreadId, nullptr};

uint64_t Talk(uint32_t auth, const void* request) { return kxsim::SimTalk(*g_current->Library, auth, request); }

int32_t Forward(void*, const kx::TalkCall& call, uint64_t returnAddress) {
  // fetch_add returns the old value, so adding 977 gives the new one. For example, old 1 gives now
  // 978, and the context's second field is 978 % 32768 = 978, which always stays below 32768.
  const uint64_t now = g_counter.fetch_add(977) + 977;
  return kx::IssueTalk(Talk, call,
                       kx::TalkContext{now, static_cast<uint32_t>(now % 32768), returnAddress, kUtcMsOfDay});
}
// Passes the error code through unchanged, so callers see the library's own code.
int32_t RecordError(void*, uint32_t, int32_t code, uint32_t, uint64_t) { return code; }
int32_t StatusWord(void*) { return 0; }
// The one port every forwarder below uses. Its callbacks are the functions above.
const kx::TalkPort kPort{0, nullptr, Forward, ReleasePages, ReadableBytes, RecordError, StatusWord, nullptr};

int32_t Init(uint32_t, void*) { return 0; }
int32_t Exit() { return 0; }
int32_t Update(uint32_t flags, uint32_t* changes) { return kx::ForwardUpdate(kPort, flags, changes, 0); }
int32_t GetDeviceCount(int32_t* count) { return kx::ForwardGetDeviceCount(kPort, count, 0); }
int32_t GetDeviceInfo(int32_t index, kx_api_device_info* info) {
  return kx::ForwardGetDeviceInfo(kPort, index, info, 0);
}
int32_t OpenDevice(int32_t index, uint32_t* handle) { return kx::ForwardOpenDevice(kPort, index, handle, 0); }
int32_t CloseDevice(uint32_t handle) { return kx::ForwardCloseDevice(kPort, handle, 0); }
int32_t GetDeviceStatus(uint32_t handle) { return kx::ForwardGetDeviceStatus(kPort, handle, 0); }
int32_t GetProperties(uint32_t handle, uint32_t id, void* record) {
  return kx::ForwardGetProperties(kPort, handle, id, record, 0);
}
int32_t SetProperties(uint32_t handle, uint32_t id, void* record) {
  return kx::ForwardSetProperties(kPort, handle, id, record, 0);
}
int32_t GetInputState(uint32_t handle, void* state, uint32_t size) {
  return kx::ForwardGetInputState(kPort, handle, state, size, 0);
}
int32_t ReadInputStates(uint32_t handle, void* states, uint32_t itemSize, uint32_t* count) {
  return kx::ForwardReadInputStates(kPort, handle, states, itemSize, count, 0);
}
int32_t ForceConfigEffect(uint32_t handle, uint32_t slot, const void* config) {
  return kx::ForwardForceConfigEffect(kPort, handle, slot, config, 0);
}
int32_t ForceSetEffectState(uint32_t handle, uint32_t slot, const kx_api_effect_state* state) {
  return kx::ForwardForceSetEffectState(kPort, handle, slot, state, 0);
}

}  // namespace

StandInSdk::StandInSdk() {
  kxsim::SimConfig config;
  config.manual_clock = true;
  // The library gets the journal's address. Both are members, so the journal lives as long as the
  // library.
  Library = kxsim::SimCreate(config, kHost, &Journal, 1);
  // Must come before the handshake below, because Talk finds the library only through g_current.
  g_current = this;
  const kx::HandshakeInput in{kx::kInterfaceVersionLowest, kx::kBridgeVersion, kx::kBridgeVersion, 0, {0, 0, 0}};
  kx::InitAnswer answer{};
  // The handshake offers the lowest interface version and the bridge version. Its answer and
  // status are ignored.
  Forward(nullptr, kx::TalkCall{kx::kOpHandshake, &in, sizeof in, &answer, sizeof answer}, 0);
}

// g_current is cleared only if it is still this instance, so destroying an older instance leaves a
// newer one reachable.
StandInSdk::~StandInSdk() {
  kxsim::SimDestroy(Library);
  if (g_current == this) g_current = nullptr;
}

kxapp::SdkTable StandInSdk::Table() const {
  return {Init,        Exit,          Update,          GetDeviceCount,   GetDeviceInfo,     OpenDevice,
          CloseDevice, GetDeviceStatus, GetProperties, SetProperties,    GetInputState,     ReadInputStates,
          ForceConfigEffect, ForceSetEffectState};
}

void StandInSdk::SetTime(uint64_t ms) { kxsim::SimControl(*Library, kxsim::kControlSetTime, ms); }

// Stays 0 if the query writes nothing.
uint32_t StandInSdk::LastWriteSequence() {
  uint32_t sequence = 0;
  kxsim::SimQuery(*Library, kxsim::kQueryPropertyWriteCount, 0, &sequence, sizeof sequence);
  return sequence;
}

std::vector<kxsim::SimPropertyWrite> StandInSdk::WritesAfter(uint32_t sequence) {
  const uint32_t last = LastWriteSequence();
  // One entry per write after `sequence`. If `sequence` is not below the current count, the vector
  // is empty and no query is made.
  std::vector<kxsim::SimPropertyWrite> writes(last > sequence ? last - sequence : 0);
  if (writes.empty()) return writes;
  const uint32_t bytes =
      kxsim::SimQuery(*Library, kxsim::kQueryPropertyWrites, sequence, writes.data(),
                      static_cast<uint32_t>(writes.size() * sizeof(kxsim::SimPropertyWrite)));
  // Trims to the records the query actually filled, measured by the bytes it returns.
  writes.resize(bytes / sizeof(kxsim::SimPropertyWrite));
  return writes;
}

kxsim::SimEffectSlot StandInSdk::EffectSlot(uint32_t device, uint32_t slot) {
  kxsim::SimEffectSlot effect{};
  // The device goes above bit 8 and the slot in the low byte. For example, device 0 slot 4 gives
  // 4, and device 1 slot 2 gives 0x102.
  kxsim::SimQuery(*Library, kxsim::kQueryEffectSlot, device << 8 | slot, &effect, sizeof effect);
  return effect;
}

}  // namespace kxapptest
