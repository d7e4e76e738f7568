// The identity of the wheel family as the units show it on the bus: the
// vendor ids and the product id of each product type. Chosen once, here.
#pragma once

#include <cstdint>

inline constexpr uint32_t KX_PRODUCT_TYPE_COUNT = 28;

// Product types with a role of their own.
inline constexpr uint32_t KX_PRODUCT_TYPE_DISPLAY = 18;             // carries the display module
inline constexpr uint32_t KX_PRODUCT_TYPE_TWO_MCU = 23;             // a second microcontroller
inline constexpr uint32_t KX_PRODUCT_TYPE_DFU_FIRST = 24;           // 24 and 25 have a DFU interface
inline constexpr uint32_t KX_PRODUCT_TYPE_DFU_SECOND = 25;

// The family's vendor id (it contains a letter, so its upper- and lower-case
// texts differ) and a second vendor id some units report in their
// descriptor.
inline constexpr uint16_t KX_FAMILY_VENDOR_ID = 0x2E4C;
inline constexpr uint16_t KX_SECOND_VENDOR_ID = 0x1B9F;

// Product id of each product type (index = type; index 0 unused). Types 1,
// 2, 19 and 20 are digits only (no revision number looks like them); all
// others contain a letter. No id is a substring of another id, of a vendor
// id, or of "REV_0700"/"REV_0251".
inline constexpr uint16_t KX_PRODUCT_IDS[KX_PRODUCT_TYPE_COUNT + 1] = {
    0,
    0x6471, 0x8352, 0xB4A3, 0xB4A4, 0xB4A5, 0xC1D6, 0xC1D7, 0xC1D8, 0xB4A9, 0xC1DA,  // 1-10
    0xC1DB, 0xC1DC, 0xC1DD, 0xC1DE, 0xC1DF, 0xC1E0, 0xC1E1, 0x7264, 0x5938, 0xC1E4,  // 11-20
    0xC1E5, 0xB4AC, 0xC1E7, 0xDF18, 0xDF19, 0xC1EA, 0xB4AB, 0xB4AD,                  // 21-28
};

// The product id of a product type; 0 for a type the family does not have.
constexpr uint16_t KxProductIdOfType(uint32_t productType) {
  return productType >= 1 && productType <= KX_PRODUCT_TYPE_COUNT ? KX_PRODUCT_IDS[productType] : 0;
}
