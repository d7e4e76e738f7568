/*
 * Simulates the SDK library that answers the bridge's talk channel. SimTalk decodes and verifies
 * each scrambled request, checks the opcode's fixed block lengths and passes sound requests to
 * Dispatch. Dispatch runs the opcode's handler under the library mutex, apart from the lock-free
 * device-status poll; the status is returned and, with journalling on, appended to the journal. A
 * SimLibrary holds the whole simulated world: units, the device order mapping indices to units,
 * the handle table, pending change bits, display values and logs. Opcodes 0 to 4 work before a
 * handshake; the rest answer not-initialized until one is accepted and after a release.
 */
#include "sdklib/sim_library.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/kx_api.h"
#include "common/program_constants.h"
#include "sdklib/request_reader.h"
#include "sdklib/sim_devices.h"

namespace kxsim {
namespace {

// Unit slots are taken in order and never reused after an unplug, so this caps plugs over one
// library's life; LoadState compacts the slots again.
constexpr uint32_t kMaxUnits = 64;  // units plugged over one library's life
constexpr uint32_t kMaxHandles = 256;
constexpr uint32_t kMaxProperties = 8;
constexpr uint32_t kMaxEffectSlots = 16;
// AllocatePages refuses blocks above 64 MiB, and TakeLog refuses log blocks above 1 MiB.
constexpr uint32_t kLargestBlock = 64u << 20;
constexpr uint32_t kLargestLog = 1u << 20;
constexpr uint32_t kStateMagic = 0x4253584Bu;  // "KXSB"
constexpr uint32_t kStateFormat = 1;
constexpr uint32_t kLowestBridgeVersion = 0x100;
constexpr size_t kWriteLogCapacity = 8192;  // property writes kept (a display tick makes about 110)

// Opcodes, as the channel numbers them.
enum Opcode : uint32_t {
  // Numbering follows declaration order, 0 to 16, and indexes kShapes; SimTalk refuses any opcode
  // from kOpcodeCount up.
  kOpGetState, kOpTakeState, kOpTakeLog, kOpHandshake, kOpRelease, kOpUpdate, kOpGetDeviceCount,
  kOpGetDeviceInfo, kOpOpenDevice, kOpCloseDevice, kOpGetDeviceStatus, kOpGetProperties, kOpSetProperties,
  kOpGetInputState, kOpReadInputStates, kOpForceConfigEffect, kOpForceSetEffectState, kOpcodeCount
};

// ---- little-endian access to the bridge's blocks, by offset ----
uint32_t GetU32(const uint8_t* p, size_t at) {
  // The top byte is cast before its shift so the result is built unsigned; the lower bytes promote
  // to int without overflow.
  return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
}
uint64_t GetU64(const uint8_t* p, size_t at) { return GetU32(p, at) | (uint64_t{GetU32(p, at + 4)} << 32); }
double GetF64(const uint8_t* p, size_t at) {
  const uint64_t bits = GetU64(p, at);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
void PutU32(uint8_t* p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, size_t at, uint64_t v) {
  PutU32(p, at, static_cast<uint32_t>(v));
  PutU32(p, at + 4, static_cast<uint32_t>(v >> 32));
}
void PutF64(uint8_t* p, size_t at, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  PutU64(p, at, bits);
}
// Addresses in requests and records are used directly as pointers in this process.
uint8_t* Bytes(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

// Input and output block lengths of each opcode.
struct BlockShape {
  uint32_t input;
  uint32_t output;
};
// A request is refused as a pointer error unless its input and output lengths equal its opcode's
// entry exactly; a handshake, for example, must carry 28 input bytes and 24 output bytes.
constexpr BlockShape kShapes[] = {
    {0, 16}, {32, 0}, {16, 0}, {28, 24}, {4, 0},  {4, 4},   {0, 4},  {8, 1608}, {4, 4},
    {4, 0},  {4, 0},  {12, 8}, {16, 0},  {8, 16}, {12, 16}, {16, 0}, {16, 0},
};
static_assert(sizeof kShapes / sizeof kShapes[0] == kOpcodeCount);

struct PropertyValue {
  int32_t i32 = 0;
  double f64 = 0;
  std::string text;
};

struct Unit {
  // Atomic so the lock-free status path sees an unplug.
  std::atomic<bool> present{false};
  uint32_t model = 0;
  uint32_t unit_number = 0;
  uint32_t connection_count = 0;
  // values[i] belongs to the model's property i. Only i32 and f64 are carried through a state
  // swap; text is not.
  PropertyValue values[kMaxProperties];
  SimEffectSlot effects[kMaxEffectSlots] = {};
};

struct HandleSlot {
  // A handle's low 8 bits equal its slot index, so handle % kMaxHandles finds the slot, and the
  // higher bits tell it apart from earlier handles of the same slot.
  std::atomic<uint32_t> handle{0};  // 0: free
  std::atomic<uint32_t> unit{0};
  // Only the history read and the code that sets a handle touch this, always under the lock.
  uint64_t last_read_ms = 0;  // end of the input history already read
};

struct Reply {
  int32_t status;
  // The address of a block handed to the bridge, recorded in the journal; 0 when none.
  uint64_t block = 0;
};

}  // namespace

struct SimLibrary {
  SimConfig config;
  SimHost host;
  SimJournal* journal;
  uint32_t load_number;

  // Everything below is guarded by `lock`, except the atomics that the
  // status query reads without it.
  std::mutex lock;
  std::atomic<bool> introduced{false};  // a handshake was accepted, no release since
  bool manual_clock;
  uint64_t manual_now_ms = 0;
  Unit units[kMaxUnits];
  uint32_t unit_count = 0;
  uint32_t next_unit_number = 1;
  // order[i] is the unit id of device index i. Unplugging erases an entry, so every later device
  // moves down one index.
  std::vector<uint32_t> order;  // present units by device index
  HandleSlot handles[kMaxHandles];
  uint32_t handle_serial = 0;
  // KX_API_CHANGE_* bits gathered by plugs and unplugs until the next update reports and clears
  // them.
  uint32_t pending_changes = 0;
  std::map<uint32_t, SimDisplayValue> display;
  // Misbehaviour set by tests: extra bytes after property and input-state records, a forced
  // history count (UINT32_MAX means none) and a forced reported item size (0 means none).
  uint32_t extra_block_bytes = 0;
  uint32_t forced_history_count = UINT32_MAX;
  uint32_t forced_item_size = 0;
  std::vector<uint8_t> last_log, last_handshake, taken_state;
  std::vector<SimPropertyWrite> write_log;  // oldest first
  uint32_t property_writes = 0;             // sequence of the last write logged
  // Stays 0 until the first successful client opcode, then is set once by compare-exchange.
  std::atomic<uint64_t> first_client_answer_ms{0};
};

namespace {

// Once a test has set the time, the host clock is no longer read.
uint64_t Now(const SimLibrary& lib) { return lib.manual_clock ? lib.manual_now_ms : lib.host.now_ms(); }

int32_t Plug(SimLibrary& lib, uint32_t model) {
  // Returns the new device's index, or -1 for an unknown model or once all 64 unit slots have been
  // used.
  if (model >= kModelCount || lib.unit_count >= kMaxUnits) return -1;
  const uint32_t id = lib.unit_count++;
  Unit& unit = lib.units[id];
  unit.model = model;
  unit.unit_number = lib.next_unit_number++;
  unit.connection_count = 1;
  const DeviceModel& m = Model(model);
  for (uint32_t i = 0; i < m.property_count && i < kMaxProperties; ++i) {
    // Every property gets its integer and real default whether or not has_default is set, and its
    // text starts empty.
    unit.values[i] = PropertyValue{m.properties[i].default_i32, m.properties[i].default_f64, {}};
  }
  unit.present.store(true);
  lib.order.push_back(id);
  lib.pending_changes |= KX_API_CHANGE_DEVICE_ARRIVED;
  return static_cast<int32_t>(lib.order.size() - 1);
}

int32_t Unplug(SimLibrary& lib, uint64_t index) {
  if (index >= lib.order.size()) return -1;
  // The unit keeps its slot and its handles stay in the table, but UnitOf now refuses them because
  // present is false. index counts into order, not unit ids.
  lib.units[lib.order[index]].present.store(false);
  lib.order.erase(lib.order.begin() + static_cast<ptrdiff_t>(index));
  lib.pending_changes |= KX_API_CHANGE_DEVICE_LEFT;
  return 0;
}

// The unit behind an open handle of a present device, or null.
Unit* UnitOf(SimLibrary& lib, uint32_t handle) {
  // The slot is found from the handle, then the whole value is compared, which refuses closed
  // handles and older handles of the same slot. The acquire load pairs with the release store made
  // when a handle is opened or restored, so the unit id read next is the one stored with it.
  HandleSlot& slot = lib.handles[handle % kMaxHandles];
  if (handle == 0 || slot.handle.load(std::memory_order_acquire) != handle) return nullptr;
  Unit& unit = lib.units[slot.unit.load(std::memory_order_relaxed)];
  return unit.present.load(std::memory_order_acquire) ? &unit : nullptr;
}

void* AllocatePages(SimLibrary& lib, uint64_t bytes) {
  // A zero size or one above 64 MiB gives null, which callers report as out of memory.
  return bytes == 0 || bytes > kLargestBlock ? nullptr : lib.host.allocate_pages(static_cast<uint32_t>(bytes));
}

// ---- opcodes 0 to 4: the bridge's own ----

Reply Handshake(SimLibrary& lib, const uint8_t* in, uint8_t* out) {
  // The 28 input bytes are kept for tests before anything is checked, so a refused handshake is
  // recorded too.
  lib.last_handshake.assign(in, in + 28);
  const uint32_t bridge_version = GetU32(in, 4);
  // A refusal writes no answer and leaves introduced as it was.
  if (!lib.config.accept_handshake || bridge_version < kLowestBridgeVersion) {
    return {KX_API_FAIL};
  }
  PutU32(out, 0, lib.config.version_word);
  // Word 1 is the diagnostics tag instead of the ready word when diagnostics are on, and word 3
  // then gives their capacity.
  PutU32(out, 4, lib.config.diagnostics ? kx::kDiagnosticsTag : lib.config.ready_word);
  PutU32(out, 8, GetU32(in, 24) + 1);  // word 2: how many libraries came before, plus one
  PutU32(out, 12, lib.config.diagnostics ? lib.config.diagnostics_capacity : 0);
  PutU64(out, 16, lib.config.swap_delay_ms);
  lib.introduced.store(true);
  return {KX_API_OK};
}

// State blob: the present devices (model, unit number, connections, property
// values) and the open handles, so that clients keep their handles across a swap.
std::vector<uint8_t> SaveState(const SimLibrary& lib) {
  // Little-endian words: magic, format, handle serial, next unit number and unit count. Each unit
  // adds its id, model, unit number, connection count and three words per property value (integer,
  // real low, real high). Then come the handle count and handle/unit pairs, so three units and two
  // handles make 20 + 3 * 112 + 4 + 16 = 376 bytes.
  std::vector<uint8_t> blob;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(kStateMagic);
  u32(kStateFormat);
  u32(lib.handle_serial);
  u32(lib.next_unit_number);
  u32(static_cast<uint32_t>(lib.order.size()));
  for (uint32_t id : lib.order) {
    const Unit& unit = lib.units[id];
    u32(id);
    u32(unit.model);
    u32(unit.unit_number);
    u32(unit.connection_count);
    for (const PropertyValue& v : unit.values) {
      uint64_t bits;
      std::memcpy(&bits, &v.f64, sizeof bits);
      u32(static_cast<uint32_t>(v.i32));
      u32(static_cast<uint32_t>(bits));
      u32(static_cast<uint32_t>(bits >> 32));
    }
  }
  std::vector<std::pair<uint32_t, uint32_t>> open;
  for (const HandleSlot& slot : lib.handles) {
    // Only open handles are saved, paired with unit ids as they stand in this library.
    if (slot.handle.load() != 0) open.emplace_back(slot.handle.load(), slot.unit.load());
  }
  u32(static_cast<uint32_t>(open.size()));
  for (auto [handle, unit] : open) {
    u32(handle);
    u32(unit);
  }
  return blob;
}

bool LoadState(SimLibrary& lib, const uint8_t* blob, uint32_t length) {
  size_t at = 0;
  bool ok = true;
  // Reading past the end clears ok and yields 0, so every later check sees the short blob.
  auto u32 = [&]() -> uint32_t {
    if (at + 4 > length) {
      ok = false;
      return 0;
    }
    at += 4;
    return GetU32(blob, at - 4);
  };
  // A blob shorter than eight bytes reads zeros here and is refused before anything changes.
  if (u32() != kStateMagic || u32() != kStateFormat) return false;
  const uint32_t handle_serial = u32();
  const uint32_t next_unit_number = u32();
  const uint32_t unit_count = u32();
  if (!ok || unit_count > kMaxUnits) return false;
  std::map<uint32_t, uint32_t> new_id_of;
  // Units and handles are reset before the units are read. A blob that ends early therefore leaves
  // the units read so far, with every handle dropped, and returns false.
  for (uint32_t id = 0; id < kMaxUnits; ++id) lib.units[id].present.store(false);
  for (HandleSlot& slot : lib.handles) slot.handle.store(0);
  lib.order.clear();
  lib.unit_count = 0;
  for (uint32_t i = 0; i < unit_count && ok; ++i) {
    const uint32_t old_id = u32();
    const uint32_t model = u32();
    // Units are renumbered compactly in blob order, and new_id_of maps each old id to its new slot
    // so the handles can follow.
    Unit& unit = lib.units[lib.unit_count];
    // An unknown model number becomes the wheel base.
    unit.model = model < kModelCount ? model : 0;
    unit.unit_number = u32();
    unit.connection_count = u32();
    for (PropertyValue& v : unit.values) {
      v.i32 = static_cast<int32_t>(u32());
      const uint64_t bits = u32() | (uint64_t{u32()} << 32);
      std::memcpy(&v.f64, &bits, sizeof bits);
      v.text.clear();
    }
    new_id_of[old_id] = lib.unit_count;
    lib.order.push_back(lib.unit_count);
    unit.present.store(true);
    ++lib.unit_count;
  }
  const uint32_t handle_count = u32();
  for (uint32_t i = 0; i < handle_count && ok; ++i) {
    const uint32_t handle = u32();
    const uint32_t old_unit = u32();
    auto found = new_id_of.find(old_unit);
    // Handles of units missing from the blob are dropped; if two handles share a slot, the later
    // one stays.
    if (handle == 0 || found == new_id_of.end()) continue;
    HandleSlot& slot = lib.handles[handle % kMaxHandles];
    slot.unit.store(found->second);
    // The history restarts at load time, so a swap replays no samples. The release store makes the
    // unit id visible before the handle is.
    slot.last_read_ms = Now(lib);
    slot.handle.store(handle, std::memory_order_release);
  }
  lib.handle_serial = handle_serial;
  lib.next_unit_number = next_unit_number;
  return ok;
}

Reply GetState(SimLibrary& lib, uint8_t* out) {
  const std::vector<uint8_t> state = SaveState(lib);
  // The output gets the blob's address at offset 0 and its length at 8; the reply also carries the
  // address into the journal.
  void* blob = lib.host.allocate_state_blob(static_cast<uint32_t>(state.size()));
  if (blob == nullptr) return {KX_API_OUT_OF_MEMORY};
  std::memcpy(blob, state.data(), state.size());
  const uint64_t address = reinterpret_cast<uintptr_t>(blob);
  PutU64(out, 0, address);
  PutU32(out, 8, static_cast<uint32_t>(state.size()));
  return {KX_API_OK, address};
}

Reply TakeState(SimLibrary& lib, const uint8_t* in) {
  // The input gives the blob's address at offset 16 and its length at 24; the bytes are kept for
  // tests before they are loaded.
  const uint64_t address = GetU64(in, 16);
  const uint32_t length = GetU32(in, 24);
  if (address == 0 || length == 0 || length > kLargestBlock) return {KX_API_ERROR_TALK_PTR};
  lib.taken_state.assign(Bytes(address), Bytes(address) + length);
  return {LoadState(lib, Bytes(address), length) ? KX_API_OK : KX_API_INVALID_ARG};
}

Reply TakeLog(SimLibrary& lib, const uint8_t* in) {
  const uint64_t address = GetU64(in, 0);
  const uint32_t length = GetU32(in, 8);
  // A log block must hold at least 12 bytes; it is only kept for tests, not interpreted.
  if (address == 0 || length < 12 || length > kLargestLog) return {KX_API_ERROR_TALK_PTR};
  lib.last_log.assign(Bytes(address), Bytes(address) + length);
  return {KX_API_OK};
}

Reply Release(SimLibrary& lib, SimJournal* journal) {
  // Every handle is closed, but units and their property values stay, so a later handshake or
  // state save sees the same devices.
  lib.introduced.store(false);
  for (HandleSlot& slot : lib.handles) slot.handle.store(0);
  if (journal != nullptr) journal->releases.fetch_add(1);
  return {KX_API_OK};
}

// ---- properties ----

int32_t FindProperty(const DeviceModel& m, uint32_t id) {
  // Gives the index of property id in the model's table, searching at most kMaxProperties entries,
  // or -1.
  for (uint32_t i = 0; i < m.property_count && i < kMaxProperties; ++i) {
    if (m.properties[i].id == id) return static_cast<int32_t>(i);
  }
  return -1;
}

// A value record (56 bytes) at `p`.
void PutValue(uint8_t* p, uint32_t kind, int32_t i32, uint32_t u32, double f64) {
  // Layout: size at 0, kind at 4, integer at 12, unsigned at 16 and real at 20. The word at 8 and
  // the buffer fields at 44 and 52 are not written here.
  PutU32(p, 0, sizeof(kx_api_property_value));
  PutU32(p, 4, kind);
  PutU32(p, 12, static_cast<uint32_t>(i32));
  PutU32(p, 16, u32);
  PutF64(p, 20, f64);
}

void PutPropertyValue(uint8_t* p, const PropertyModel& pm, const PropertyValue& v) {
  switch (pm.type) {
    case PropertyType::kDecimal: PutValue(p, KX_API_VALUE_I32, v.i32, 0, 0); break;
    // Hex-typed values are given in both integer slots.
    case PropertyType::kHex: PutValue(p, KX_API_VALUE_U32, v.i32, static_cast<uint32_t>(v.i32), 0); break;
    case PropertyType::kReal: PutValue(p, KX_API_VALUE_F64, 0, 0, v.f64); break;
    // A string value is reported by its kind only; its text is not put in the record.
    case PropertyType::kString: PutValue(p, KX_API_VALUE_STRING, 0, 0, 0); break;
  }
}

void PutPropertyInfo(uint8_t* p, const PropertyModel& pm, const PropertyValue& v) {
  PutU32(p, 0, sizeof(kx_api_property_info));
  // The name goes out as UTF-16 low bytes from offset 4, cut short to leave room for a terminator;
  // high bytes are not written.
  for (size_t i = 0; pm.name[i] != 0 && i + 1 < KX_API_PROPERTY_NAME_UNITS; ++i) {
    p[4 + 2 * i] = static_cast<uint8_t>(pm.name[i]);
  }
  PutU32(p, 164, pm.access);
  // The 56-byte value record sits at 168, followed by the range, default and flags at fixed
  // offsets up to byte 268.
  PutPropertyValue(p + 168, pm, v);
  p[224] = pm.has_range;
  PutU32(p, 228, static_cast<uint32_t>(pm.min_i32));
  PutU32(p, 232, static_cast<uint32_t>(pm.max_i32));
  PutF64(p, 236, pm.min_f64);
  PutF64(p, 244, pm.max_f64);
  p[252] = pm.has_default;
  PutU32(p, 256, static_cast<uint32_t>(pm.default_i32));
  PutF64(p, 260, pm.default_f64);
}

Reply GetProperties(SimLibrary& lib, const uint8_t* in, uint8_t* out) {
  Unit* unit = UnitOf(lib, GetU32(in, 0));
  if (unit == nullptr) return {KX_API_INVALID_HANDLE};
  const uint32_t id = GetU32(in, 4);
  const uint32_t size = GetU32(in, 8);
  if (size != sizeof(kx_api_property_value) && size != sizeof(kx_api_property_info)) {
    return {KX_API_INVALID_ARG};
  }
  const DeviceModel& m = Model(unit->model);
  const int32_t index = FindProperty(m, id);
  // Listing ids answer with a single integer and accept only value-sized requests: the property
  // count, the LED count, or, for BY_INDEX + i, the id of property i.
  const bool listing = id == KX_API_PROPERTY_COUNT ||
                       (id >= KX_API_PROPERTY_BY_INDEX && id < 2 * KX_API_PROPERTY_BY_INDEX) ||
                       id == KX_API_PROPERTY_LEDS;
  if (listing && size != sizeof(kx_api_property_value)) return {KX_API_INVALID_ARG};
  if (!listing && index < 0) return {KX_API_NOT_IMPLEMENTED};
  // An index past the model's property count is out of range; for the handbrake's empty table this
  // refuses every index before its null table is read.
  if (id >= KX_API_PROPERTY_BY_INDEX && id < 2 * KX_API_PROPERTY_BY_INDEX &&
      id - KX_API_PROPERTY_BY_INDEX >= m.property_count) {
    return {KX_API_VALUE_OUT_OF_RANGE};
  }
  // A value needs read access but info does not, so the button box's write-only calibration word
  // can be described but not read.
  if (!listing && size == sizeof(kx_api_property_value) && !(m.properties[index].access & KX_API_ACCESS_READ)) {
    return {KX_API_INVALID_ARG};
  }

  // A fresh block is allocated on each call, and its address is returned to the bridge at offset 0
  // of the output.
  const uint32_t length = size + lib.extra_block_bytes;
  auto* block = static_cast<uint8_t*>(AllocatePages(lib, length));
  if (block == nullptr) return {KX_API_OUT_OF_MEMORY};
  if (id == KX_API_PROPERTY_COUNT) {
    PutValue(block, KX_API_VALUE_I32, static_cast<int32_t>(m.property_count), 0, 0);
  } else if (id == KX_API_PROPERTY_LEDS) {
    PutValue(block, KX_API_VALUE_I32, m.leds, 0, 0);
  } else if (listing) {
    PutValue(block, KX_API_VALUE_I32, static_cast<int32_t>(m.properties[id - KX_API_PROPERTY_BY_INDEX].id), 0, 0);
  } else if (size == sizeof(kx_api_property_value)) {
    PutPropertyValue(block, m.properties[index], unit->values[index]);
  } else {
    PutPropertyInfo(block, m.properties[index], unit->values[index]);
  }
  // A misbehaving library: the block runs on past the record.
  if (lib.extra_block_bytes != 0) {
    // The padding is 0xEE, and the record's size word is then raised to the padded length.
    std::memset(block + size, 0xEE, lib.extra_block_bytes);
    PutU32(block, 0, length);
  }
  const uint64_t address = reinterpret_cast<uintptr_t>(block);
  PutU64(out, 0, address);
  return {KX_API_OK, address};
}

// A zero-terminated string in the client's buffer, at most `limit` bytes with
// the terminator; false when the buffer holds none.
bool ReadClientString(uint64_t buffer, uint32_t capacity, uint32_t limit, std::string* text) {
  if (buffer == 0) return false;
  const uint8_t* p = Bytes(buffer);
  // With capacity 300 and limit 256 the terminator must lie within the first 256 bytes. A null
  // buffer, or no terminator in range, gives false.
  for (uint32_t i = 0; i < std::min(capacity, limit); ++i) {
    if (p[i] == 0) {
      text->assign(reinterpret_cast<const char*>(p), i);
      return true;
    }
  }
  return false;
}

Reply SetDisplayParameter(SimLibrary& lib, const uint8_t* record) {
  SimDisplayValue value{};
  // For the display property the word at 8 names the parameter. Values are kept per library, keyed
  // by parameter, and the last write wins.
  const uint32_t parameter = GetU32(record, 8);
  value.kind = GetU32(record, 4);
  value.i32 = static_cast<int32_t>(GetU32(record, 12));
  value.u32 = GetU32(record, 16);
  value.f64 = GetF64(record, 20);
  const uint64_t buffer = GetU64(record, 44);
  const uint32_t capacity = GetU32(record, 52);
  std::string text;
  if (value.kind & KX_API_VALUE_STRING) {
    if (!ReadClientString(buffer, capacity, sizeof value.data, &text)) return {KX_API_INVALID_ARG};
    // The stored length counts the terminator.
    value.data_length = static_cast<uint32_t>(text.size() + 1);
    std::memcpy(value.data, text.c_str(), value.data_length);
  } else if (value.kind & KX_API_VALUE_BITS) {
    // u32 is a bit count rounded up to bytes: 20 bits take 3 bytes, which must fit both the
    // client's capacity and the stored buffer.
    const uint64_t bytes = (uint64_t{value.u32} + 7) / 8;
    if (bytes > std::min<uint64_t>(capacity, sizeof value.data) || (bytes != 0 && buffer == 0)) {
      return {KX_API_INVALID_ARG};
    }
    value.data_length = static_cast<uint32_t>(bytes);
    if (bytes != 0) std::memcpy(value.data, Bytes(buffer), bytes);
  }
  // Parameters 1 and 2 lock and unlock the display's special features: with
  // an access code configured, only for that code.
  if ((parameter == 1 || parameter == 2) && lib.config.display_access_code[0] != 0 &&
      text != lib.config.display_access_code) {
    // A non-string value leaves text empty, so it is refused here whenever an access code is
    // configured.
    return {KX_API_INVALID_ARG};
  }
  lib.display[parameter] = value;
  return {KX_API_OK};
}

Reply SetProperty(Unit& unit, uint32_t id, const uint8_t* record) {
  const DeviceModel& m = Model(unit.model);
  const int32_t index = FindProperty(m, id);
  if (index < 0) return {KX_API_NOT_IMPLEMENTED};
  const PropertyModel& pm = m.properties[index];
  if (!(pm.access & KX_API_ACCESS_WRITE)) return {KX_API_INVALID_ARG};
  PropertyValue& target = unit.values[index];
  const uint32_t kind = GetU32(record, 4);
  const int32_t i32 = static_cast<int32_t>(GetU32(record, 12));
  const uint32_t u32 = GetU32(record, 16);
  switch (pm.type) {
    case PropertyType::kDecimal:
    case PropertyType::kHex: {
      int32_t v;
      // Hex properties take the unsigned slot when its flag is set; otherwise both integer types
      // read the signed slot, and the range check is signed.
      if (pm.type == PropertyType::kHex && (kind & KX_API_VALUE_U32)) {
        v = static_cast<int32_t>(u32);
      } else if (kind & KX_API_VALUE_I32) {
        v = i32;
      } else {
        return {KX_API_INVALID_ARG};
      }
      if (pm.has_range && (v < pm.min_i32 || v > pm.max_i32)) return {KX_API_VALUE_OUT_OF_RANGE};
      target.i32 = v;
      return {KX_API_OK};
    }
    case PropertyType::kReal: {
      double v;
      if (kind & KX_API_VALUE_F64) {
        v = GetF64(record, 20);
      } else if (kind & KX_API_VALUE_I32) {
        v = i32;  // typed as a whole number
      } else {
        return {KX_API_INVALID_ARG};
      }
      // Written so that a NaN fails the check whenever a range exists.
      if (!(v >= pm.min_f64 && v <= pm.max_f64) && pm.has_range) return {KX_API_VALUE_OUT_OF_RANGE};
      target.f64 = v;
      return {KX_API_OK};
    }
    case PropertyType::kString: {
      if (!(kind & KX_API_VALUE_STRING)) return {KX_API_INVALID_ARG};
      std::string text;
      // Strings are limited to 256 bytes including the terminator and are not range-checked.
      if (!ReadClientString(GetU64(record, 44), GetU32(record, 52), 256, &text)) return {KX_API_INVALID_ARG};
      target.text = text;
      return {KX_API_OK};
    }
  }
  return {KX_API_INVALID_ARG};
}

Reply ApplyProperty(SimLibrary& lib, Unit& unit, uint32_t id, const uint8_t* record) {
  // The record's size word must equal the value record size, whichever property is being set.
  if (GetU32(record, 0) != sizeof(kx_api_property_value)) return {KX_API_INVALID_ARG};
  if (id == KX_API_PROPERTY_DISPLAY) {
    // Only models with a screen accept the display property, and its values go into the
    // library-wide display map, not into the unit.
    if (Model(unit.model).screens == 0) return {KX_API_NOT_IMPLEMENTED};
    return SetDisplayParameter(lib, record);
  }
  return SetProperty(unit, id, record);
}

// Every write that reached a device goes into the write log, with the
// string or bits its client buffer held.
void LogPropertyWrite(SimLibrary& lib, uint32_t handle, uint32_t id, const uint8_t* record, int32_t status) {
  SimPropertyWrite w{};
  // Sequence numbers start at 1 and count every logged write, refused ones included, so a test can
  // ask for the writes after a sequence it has already seen.
  w.sequence = ++lib.property_writes;
  w.handle = handle;
  w.property_id = id;
  w.status = status;
  std::memcpy(w.record, record, sizeof w.record);
  const uint32_t kind = GetU32(record, 4);
  const uint64_t buffer = GetU64(record, 44);
  const uint32_t capacity = GetU32(record, 52);
  std::string text;
  // The client's string or bits are captured at the time of the write, cut to fit the entry's data
  // field.
  if ((kind & KX_API_VALUE_STRING) && ReadClientString(buffer, capacity, sizeof w.data, &text)) {
    w.data_length = static_cast<uint32_t>(text.size() + 1);
    std::memcpy(w.data, text.c_str(), w.data_length);
  } else if ((kind & KX_API_VALUE_BITS) && buffer != 0) {
    const uint64_t bytes = (uint64_t{GetU32(record, 16)} + 7) / 8;
    w.data_length = static_cast<uint32_t>(std::min<uint64_t>({bytes, capacity, sizeof w.data}));
    std::memcpy(w.data, Bytes(buffer), w.data_length);
  }
  // Once 8192 entries are kept, the oldest 1024 are dropped in one step, so the erase happens once
  // per 1024 writes.
  if (lib.write_log.size() >= kWriteLogCapacity) {
    lib.write_log.erase(lib.write_log.begin(), lib.write_log.begin() + kWriteLogCapacity / 8);
  }
  lib.write_log.push_back(w);
}

Reply SetProperties(SimLibrary& lib, const uint8_t* in) {
  const uint32_t handle = GetU32(in, 0);
  Unit* unit = UnitOf(lib, handle);
  if (unit == nullptr) return {KX_API_INVALID_HANDLE};
  const uint64_t address = GetU64(in, 8);
  // Input: handle at 0, property id at 4, record address at 8. Writes that stop before reaching a
  // device (bad handle, null record) are not logged.
  if (address == 0) return {KX_API_ERROR_TALK_PTR};
  const uint32_t id = GetU32(in, 4);
  const Reply reply = ApplyProperty(lib, *unit, id, Bytes(address));
  LogPropertyWrite(lib, handle, id, Bytes(address), reply.status);
  return reply;
}

// ---- effects ----

Reply ForceEffect(SimLibrary& lib, uint32_t opcode, const uint8_t* in) {
  Unit* unit = UnitOf(lib, GetU32(in, 0));
  if (unit == nullptr) return {KX_API_INVALID_HANDLE};
  const DeviceModel& m = Model(unit->model);
  // Of the models, only the wheel base has the force-feedback flag.
  if (!(m.kx_flags & KX_API_KXFLAG_FORCE_FEEDBACK)) return {KX_API_NOT_IMPLEMENTED};
  const uint32_t slot = GetU32(in, 4);
  // The slot must lie below both the model's slot count and the storage size.
  if (slot >= m.effect_slots || slot >= kMaxEffectSlots) return {KX_API_VALUE_OUT_OF_RANGE};
  const uint64_t address = GetU64(in, 8);
  if (address == 0) return {KX_API_ERROR_TALK_PTR};
  const uint8_t* record = Bytes(address);
  const uint32_t size = GetU32(record, 0);
  SimEffectSlot& effect = unit->effects[slot];
  if (opcode == kOpForceConfigEffect) {
    if (size != KX_API_EFFECT_CONSTANT_SIZE && size != KX_API_EFFECT_PERIODIC_SIZE &&
        size != KX_API_EFFECT_CONDITION_SIZE) {
      return {KX_API_INVALID_ARG};
    }
    effect.config_size = size;
    // Configuring a slot again replaces its effect and counts up configured_count.
    std::memcpy(effect.config, record, size);
    ++effect.configured_count;
    return {KX_API_OK};
  }
  if (size != sizeof(kx_api_effect_state)) return {KX_API_INVALID_ARG};
  const uint32_t command = GetU32(record, 4);
  // START wins when both bits are set, and starting a slot never configured fails. The loop count
  // comes from offset 8 only with the LOOP bit, otherwise it is 1.
  if (!(command & (KX_API_EFFECT_START | KX_API_EFFECT_STOP))) return {KX_API_INVALID_ARG};
  if (command & KX_API_EFFECT_START) {
    if (effect.config_size == 0) return {KX_API_FAIL};
    effect.playing = 1;
    effect.loop_count = (command & KX_API_EFFECT_LOOP) ? GetU32(record, 8) : 1;
  } else {
    effect.playing = 0;
  }
  return {KX_API_OK};
}

// ---- devices and inputs ----

// The update flags (pause) change nothing in the simulation.
Reply Update(SimLibrary& lib, uint8_t* out) {
  // Reading the bits clears them, so each arrival or departure is reported by one update only.
  PutU32(out, 0, lib.pending_changes);
  lib.pending_changes = 0;
  return {KX_API_OK};
}

Reply GetDeviceInfo(SimLibrary& lib, const uint8_t* in, uint8_t* out) {
  const uint32_t index = GetU32(in, 0);
  // The size word at offset 4 must equal the device record size, and the index counts present
  // devices in order.
  if (GetU32(in, 4) != sizeof(kx_api_device_info)) return {KX_API_INVALID_ARG};
  if (index >= lib.order.size()) return {KX_API_VALUE_OUT_OF_RANGE};
  const Unit& unit = lib.units[lib.order[index]];
  kx_api_device_info info;
  FillDeviceInfo(Model(unit.model), unit.unit_number, &info);
  std::memcpy(out, &info, sizeof info);
  return {KX_API_OK};
}

Reply OpenDevice(SimLibrary& lib, const uint8_t* in, uint8_t* out) {
  const uint32_t index = GetU32(in, 0);
  if (index >= lib.order.size()) return {KX_API_VALUE_OUT_OF_RANGE};
  // The search starts after the last serial's slot and goes round all 256 slots. From serial 0 the
  // first open takes slot 1 and handle 0x101, the next slot 2 and handle 0x102.
  for (uint32_t i = 1; i <= kMaxHandles; ++i) {
    const uint32_t at = (lib.handle_serial + i) % kMaxHandles;
    HandleSlot& slot = lib.handles[at];
    if (slot.handle.load() != 0) continue;
    lib.handle_serial += i;
    // Handle: a serial number above the slot, so that a closed handle's
    // number is not soon given out again.
    const uint32_t handle = ((lib.handle_serial / kMaxHandles + 1) << 8) | at;
    slot.unit.store(lib.order[index]);
    slot.last_read_ms = Now(lib);
    // The release store comes after the unit id and read time are set, pairing with the acquire
    // load in UnitOf.
    slot.handle.store(handle, std::memory_order_release);
    PutU32(out, 0, handle);
    return {KX_API_OK};
  }
  // Reached only when all 256 slots hold open handles.
  return {KX_API_OUT_OF_MEMORY};
}

Reply CloseDevice(SimLibrary& lib, const uint8_t* in) {
  const uint32_t handle = GetU32(in, 0);
  HandleSlot& slot = lib.handles[handle % kMaxHandles];
  // Closing does not check that the unit is still present, so a handle of an unplugged device can
  // still be closed.
  if (handle == 0 || slot.handle.load() != handle) return {KX_API_INVALID_HANDLE};
  slot.handle.store(0);
  return {KX_API_OK};
}

bool KnownFormat(uint32_t size) {
  return size == KX_API_INPUT_STATE_SIZE || size == KX_API_DIJOYSTATE2_SIZE || size == KX_API_XINPUT_STATE_SIZE;
}

Reply GetInputState(SimLibrary& lib, const uint8_t* in, uint8_t* out) {
  Unit* unit = UnitOf(lib, GetU32(in, 0));
  if (unit == nullptr) return {KX_API_INVALID_HANDLE};
  const uint32_t size = GetU32(in, 4);
  if (!KnownFormat(size)) return {KX_API_INVALID_ARG};
  // The output gets the block address at 0 and the full length, padding included, at 8; the
  // padding bytes are 0xEE.
  const uint32_t length = size + lib.extra_block_bytes;
  auto* block = static_cast<uint8_t*>(AllocatePages(lib, length));
  if (block == nullptr) return {KX_API_OUT_OF_MEMORY};
  FillStateInFormat(Model(unit->model), unit->connection_count, Now(lib), size, block);
  std::memset(block + size, 0xEE, lib.extra_block_bytes);
  const uint64_t address = reinterpret_cast<uintptr_t>(block);
  PutU64(out, 0, address);
  PutU32(out, 8, length);
  return {KX_API_OK, address};
}

// The states sampled since the previous read, oldest first, at most
// `capacity` (the newest ones when more are due).
Reply ReadInputStates(SimLibrary& lib, const uint8_t* in, uint8_t* out) {
  const uint32_t handle = GetU32(in, 0);
  Unit* unit = UnitOf(lib, handle);
  if (unit == nullptr) return {KX_API_INVALID_HANDLE};
  const uint32_t item_size = GetU32(in, 4);
  const uint32_t capacity = GetU32(in, 8);
  if (!KnownFormat(item_size)) return {KX_API_INVALID_ARG};
  HandleSlot& slot = lib.handles[handle % kMaxHandles];
  const uint64_t now = Now(lib);
  const uint64_t newest = now / kSamplePeriodMs;
  // Samples are numbered by time divided by 4 ms. due counts those after the one last read, and is
  // 0 if the clock went back. With a read at 1000 ms and now 1030 ms, newest is 257 and due is 7.
  // Capacity 5 returns samples 253 to 257 (1012 to 1028 ms) and drops the two older ones.
  const uint64_t due = newest - std::min(newest, slot.last_read_ms / kSamplePeriodMs);
  // The read point moves to now even when nothing is returned.
  slot.last_read_ms = now;
  // A forced count overrides both due and capacity.
  const uint64_t count =
      lib.forced_history_count != UINT32_MAX ? lib.forced_history_count : std::min<uint64_t>(due, capacity);
  const uint32_t reported_size = lib.forced_item_size != 0 ? lib.forced_item_size : item_size;
  // With no samples, the output block is left unwritten.
  if (count == 0) return {KX_API_OK};
  // Items are written at the real item size, but the block is sized for the larger of that and the
  // reported size, so count times the reported size stays inside it.
  auto* block = static_cast<uint8_t*>(AllocatePages(lib, count * std::max(item_size, reported_size)));
  if (block == nullptr) return {KX_API_OUT_OF_MEMORY};
  const DeviceModel& m = Model(unit->model);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t sample = newest + 1 - count + i;
    FillStateInFormat(m, unit->connection_count, sample * kSamplePeriodMs, item_size, block + i * item_size);
  }
  const uint64_t address = reinterpret_cast<uintptr_t>(block);
  PutU64(out, 0, address);
  PutU32(out, 8, reported_size);
  PutU32(out, 12, static_cast<uint32_t>(count));
  return {KX_API_OK, address};
}

Reply Dispatch(SimLibrary& lib, const DecodedRequest& r) {
  // These may be null only for opcodes whose lengths are zero, which SimTalk has already checked.
  const uint8_t* in = Bytes(r.input_address);
  uint8_t* out = Bytes(r.output_address);
  // The status poll reads only atomics: introduced, the handle word, the unit id and present.
  if (r.opcode == kOpGetDeviceStatus) {
    // Lock-free: the path a client polls.
    if (!lib.introduced.load(std::memory_order_acquire)) return {KX_API_NOT_INITIALIZED};
    return {UnitOf(lib, GetU32(in, 0)) != nullptr ? KX_API_OK : KX_API_INVALID_HANDLE};
  }
  // The hold runs before the mutex is taken, so a test can keep a handshake waiting while other
  // requests still go through.
  if (r.opcode == kOpHandshake && lib.config.hold_handshake && lib.host.hold_handshake != nullptr) {
    lib.host.hold_handshake();
  }
  std::lock_guard<std::mutex> hold(lib.lock);
  switch (r.opcode) {
    case kOpHandshake: return Handshake(lib, in, out);
    case kOpGetState: return GetState(lib, out);
    case kOpTakeState: return TakeState(lib, in);
    case kOpTakeLog: return TakeLog(lib, in);
    case kOpRelease: return Release(lib, lib.journal);
    default: break;
  }
  // From here on, every opcode needs an accepted handshake with no release since.
  if (!lib.introduced.load()) return {KX_API_NOT_INITIALIZED};
  switch (r.opcode) {
    case kOpUpdate: return Update(lib, out);
    case kOpGetDeviceCount: PutU32(out, 0, static_cast<uint32_t>(lib.order.size())); return {KX_API_OK};
    case kOpGetDeviceInfo: return GetDeviceInfo(lib, in, out);
    case kOpOpenDevice: return OpenDevice(lib, in, out);
    case kOpCloseDevice: return CloseDevice(lib, in);
    case kOpGetProperties: return GetProperties(lib, in, out);
    case kOpSetProperties: return SetProperties(lib, in);
    case kOpGetInputState: return GetInputState(lib, in, out);
    case kOpReadInputStates: return ReadInputStates(lib, in, out);
    case kOpForceConfigEffect:
    case kOpForceSetEffectState: return ForceEffect(lib, r.opcode, in);
    default: return {KX_API_NOT_IMPLEMENTED};
  }
}

}  // namespace

SimLibrary* SimCreate(const SimConfig& config, const SimHost& host, SimJournal* journal, uint32_t load_number) {
  auto* lib = new SimLibrary();
  lib->config = config;
  lib->host = host;
  lib->journal = journal;
  lib->load_number = load_number;
  lib->manual_clock = config.manual_clock;
  // Starts with the wheel base, pedals and button box as devices 0, 1 and 2. Their arrival bits
  // are then cleared, so the first update reports no change.
  for (uint32_t model : {kModelWheel, kModelPedals, kModelButtonBox}) Plug(*lib, model);
  lib->pending_changes = 0;
  return lib;
}

void SimDestroy(SimLibrary* library) { delete library; }

uint64_t SimTalk(SimLibrary& lib, uint32_t auth_word, const void* request) {
  // A status travels as its 32-bit pattern in the low half, so a negative status is not
  // sign-extended.
  if (request == nullptr) return static_cast<uint32_t>(KX_API_ERROR_TALK_PTR);
  const DecodedRequest r = DescrambleRequest(static_cast<const uint8_t*>(request));
  const RequestFault fault =
      VerifyRequest(r, auth_word, reinterpret_cast<uintptr_t>(request), lib.host.utc_ms_of_day());
  // Any fault keeps this talk-communication status and nothing is dispatched, but the request is
  // still journalled.
  Reply reply{KX_API_ERROR_TALK_COM};
  if (fault == RequestFault::kNone) {
    // Unknown opcodes are answered before any shape check.
    if (r.opcode >= kOpcodeCount) {
      reply = {KX_API_NOT_IMPLEMENTED};
    } else if (r.input_length != kShapes[r.opcode].input || r.output_length != kShapes[r.opcode].output ||
               (r.input_length != 0 && r.input_address == 0) ||
               (r.output_length != 0 && r.output_address == 0)) {
      reply = {KX_API_ERROR_TALK_PTR};
    } else {
      reply = Dispatch(lib, r);
      // Opcodes from 5 up are client calls; the first to succeed fixes the time, and later ones
      // leave it as it is.
      if (r.opcode >= kOpUpdate && reply.status == KX_API_OK) {
        uint64_t never = 0;
        lib.first_client_answer_ms.compare_exchange_strong(never, lib.host.now_ms());
      }
    }
  }
  if (lib.journal != nullptr && lib.config.journal) {
    JournalEntry e{};
    e.load_number = lib.load_number;
    e.opcode = r.opcode;
    e.status = reply.status;
    e.fault = static_cast<uint32_t>(fault);
    e.input_length = r.input_length;
    e.output_length = r.output_length;
    e.input_address = r.input_address;
    e.output_address = r.output_address;
    e.return_address = r.return_address;
    e.timestamp = r.timestamp;
    e.thread_id = lib.host.thread_id();
    // The argument is read only from verified requests with at least four input bytes.
    const bool has_argument = fault == RequestFault::kNone && r.input_address != 0 && r.input_length >= 4;
    e.argument = has_argument ? GetU32(Bytes(r.input_address), 0) : 0;
    e.block_address = reply.block;
    e.version_word = lib.config.version_word;
    // Entries are added even for faulty requests, with whatever opcode and fields were decoded.
    JournalAppend(*lib.journal, e);
  }
  return static_cast<uint32_t>(reply.status);
}

bool SimJournalling(const SimLibrary& lib) { return lib.journal != nullptr && lib.config.journal; }

int64_t SimControl(SimLibrary& lib, uint32_t control, uint64_t argument) {
  std::lock_guard<std::mutex> hold(lib.lock);
  switch (control) {
    case kControlSetTime:
      // Setting the time switches to the manual clock for the rest of the library's life.
      lib.manual_clock = true;
      lib.manual_now_ms = argument;
      return 0;
    case kControlPlug: return Plug(lib, static_cast<uint32_t>(argument));
    case kControlUnplug: return Unplug(lib, argument);
    // Extra bytes are capped at 4096.
    case kControlOversizeBlocks: lib.extra_block_bytes = static_cast<uint32_t>(std::min<uint64_t>(argument, 4096)); return 0;
    // Any argument whose low 32 bits are all ones restores the unforced count; likewise an item
    // size of 0 restores the requested size.
    case kControlHistoryCount: lib.forced_history_count = static_cast<uint32_t>(argument); return 0;
    case kControlHistoryItemSize: lib.forced_item_size = static_cast<uint32_t>(argument); return 0;
    default: return -1;
  }
}

uint32_t SimQuery(SimLibrary& lib, uint32_t query, uint32_t key, void* buffer, uint32_t capacity) {
  std::lock_guard<std::mutex> hold(lib.lock);
  std::vector<uint8_t> answer;
  // take copies a value's bytes; an answer that is never set stays empty, and the query then
  // returns 0.
  auto take = [&](const void* p, size_t n) {
    answer.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  };
  switch (query) {
    case kQueryLastLog: answer = lib.last_log; break;
    case kQueryLastHandshake: answer = lib.last_handshake; break;
    case kQueryTakenState: answer = lib.taken_state; break;
    case kQueryFirstClientAnswer: {
      const uint64_t ms = lib.first_client_answer_ms.load();
      take(&ms, sizeof ms);
      break;
    }
    case kQueryPropertyWrites: {
      // The writes after sequence `key`, oldest first, as many whole ones as fit.
      std::vector<uint8_t> all;
      for (const SimPropertyWrite& w : lib.write_log) {
        if (w.sequence <= key) continue;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&w);
        all.insert(all.end(), bytes, bytes + sizeof w);
      }
      answer = std::move(all);
      // Capacity is cut to whole records so no partial record is copied; the return value still
      // gives every byte available.
      capacity -= capacity % sizeof(SimPropertyWrite);
      break;
    }
    case kQueryPropertyWriteCount: take(&lib.property_writes, sizeof lib.property_writes); break;
    case kQueryDisplayParameter: {
      auto found = lib.display.find(key);
      // An unknown parameter gives an empty answer.
      if (found != lib.display.end()) take(&found->second, sizeof found->second);
      break;
    }
    case kQueryEffectSlot: {
      // key holds the device index above the low byte and the slot in it: key 0x0203 is slot 3 of
      // device 2.
      const uint32_t index = key >> 8, slot = key & 0xFF;
      if (index < lib.order.size() && slot < kMaxEffectSlots) {
        take(&lib.units[lib.order[index]].effects[slot], sizeof(SimEffectSlot));
      }
      break;
    }
    default: break;
  }
  // At most capacity bytes are copied, but the whole answer's size is returned, so a caller can
  // tell its buffer was too small.
  if (!answer.empty()) std::memcpy(buffer, answer.data(), std::min<size_t>(answer.size(), capacity));
  return static_cast<uint32_t>(answer.size());
}

}  // namespace kxsim
