// The request channel on Windows: forwarded calls go to the active library
// through the slot gate; the worker talks to a slot's library directly.
#pragma once

#include <cstdint>

#include "bridge/bridge_state.h"
#include "bridge/forward.h"

namespace kx {

// Sends one call to the active library: -8 when there is none, when its
// handshake failed, or while a load or swap holds the slot.
int32_t ForwardToActiveLibrary(const TalkCall& call, uint64_t caller);

// Sends one call through a slot's entry without the gate: for the holder of
// the gate's exclusive side (loads, swaps, release).
int32_t TalkThroughSlot(const LibrarySlot& slot, const TalkCall& call);

// The port through which the kx_api_ functions forward.
TalkPort BridgePort();

}  // namespace kx
