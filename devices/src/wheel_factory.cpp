/*
 * Maps a product type to a simulated wheel. Bootloader products get a BootloaderWheel,
 * vendor-request products a VendorWheel, and any other type a plain UsbWheel.
 */
#include "kxdev/wheel_factory.h"

#include "kxfamily/identity.h"
#include "kxdev/bootloader_wheel.h"
#include "kxdev/vendor_wheel.h"

namespace kxdev {

UsbWheelShape ShapeOfProduct(ULONG productType) {
  UsbWheelShape shape;
  shape.vendorId = KX_FAMILY_VENDOR_ID;
  shape.productId = KxProductIdOfType(productType);
  // Only the two DFU types get a DFU interface, high speed and 512-byte bulk packets; the rest get
  // 64.
  const bool dfu = productType == KX_PRODUCT_TYPE_DFU_FIRST || productType == KX_PRODUCT_TYPE_DFU_SECOND;
  shape.dfuInterface = dfu;
  shape.highSpeed = dfu;
  shape.inMaxPacket = shape.outMaxPacket = dfu ? 512 : 64;
  return shape;
}

std::unique_ptr<UsbWheel> MakeWheel(ULONG productType) {
  // The bootloader map is tried first, so it wins for any type that has both maps.
  if (const auto map = BootloaderMapOfProduct(productType))
    return std::make_unique<BootloaderWheel>(ShapeOfProduct(productType), *map, ValuesOfProduct(productType));
  if (const auto map = VendorMapOfProduct(productType))
    return std::make_unique<VendorWheel>(ShapeOfProduct(productType), *map, ValuesOfProduct(productType),
                                         SimulatedEepromOfProduct(productType));
  return std::make_unique<UsbWheel>(ShapeOfProduct(productType));
}

}  // namespace kxdev
