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

// The HID-mode requests of the mode selector: vendor requests to the
// interface on the default pipe.
inline constexpr uint8_t KX_HID_REQUEST_MODE_QUERY = 0x47;  // IN, 8 bytes
inline constexpr uint8_t KX_HID_REQUEST_STATUS = 0x56;      // IN, 8 bytes
inline constexpr uint8_t KX_HID_REQUEST_SET_MODE = 0x53;    // OUT, no data; wValue = device code
inline constexpr uint8_t KX_HID_ANSWER_LENGTH = 8;
// Byte 7 of the mode-query answer of a unit that offers the extended mode.
inline constexpr uint8_t KX_HID_QUERY_EXTENDED_MODE = 8;
// Device codes: the standard HID report layout, and the extended one (more
// axes and buttons) that only some units offer.
inline constexpr uint16_t KX_HID_DEVICE_CODE_STANDARD = 1;
inline constexpr uint16_t KX_HID_DEVICE_CODE_EXTENDED = 11;
