#include "app/tests/scripted_sdk.h"

#include <algorithm>

namespace kxapptest {
namespace {

ScriptedSdk* g_sdk = nullptr;

constexpr int32_t kOk = 0, kInvalidArg = -2, kInvalidHandle = -10, kOutOfRange = -11, kNotImplemented = -13;

// Always writes exactly `units` UTF-16 units and pads with zeros. A text of `units` characters or
// more fills the field with no terminator, which is how the shell test feeds 260-unit names.
void PutText(uint8_t* p, size_t at, size_t units, const std::u16string& text) {
  for (size_t i = 0; i < units; ++i) PutU16(p, at + 2 * i, i < text.size() ? text[i] : 0);
}

// The 1608-byte device record holds its size, then three 260-unit texts at 4, 528 and 1048,
// VID/PID at 524, flags at 1568, and eleven 16-bit counts from 1584.
void WriteDeviceInfo(const ScriptedDevice& d, uint8_t* p) {
  std::memset(p, 0, 1608);
  PutU32(p, 0, 1608);
  PutText(p, 4, 260, d.Name);
  PutU16(p, 524, d.Vid);
  PutU16(p, 526, d.Pid);
  PutText(p, 528, 260, d.Description);
  PutText(p, 1048, 260, d.Serial);
  PutU32(p, 1568, d.DiDevType);
  PutU32(p, 1572, d.DiFlags);
  PutU32(p, 1576, d.KxFlags);
  PutU32(p, 1580, d.AxisMask);
  const uint16_t counts[11] = {d.Axes,    d.Buttons, d.AnalogButtons, d.Povs,  d.Encoders, d.Vectors,
                               d.Motors,  d.FSlots,  d.Audio,         d.Leds,  d.Screens};
  for (size_t i = 0; i < 11; ++i) PutU16(p, 1584 + 2 * i, counts[i]);
}

// Writes only size, kind, i32, u32 and f64 of a 56-byte value record. Bytes 8 to 11 and 28 to 55
// keep whatever the caller's buffer already held.
void WriteValue(uint8_t* p, uint32_t kind, int32_t i32, uint32_t u32, double f64) {
  PutU32(p, 0, 56);
  PutU32(p, 4, kind);
  PutU32(p, 12, static_cast<uint32_t>(i32));
  PutU32(p, 16, u32);
  PutF64(p, 20, f64);
}

// The 268-byte description: each name character is cut to its low byte into 80 units at offset 4,
// access at 164, the embedded value at 168, then range and default fields.
void WriteDescription(const ScriptedProperty& q, uint8_t* p) {
  std::memset(p, 0, 268);
  PutU32(p, 0, 268);
  for (size_t i = 0; i < q.Name.size() && i < 80; ++i) PutU16(p, 4 + 2 * i, static_cast<uint8_t>(q.Name[i]));
  PutU32(p, 164, q.Access);
  WriteValue(p + 168, q.Kind, q.I32, q.U32, q.F64);
  p[224] = q.RangePresent;
  PutU32(p, 228, static_cast<uint32_t>(q.Minimum));
  PutU32(p, 232, static_cast<uint32_t>(q.Maximum));
  PutF64(p, 236, q.RealMinimum);
  PutF64(p, 244, q.RealMaximum);
  p[252] = q.DefaultPresent;
  PutU32(p, 256, static_cast<uint32_t>(q.DefaultI32));
  PutF64(p, 260, q.DefaultF64);
  // Like a library that reuses its blocks: the value's reserved bytes and
  // buffer fields hold leftovers of an earlier answer.
  std::memset(p + 168 + 28, 0xEE, 16);
  PutU32(p, 168 + 44, 0xDEAD0000);
  PutU32(p, 168 + 48, 0x00007FFF);
  PutU32(p, 168 + 52, 256);
}

// Returns null for handle 0, for a handle never opened or already closed, and for a handle whose
// device index no longer fits the device list after a test shrank it.
ScriptedDevice* DeviceOf(uint32_t handle) {
  auto found = g_sdk->Open.find(handle);
  if (handle == 0 || found == g_sdk->Open.end() || found->second >= g_sdk->Devices.size()) return nullptr;
  return &g_sdk->Devices[found->second];
}

// The reference lets callers attach Record or Buffer to the new entry; it stays valid only until
// the next Log, which may reallocate Calls.
Call& Log(const char* function, uint32_t handle, uint32_t argument) {
  g_sdk->Calls.push_back(Call{function, handle, argument, {}, {}});
  return g_sdk->Calls.back();
}

int32_t Init(uint32_t flags, void*) {
  Log("init", 0, flags);
  return g_sdk->InitResult;
}
int32_t Exit() {
  Log("exit", 0, 0);
  return kOk;
}
// A change mask is handed out once: the value set by the test is returned, then zeroed, so the
// next update reports no change unless the test sets it again.
int32_t Update(uint32_t flags, uint32_t* changes) {
  Log("update", 0, flags);
  *changes = g_sdk->Changes;
  g_sdk->Changes = 0;
  return g_sdk->UpdateResult;
}
int32_t GetDeviceCount(int32_t* count) {
  Log("get_device_count", 0, 0);
  *count = g_sdk->ReportedCount != -1000 ? g_sdk->ReportedCount : static_cast<int32_t>(g_sdk->Devices.size());
  return kOk;
}
int32_t GetDeviceInfo(int32_t index, kx_api_device_info* info) {
  auto* p = reinterpret_cast<uint8_t*>(info);
  Log("get_device_info", 0, static_cast<uint32_t>(index));
  // The caller must set the size field to 1608 first; any other size gives kInvalidArg before
  // anything is written.
  if (GetU32(p, 0) != 1608) return kInvalidArg;
  // An index equal to an open handle is answered as a query by handle. InfoByHandleResult defaults
  // to -11, so by default the application gets a failure there and has to fall back to the listed
  // record.
  if (g_sdk->Open.count(static_cast<uint32_t>(index)) != 0) {
    if (g_sdk->InfoByHandleResult != kOk) return g_sdk->InfoByHandleResult;
    WriteDeviceInfo(*DeviceOf(static_cast<uint32_t>(index)), p);
    return kOk;
  }
  if (index < 0 || static_cast<size_t>(index) >= g_sdk->Devices.size()) return kOutOfRange;
  WriteDeviceInfo(g_sdk->Devices[static_cast<size_t>(index)], p);
  return kOk;
}
int32_t OpenDevice(int32_t index, uint32_t* handle) {
  Log("open_device", 0, static_cast<uint32_t>(index));
  *handle = 0;
  if (g_sdk->OpenFails || index < 0 || static_cast<size_t>(index) >= g_sdk->Devices.size()) return kOutOfRange;
  *handle = g_sdk->NextHandle++;
  g_sdk->Open[*handle] = static_cast<size_t>(index);
  return kOk;
}
int32_t CloseDevice(uint32_t handle) {
  Log("close_device", handle, 0);
  // A second close of the same handle finds nothing to erase and returns kInvalidHandle.
  return g_sdk->Open.erase(handle) != 0 ? kOk : kInvalidHandle;
}
int32_t GetDeviceStatus(uint32_t handle) {
  Log("get_device_status", handle, 0);
  return DeviceOf(handle) != nullptr ? g_sdk->DeviceStatus : kInvalidHandle;
}
// The id selects the answer. 0 gives the property count; 0x1000 + n gives the id of the nth
// property, so 0x1002 on a three-property device returns the third id and 0x1003 gives
// kOutOfRange; 0x2002000 gives the LED count. Any other id is looked up, and a full description is
// written only when the size field reads 268.
int32_t GetProperties(uint32_t handle, uint32_t id, void* record) {
  auto* p = static_cast<uint8_t*>(record);
  Log("get_properties", handle, id);
  ScriptedDevice* d = DeviceOf(handle);
  if (d == nullptr) return kInvalidHandle;
  const uint32_t size = GetU32(p, 0);
  if (id == 0) {
    WriteValue(p, 1, static_cast<int32_t>(d->Properties.size()), 0, 0);
  } else if (id >= 0x1000 && id < 0x2000) {
    if (id - 0x1000 >= d->Properties.size()) return kOutOfRange;
    WriteValue(p, 1, static_cast<int32_t>(d->Properties[id - 0x1000].Id), 0, 0);
  } else if (id == 0x2002000) {
    if (d->LedReadFails) return kNotImplemented;
    WriteValue(p, 1, d->LedCount, 0, 0);
  } else {
    auto q = std::find_if(d->Properties.begin(), d->Properties.end(), [&](const auto& x) { return x.Id == id; });
    if (q == d->Properties.end()) return kNotImplemented;
    if (size == 268) {
      WriteDescription(*q, p);
    } else {
      WriteValue(p, q->Kind, q->I32, q->U32, q->F64);
    }
  }
  return kOk;
}
int32_t SetProperties(uint32_t handle, uint32_t id, void* record) {
  const auto* p = static_cast<const uint8_t*>(record);
  Call& call = Log("set_properties", handle, id);
  // The 56 bytes are logged before the handle is checked, so even a write rejected for its handle
  // leaves its record for the test.
  call.Record.assign(p, p + 56);
  const uint32_t kind = GetU32(p, 4);
  const uint64_t buffer = GetU64(p, 44);
  const uint32_t capacity = GetU32(p, 52);
  // Kind bit 32 is read as text, taken up to the first zero byte or `capacity`. Kind bit 128 is
  // read as bits: the count at offset 16 is rounded up to bytes, e.g. 13 bits gives 2 bytes, and
  // capped at capacity.
  if (buffer != 0 && (kind & 32)) {
    const auto* text = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(buffer));
    const size_t length = strnlen(reinterpret_cast<const char*>(text), capacity);
    call.Buffer.assign(text, text + length);
  } else if (buffer != 0 && (kind & 128)) {
    const auto* bits = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(buffer));
    call.Buffer.assign(bits, bits + std::min<uint32_t>((GetU32(p, 16) + 7) / 8, capacity));
  }
  ScriptedDevice* d = DeviceOf(handle);
  if (d == nullptr) return kInvalidHandle;
  // Display writes (0x2001000) take their result from DisplayResults by the parameter at offset 8,
  // and unlisted parameters succeed.
  if (id == 0x2001000) {
    auto result = g_sdk->DisplayResults.find(GetU32(p, 8));
    return result != g_sdk->DisplayResults.end() ? result->second : kOk;
  }
  auto q = std::find_if(d->Properties.begin(), d->Properties.end(), [&](const auto& x) { return x.Id == id; });
  // A write to an id the device does not list still returns kOk.
  return q != d->Properties.end() ? q->SetResult : kOk;
}
int32_t GetInputState(uint32_t handle, void* state, uint32_t size) {
  Log("get_input_state", handle, size);
  ScriptedDevice* d = DeviceOf(handle);
  if (d == nullptr) return kInvalidHandle;
  auto found = d->State.find(size);
  // A size with no scripted state leaves the caller's buffer as it was and still returns kOk. A
  // shorter scripted state fills only its own length.
  if (found != d->State.end()) std::memcpy(state, found->second.data(), std::min<size_t>(size, found->second.size()));
  return kOk;
}
// On entry *count is the caller's capacity and on return the number copied. Copied states are
// removed, so each scripted state is delivered once.
int32_t ReadInputStates(uint32_t handle, void* states, uint32_t itemSize, uint32_t* count) {
  Log("read_input_states", handle, itemSize);
  const uint32_t capacity = *count;
  *count = 0;
  ScriptedDevice* d = DeviceOf(handle);
  if (d == nullptr) return kInvalidHandle;
  // operator[] creates an empty queue for a size the test never scripted, so such reads return
  // zero states.
  std::vector<std::vector<uint8_t>>& queue = d->History[itemSize];
  uint32_t n = 0;
  for (; n < capacity && n < queue.size(); ++n) {
    std::memcpy(static_cast<uint8_t*>(states) + n * itemSize, queue[n].data(), std::min<size_t>(itemSize, queue[n].size()));
  }
  queue.erase(queue.begin(), queue.begin() + n);
  *count = n;
  return kOk;
}
int32_t ForceConfigEffect(uint32_t handle, uint32_t slot, const void* config) {
  const auto* p = static_cast<const uint8_t*>(config);
  // The logged bytes follow the record's own size field, capped at 76, and are copied before the
  // handle is checked.
  Log("force_config_effect", handle, slot).Record.assign(p, p + std::min<uint32_t>(GetU32(p, 0), 76));
  return DeviceOf(handle) != nullptr ? kOk : kInvalidHandle;
}
int32_t ForceSetEffectState(uint32_t handle, uint32_t slot, const kx_api_effect_state* state) {
  const auto* p = reinterpret_cast<const uint8_t*>(state);
  // The effect-state record is logged as its first 12 bytes, whatever the handle.
  Log("force_set_effect_state", handle, slot).Record.assign(p, p + 12);
  return DeviceOf(handle) != nullptr ? kOk : kInvalidHandle;
}

uint32_t PlatformNow(void* context) { return static_cast<ScriptedPlatform*>(context)->NowMs; }
kxapp::LocalTime PlatformTime(void* context) { return static_cast<ScriptedPlatform*>(context)->Time; }
void PlatformDebug(void* context, const wchar_t* line) { static_cast<ScriptedPlatform*>(context)->DebugLines.push_back(line); }
// Title and text are joined with "|", which is the form the tests compare against, e.g. BaseTitle
// + L"|Failed to set properties, error = -11".
void PlatformMessage(void* context, const wchar_t* title, const wchar_t* text) {
  static_cast<ScriptedPlatform*>(context)->Messages.push_back(std::wstring(title) + L"|" + text);
}
void PlatformSuspend(void* context, uint32_t ms) { static_cast<ScriptedPlatform*>(context)->Suspensions.push_back(ms); }

}  // namespace

// Returns copies in log order; later calls do not change a vector already returned.
std::vector<Call> ScriptedSdk::CallsOf(const std::string& function) const {
  std::vector<Call> found;
  for (const Call& call : Calls) {
    if (call.Function == function) found.push_back(call);
  }
  return found;
}

// Display writes are picked by function and property id only, in the order the application made
// them.
std::vector<Call> ScriptedSdk::DisplayWrites() const {
  std::vector<Call> found;
  for (const Call& call : Calls) {
    if (call.Function == "set_properties" && call.Argument == 0x2001000) found.push_back(call);
  }
  return found;
}

kxapp::SdkTable UseScriptedSdk(ScriptedSdk& sdk) {
  g_sdk = &sdk;
  // The entries are positional and must follow the field order of kxapp::SdkTable.
  return {Init,        Exit,          Update,          GetDeviceCount,   GetDeviceInfo,     OpenDevice,
          CloseDevice, GetDeviceStatus, GetProperties, SetProperties,    GetInputState,     ReadInputStates,
          ForceConfigEffect, ForceSetEffectState};
}

// The table carries `this` as its context, so the platform object must outlive every use of the
// returned table.
kxapp::AppPlatform ScriptedPlatform::Table() {
  return {this, PlatformNow, PlatformTime, PlatformDebug, PlatformMessage, PlatformSuspend};
}

}  // namespace kxapptest
