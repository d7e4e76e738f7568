// The exported kx_api_ functions. Each first makes sure that the program is
// bound (it may run as a module of another process) and that the bridge is
// initialised, then hands its work to the forwarding code with the return
// address of its caller (recorded with diagnostics and sent in every request);
// a call turned away still clears its outputs there.
#include "bridge/bridge_channel.h"
#include "bridge/bridge_diagnostics.h"
#include "bridge/bridge_lifecycle.h"
#include "bridge/bridge_state.h"
#include "bridge/kx_api.h"
#include "common/mapped_module.h"

using namespace kx;

namespace {

// The port a forwarded call goes through: the bridge's, or one that turns
// the call away when the program cannot be prepared in this process or the
// bridge is not initialised.
TalkPort AdmittedPort() {
  if (!PrepareMappedModule()) return RefusingPort(KX_API_FAIL);
  if (g_bridge.Life.load(std::memory_order_acquire) != kLifeReady) return RefusingPort(KX_API_NOT_INITIALIZED);
  return BridgePort();
}

}  // namespace

#define KX_CALLER() reinterpret_cast<uintptr_t>(__builtin_return_address(0))

extern "C" {

int32_t kx_api_init(uint32_t flags, void* reserved) {
  if (!PrepareMappedModule()) return KX_API_FAIL;
  const uint32_t detail = ((flags & ~KX_API_INIT_FLAGS_MASK) != 0 ? 1u : 0u) | (reserved != nullptr ? 2u : 0u);
  if (detail != 0) return RecordBridgeError(kOpHandshake, KX_API_INVALID_ARG, detail, KX_CALLER());
  int32_t life = kLifeNone;
  if (!g_bridge.Life.compare_exchange_strong(life, kLifeInitialising)) {
    return RecordBridgeError(kOpHandshake, KX_API_ALREADY_INITIALIZED, 0, KX_CALLER());
  }
  uint32_t missing = 0;
  if (StartBridge(flags, &missing) != KX_API_OK) {
    g_bridge.Life.store(kLifeNone, std::memory_order_release);
    return RecordBridgeError(kOpHandshake, KX_API_OUT_OF_MEMORY, missing, KX_CALLER());
  }
  g_bridge.Life.store(kLifeReady, std::memory_order_release);
  return KX_API_OK;
}

int32_t kx_api_exit(void) {
  if (!PrepareMappedModule()) return KX_API_FAIL;
  int32_t life = kLifeReady;
  if (!g_bridge.Life.compare_exchange_strong(life, kLifeExiting)) return KX_API_NOT_INITIALIZED;
  if (StopBridge() != KX_API_OK) {
    // The worker is still busy: the bridge stays as it was, and a later
    // kx_api_exit finishes the job.
    g_bridge.Life.store(kLifeReady, std::memory_order_release);
    return RecordBridgeError(kOpRelease, KX_API_FAIL, 0, KX_CALLER());
  }
  g_bridge.Life.store(kLifeNone, std::memory_order_release);
  return KX_API_OK;
}

int32_t kx_api_update(uint32_t flags, uint32_t* changes) {
  return ForwardUpdate(AdmittedPort(), flags, changes, KX_CALLER());
}

int32_t kx_api_get_device_count(int32_t* count) {
  return ForwardGetDeviceCount(AdmittedPort(), count, KX_CALLER());
}

int32_t kx_api_get_device_info(int32_t index, kx_api_device_info* info) {
  return ForwardGetDeviceInfo(AdmittedPort(), index, info, KX_CALLER());
}

int32_t kx_api_open_device(int32_t index, uint32_t* handle) {
  return ForwardOpenDevice(AdmittedPort(), index, handle, KX_CALLER());
}

int32_t kx_api_close_device(uint32_t handle) {
  return ForwardCloseDevice(AdmittedPort(), handle, KX_CALLER());
}

int32_t kx_api_get_device_status(uint32_t handle) {
  return ForwardGetDeviceStatus(AdmittedPort(), handle, KX_CALLER());
}

int32_t kx_api_get_properties(uint32_t handle, uint32_t propertyId, void* record) {
  return ForwardGetProperties(AdmittedPort(), handle, propertyId, record, KX_CALLER());
}

int32_t kx_api_set_properties(uint32_t handle, uint32_t propertyId, void* record) {
  return ForwardSetProperties(AdmittedPort(), handle, propertyId, record, KX_CALLER());
}

int32_t kx_api_get_input_state(uint32_t handle, void* state, uint32_t stateSize) {
  return ForwardGetInputState(AdmittedPort(), handle, state, stateSize, KX_CALLER());
}

int32_t kx_api_read_input_states(uint32_t handle, void* states, uint32_t itemSize, uint32_t* count) {
  return ForwardReadInputStates(AdmittedPort(), handle, states, itemSize, count, KX_CALLER());
}

int32_t kx_api_force_config_effect(uint32_t handle, uint32_t slot, const void* config) {
  return ForwardForceConfigEffect(AdmittedPort(), handle, slot, config, KX_CALLER());
}

int32_t kx_api_force_set_effect_state(uint32_t handle, uint32_t slot, const kx_api_effect_state* state) {
  return ForwardForceSetEffectState(AdmittedPort(), handle, slot, state, KX_CALLER());
}

}  // extern "C"
