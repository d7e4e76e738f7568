// The kx_api_ functions the test application calls, as a table: in the
// program they are its own exports; in tests, a scripted SDK.
#pragma once

#include "bridge/kx_api.h"

namespace kxapp {

struct SdkTable {
  kx_api_init_fn Init;
  kx_api_exit_fn Exit;
  kx_api_update_fn Update;
  kx_api_get_device_count_fn GetDeviceCount;
  kx_api_get_device_info_fn GetDeviceInfo;
  kx_api_open_device_fn OpenDevice;
  kx_api_close_device_fn CloseDevice;
  kx_api_get_device_status_fn GetDeviceStatus;
  kx_api_get_properties_fn GetProperties;
  kx_api_set_properties_fn SetProperties;
  kx_api_get_input_state_fn GetInputState;
  kx_api_read_input_states_fn ReadInputStates;
  kx_api_force_config_effect_fn ForceConfigEffect;
  kx_api_force_set_effect_state_fn ForceSetEffectState;
};

}  // namespace kxapp
