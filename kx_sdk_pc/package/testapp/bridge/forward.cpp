/*
 * Does the work of each forwarding call in a fixed order. A refusing port answers at once. Null
 * pointers or bad record sizes are rejected through RecordError with -2 and a detail bit.
 * Otherwise the call's arguments are packed into a small input block and sent through the port's
 * Forward, along with the client's return address. Short outputs are written by the library
 * straight into the client's variable. Larger results come back as the address of a library block:
 * TakeReturnedBlock bounds the copy by length, room and readable bytes, then releases the block.
 * Records the client passes in are not copied; only their address is sent.
 */
#include "bridge/forward.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kx {
namespace {

// Widens to 64 bits, so input blocks carry addresses at one fixed width.
uint64_t AddressOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

int32_t Send(const TalkPort& port, uint32_t opcode, const void* input, uint32_t inputLength,
             void* output, uint32_t outputLength, uint64_t caller) {
  return port.Forward(port.Context, TalkCall{opcode, input, inputLength, output, outputLength}, caller);
}

// Returns -2 after recording it with the detail bits of the failed checks.
int32_t Reject(const TalkPort& port, uint32_t opcode, uint32_t detail, uint64_t caller) {
  return port.RecordError(port.Context, opcode, KX_API_INVALID_ARG, detail, caller);
}

// Copies a block the library returned into the client's memory, at most
// `room` bytes and no more than the block holds, then releases the block.
void TakeReturnedBlock(const TalkPort& port, uint64_t address, uint64_t length, void* target, uint64_t room) {
  if (address == 0) return;
  // If the library says 600 bytes, the client has room for 464 and 4096 are readable, 464 bytes
  // are copied. The block is released even when nothing is copied.
  const uint64_t n = std::min({length, room, port.ReadableBytes(port.Context, address)});
  if (n != 0) std::memcpy(target, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), n);
  port.ReleasePages(port.Context, address);
}

// Where a property record of `size` bytes holds the client's string / bit
// buffer (address and capacity, 12 bytes), which a returned record must not
// overwrite: a description in its embedded value record at 212..223, a value
// record at 44..55. (In a description, 44..55 are part of the name.)
constexpr uint32_t kClientBufferBytes = 12;
// A record of 268 bytes or more is a description, with its buffer at 168 + 44 = 212. Smaller sizes
// use 44.
uint32_t ClientBufferAt(uint32_t size) {
  constexpr uint32_t kValueBufferAt = offsetof(kx_api_property_value, buffer);
  constexpr uint32_t kInfoBufferAt = offsetof(kx_api_property_info, value) + kValueBufferAt;
  return size >= sizeof(kx_api_property_info) ? kInfoBufferAt : kValueBufferAt;
}

// A call that returns without copying anything leaves 0 in its output.
template <typename T>
void ClearOutput(T* output) {
  // A null output is left alone here; the caller's own check rejects it afterwards.
  if (output != nullptr) *output = 0;
}

int32_t SendRecordByAddress(const TalkPort& port, uint32_t opcode, uint32_t handle, uint32_t idOrSlot,
                            const void* record, uint64_t caller) {
  // Only the record's address is sent; the library reads the record from the client's memory.
  const RecordByAddressInput input{handle, idOrSlot, AddressOf(record)};
  return Send(port, opcode, &input, sizeof input, nullptr, 0, caller);
}

}  // namespace

int32_t ForwardUpdate(const TalkPort& port, uint32_t flags, uint32_t* changes, uint64_t caller) {
  // Cleared before the refusal check, so a refused call also leaves 0.
  ClearOutput(changes);
  if (port.Refusal != 0) return port.Refusal;
  if (changes == nullptr) return Reject(port, kOpUpdate, kDetailFirstPointer, caller);
  const int32_t statusWord = port.StatusWord(port.Context);
  // A non-zero status word, such as 2, becomes the call's status and is recorded with detail 0;
  // nothing is sent.
  if (statusWord != 0) return port.RecordError(port.Context, kOpUpdate, statusWord, 0, caller);
  // Runs only once every check has passed, so an update that reaches here is then sent.
  if (port.BeforeUpdate != nullptr) port.BeforeUpdate(port.Context);
  return Send(port, kOpUpdate, &flags, sizeof flags, changes, sizeof *changes, caller);
}

int32_t ForwardGetDeviceCount(const TalkPort& port, int32_t* count, uint64_t caller) {
  ClearOutput(count);
  if (port.Refusal != 0) return port.Refusal;
  if (count == nullptr) return Reject(port, kOpGetDeviceCount, kDetailFirstPointer, caller);
  return Send(port, kOpGetDeviceCount, nullptr, 0, count, sizeof *count, caller);
}

int32_t ForwardGetDeviceInfo(const TalkPort& port, int32_t index, kx_api_device_info* info, uint64_t caller) {
  if (port.Refusal != 0) return port.Refusal;
  // The size must be exactly 1608. Otherwise the call fails with detail 4 and the client's record
  // is untouched.
  if (info == nullptr || info->size != sizeof(kx_api_device_info)) {
    return Reject(port, kOpGetDeviceInfo, kDetailRecord, caller);
  }
  const DeviceInfoInput input{static_cast<uint32_t>(index), sizeof(kx_api_device_info)};
  // Zeroed, so fields the library leaves unwritten arrive as 0.
  kx_api_device_info returned{};
  const int32_t status = Send(port, kOpGetDeviceInfo, &input, sizeof input, &returned, sizeof returned, caller);
  // As far as the returned record says, but the size field stays the
  // client's: another size there would fail the client's next call.
  const size_t copied = std::min<size_t>(returned.size, sizeof returned);
  const size_t sizeField = sizeof returned.size;
  // If returned.size is 1608, bytes 4..1607 are copied. If it is 4 or less, nothing is copied.
  if (copied > sizeField) {
    std::memcpy(reinterpret_cast<uint8_t*>(info) + sizeField, reinterpret_cast<const uint8_t*>(&returned) + sizeField,
                copied - sizeField);
  }
  return status;
}

int32_t ForwardOpenDevice(const TalkPort& port, int32_t index, uint32_t* handle, uint64_t caller) {
  ClearOutput(handle);
  if (port.Refusal != 0) return port.Refusal;
  if (handle == nullptr) return Reject(port, kOpOpenDevice, kDetailSecondPointer, caller);
  const uint32_t input = static_cast<uint32_t>(index);
  return Send(port, kOpOpenDevice, &input, sizeof input, handle, sizeof *handle, caller);
}

int32_t ForwardCloseDevice(const TalkPort& port, uint32_t handle, uint64_t caller) {
  if (port.Refusal != 0) return port.Refusal;
  return Send(port, kOpCloseDevice, &handle, sizeof handle, nullptr, 0, caller);
}

int32_t ForwardGetDeviceStatus(const TalkPort& port, uint32_t handle, uint64_t caller) {
  if (port.Refusal != 0) return port.Refusal;
  return Send(port, kOpGetDeviceStatus, &handle, sizeof handle, nullptr, 0, caller);
}

int32_t ForwardGetProperties(const TalkPort& port, uint32_t handle, uint32_t propertyId, void* record,
                             uint64_t caller) {
  if (port.Refusal != 0) return port.Refusal;
  if (record == nullptr) return Reject(port, kOpGetProperties, kDetailRecord, caller);
  auto* bytes = static_cast<uint8_t*>(record);
  uint32_t size;
  // Read byte by byte, since the client's record may be unaligned. The size is not checked here;
  // the library receives it as it is.
  std::memcpy(&size, bytes, sizeof size);
  const GetPropertiesInput input{handle, propertyId, size};
  uint64_t block = 0;
  const int32_t status = Send(port, kOpGetProperties, &input, sizeof input, &block, sizeof block, caller);
  if (block != 0) {
    uint32_t length = 0;
    // If fewer than 4 bytes are readable, length stays 0: nothing is copied, but the block is
    // still released.
    if (port.ReadableBytes(port.Context, block) >= sizeof length) {
      std::memcpy(&length, reinterpret_cast<const void*>(static_cast<uintptr_t>(block)), sizeof length);
    }
    const uint32_t bufferAt = ClientBufferAt(size);
    // A value record of size 56 reaches 44 + 12 and keeps its buffer fields. A record of size 50
    // does not, and nothing is saved.
    const bool hasBuffer = size >= bufferAt + kClientBufferBytes;
    uint8_t kept[kClientBufferBytes];
    if (hasBuffer) std::memcpy(kept, bytes + bufferAt, sizeof kept);
    // The block is copied from its start, so its leading length word lands on the record's size
    // field.
    TakeReturnedBlock(port, block, length, bytes, size);
    if (hasBuffer) std::memcpy(bytes + bufferAt, kept, sizeof kept);
  }
  return status;
}

int32_t ForwardSetProperties(const TalkPort& port, uint32_t handle, uint32_t propertyId, void* record,
                             uint64_t caller) {
  if (port.Refusal != 0) return port.Refusal;
  return SendRecordByAddress(port, kOpSetProperties, handle, propertyId, record, caller);
}

int32_t ForwardGetInputState(const TalkPort& port, uint32_t handle, void* state, uint32_t stateSize,
                             uint64_t caller) {
  if (port.Refusal != 0) return port.Refusal;
  // stateSize is not checked here; it is passed to the library, which picks the state format from
  // it.
  if (state == nullptr) return Reject(port, kOpGetInputState, kDetailSecondPointer, caller);
  const GetInputStateInput input{handle, stateSize};
  TalkBlockRef returned{};
  const int32_t status = Send(port, kOpGetInputState, &input, sizeof input, &returned, sizeof returned, caller);
  // At most stateSize bytes reach the client, whatever length the library reports.
  TakeReturnedBlock(port, returned.Address, returned.Length, state, stateSize);
  return status;
}

int32_t ForwardReadInputStates(const TalkPort& port, uint32_t handle, void* states, uint32_t itemSize,
                               uint32_t* count, uint64_t caller) {
  if (port.Refusal != 0) {
    // count is cleared only on these early returns, because a call that goes on reads *count as
    // the capacity first.
    ClearOutput(count);
    return port.Refusal;
  }
  // Both bits can be set: with both pointers null, the detail is 10.
  const uint32_t detail = (states == nullptr ? kDetailSecondPointer : 0) |
                          (count == nullptr ? kDetailCountPointer : 0);
  if (detail != 0) {
    ClearOutput(count);
    return Reject(port, kOpReadInputStates, detail, caller);
  }
  const uint32_t capacity = *count;
  *count = 0;
  const ReadInputStatesInput input{handle, itemSize, capacity};
  ReturnedItems returned{};
  const int32_t status = Send(port, kOpReadInputStates, &input, sizeof input, &returned, sizeof returned, caller);
  // With itemSize 464, capacity 4 and 3 items of 464 returned, count becomes 3 and 1392 bytes are
  // copied. If the item size differs, or the count is 0 or above capacity, count stays 0 and
  // nothing is copied, but the block is still released.
  const bool fits = returned.ItemSize == itemSize && returned.ItemCount >= 1 &&
                    returned.ItemCount <= capacity;
  if (fits) *count = returned.ItemCount;
  TakeReturnedBlock(port, returned.Address, fits ? uint64_t{itemSize} * returned.ItemCount : 0, states,
                    uint64_t{itemSize} * capacity);
  return status;
}

int32_t ForwardForceConfigEffect(const TalkPort& port, uint32_t handle, uint32_t slot, const void* config,
                                 uint64_t caller) {
  if (port.Refusal != 0) return port.Refusal;
  // The effect record's size is not checked here; only its address goes to the library.
  return SendRecordByAddress(port, kOpForceConfigEffect, handle, slot, config, caller);
}

int32_t ForwardForceSetEffectState(const TalkPort& port, uint32_t handle, uint32_t slot,
                                   const kx_api_effect_state* state, uint64_t caller) {
  if (port.Refusal != 0) return port.Refusal;
  return SendRecordByAddress(port, kOpForceSetEffectState, handle, slot, state, caller);
}

}  // namespace kx
