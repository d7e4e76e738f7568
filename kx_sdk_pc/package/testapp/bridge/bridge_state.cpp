#include "bridge/bridge_state.h"

namespace kx {

constinit BridgeState g_bridge{};

}  // namespace kx
