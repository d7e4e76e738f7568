// The bus driver below every simulated USB device's stack: it takes the
// request packets that reach a device's physical device object (request
// blocks, port reset and cycle, the direct-call interface query) and
// carries them out on the device's UsbPort.
#pragma once

#include "kxsim/system.h"
#include "kxsim/usb_bus.h"

namespace kxsim::usb {

// A request-block function of this bus only: a standard host-to-device
// request (bmRequestType 0), used by the framework to set the configuration.
inline constexpr USHORT URB_FUNCTION_STANDARD_DEVICE_OUT = 0x7F00;

// Puts the bus driver below the device node's physical device object, with
// `port` (may be null: a device that answers nothing) behind it.
void Attach(DeviceNode& node, UsbPort* port);
void Detach(DeviceNode& node);

// The routine of the direct-call interface the bus hands out.
BOOLEAN IsDeviceHighSpeed(PVOID busContext);

}  // namespace kxsim::usb
