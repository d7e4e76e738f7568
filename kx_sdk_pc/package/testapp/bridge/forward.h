// The work of the forwarding kx_api_ functions: argument checks in their
// order, the blocks sent to the SDK library, and what the client gets back.
// No operating system here: the platform reaches the library, releases the
// library's blocks and records diagnostics through a TalkPort.
#pragma once

#include <cstdint>

#include "bridge/kx_api.h"
#include "bridge/talk_request.h"

namespace kx {

struct TalkPort {
  // Not 0: the status every call returns at once, without a check, a request
  // or a diagnostic entry, after writing 0 through its valid count, handle or
  // change pointer (the bridge is not initialised, -5, or the program could
  // not be prepared, -1). The other fields are not used then.
  int32_t Refusal;
  void* Context;
  // Sends one call to the active library and returns its status; -8 without
  // calling when no library is ready.
  int32_t (*Forward)(void* context, const TalkCall& call, uint64_t returnAddress);
  // Releases a block that the library allocated with the page allocator.
  void (*ReleasePages)(void* context, uint64_t address);
  // How many bytes of such a block can be read from its start (0 when none):
  // a copy never trusts the length the library wrote alone.
  uint64_t (*ReadableBytes)(void* context, uint64_t address);
  // Passes one of the bridge's own error returns through the diagnostic
  // recorder; returns `code`.
  int32_t (*RecordError)(void* context, uint32_t opcode, int32_t code, uint32_t detail,
                          uint64_t returnAddress);
  // The status word (0 once a library answered the handshake).
  int32_t (*StatusWord)(void* context);
  // Called by an update after its checks, before opcode 5 is sent (null: none).
  void (*BeforeUpdate)(void* context);
};

// A port that refuses every call with `status`.
inline TalkPort RefusingPort(int32_t status) {
  TalkPort port{};
  port.Refusal = status;
  return port;
}

// Argument-check details recorded with -2.
inline constexpr uint32_t kDetailFirstPointer = 1;   // changes, count
inline constexpr uint32_t kDetailSecondPointer = 2;  // handle, state, states
inline constexpr uint32_t kDetailRecord = 4;         // device info / property record
inline constexpr uint32_t kDetailCountPointer = 8;   // count of read_input_states

int32_t ForwardUpdate(const TalkPort& port, uint32_t flags, uint32_t* changes, uint64_t caller);
int32_t ForwardGetDeviceCount(const TalkPort& port, int32_t* count, uint64_t caller);
int32_t ForwardGetDeviceInfo(const TalkPort& port, int32_t index, kx_api_device_info* info, uint64_t caller);
int32_t ForwardOpenDevice(const TalkPort& port, int32_t index, uint32_t* handle, uint64_t caller);
int32_t ForwardCloseDevice(const TalkPort& port, uint32_t handle, uint64_t caller);
int32_t ForwardGetDeviceStatus(const TalkPort& port, uint32_t handle, uint64_t caller);
int32_t ForwardGetProperties(const TalkPort& port, uint32_t handle, uint32_t propertyId, void* record,
                             uint64_t caller);
int32_t ForwardSetProperties(const TalkPort& port, uint32_t handle, uint32_t propertyId, void* record,
                             uint64_t caller);
int32_t ForwardGetInputState(const TalkPort& port, uint32_t handle, void* state, uint32_t stateSize,
                             uint64_t caller);
int32_t ForwardReadInputStates(const TalkPort& port, uint32_t handle, void* states, uint32_t itemSize,
                               uint32_t* count, uint64_t caller);
int32_t ForwardForceConfigEffect(const TalkPort& port, uint32_t handle, uint32_t slot, const void* config,
                                 uint64_t caller);
int32_t ForwardForceSetEffectState(const TalkPort& port, uint32_t handle, uint32_t slot,
                                   const kx_api_effect_state* state, uint64_t caller);

}  // namespace kx
