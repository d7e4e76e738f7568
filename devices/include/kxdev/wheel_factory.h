// Simulated wheels by product type: the USB shape of each product and the
// firmware model that answers for it.
#pragma once

#include <memory>

#include "kxdev/usb_wheel.h"
#include "platform/nt_types.h"

namespace kxdev {

// The USB shape of a unit of the product type (ids, pipes, interfaces).
UsbWheelShape ShapeOfProduct(ULONG productType);

// A unit of the product type: a BootloaderWheel for the products of the
// bootloader protocol, a VendorWheel for the others, a plain UsbWheel (no
// firmware behind its endpoints) for a type the family does not have.
std::unique_ptr<UsbWheel> MakeWheel(ULONG productType);

}  // namespace kxdev
