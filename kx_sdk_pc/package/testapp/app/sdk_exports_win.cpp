// The application calls the SDK through this program's own exports, exactly
// as a client in another process would.
#include "app/app_win.h"
#include "bridge/kx_api.h"

namespace kxapp {

const SdkTable& ExportedSdk() {
  static const SdkTable table{kx_api_init,           kx_api_exit,           kx_api_update,
                              kx_api_get_device_count, kx_api_get_device_info, kx_api_open_device,
                              kx_api_close_device,   kx_api_get_device_status, kx_api_get_properties,
                              kx_api_set_properties, kx_api_get_input_state, kx_api_read_input_states,
                              kx_api_force_config_effect, kx_api_force_set_effect_state};
  return table;
}

}  // namespace kxapp
