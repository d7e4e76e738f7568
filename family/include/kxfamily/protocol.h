// Constants of the wheels' protocol that the firmware and the host share.
// They are formats and identities, not secrets.
#pragma once

#include <cstdint>

// The 16-bit answer a wheel gives to the update unlock request (vendor
// request 10) when it accepts firmware changes.
inline constexpr uint16_t KX_UNLOCK_ANSWER = 0x5A3C;

// The identity the DFU ROM of a product-24 unit reports to its identity
// query (vendor request 94): vendor id in the low half, product id in the
// high half of the 32-bit answer.
inline constexpr uint16_t KX_DFU_ROM_VENDOR_ID = 0x3A71;
inline constexpr uint16_t KX_DFU_ROM_PRODUCT_ID = 0xD0F0;
inline constexpr uint32_t KX_DFU_ROM_ID = uint32_t{KX_DFU_ROM_PRODUCT_ID} << 16 | KX_DFU_ROM_VENDOR_ID;

// The ids such a unit shows on the bus while it runs its DFU ROM.
inline constexpr uint16_t KX_DFU_MODE_VENDOR_ID = 0x3A71;
inline constexpr uint16_t KX_DFU_MODE_PRODUCT_ID = 0xD0FD;
