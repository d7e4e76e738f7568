// The Display page's writes to the device's display (internal).
#pragma once

#include <cstdint>

#include "app/test_app.h"

namespace kxapp {

// Lock (parameter 1), unlock (2) and show (3), each once when asked for.
void SendDisplayRequests(TestApp& app);
// The telemetry record, and the LED running light while the simulation runs;
// `t` is the tick count.
void SendTelemetry(TestApp& app, uint32_t t);

}  // namespace kxapp
