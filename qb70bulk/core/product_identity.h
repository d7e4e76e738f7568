// The identity of the wheel family as the driver uses it: the vendor ids and
// product ids (shared with the wheels, kxfamily/identity.h), the product
// table that maps product ids to product types (its row order decides ties),
// and the device-interface class identifiers and identity words of each
// product type.
#pragma once

#include "kxfamily/identity.h"
#include "platform/nt_types.h"

inline constexpr ULONG QB70_PRODUCT_TYPE_COUNT = KX_PRODUCT_TYPE_COUNT;

// Product types with a role of their own elsewhere in the driver.
inline constexpr ULONG QB70_PRODUCT_TYPE_DISPLAY = KX_PRODUCT_TYPE_DISPLAY;       // carries the display module
inline constexpr ULONG QB70_PRODUCT_TYPE_DFU_FIRST = KX_PRODUCT_TYPE_DFU_FIRST;   // 24 and 25 expose a DFU interface
inline constexpr ULONG QB70_PRODUCT_TYPE_DFU_SECOND = KX_PRODUCT_TYPE_DFU_SECOND;
inline constexpr ULONG QB70_PRODUCT_TYPE_TWO_MCU = KX_PRODUCT_TYPE_TWO_MCU;       // own layout of MCU entries

// The family's vendor id and the second vendor id the descriptor check also accepts.
inline constexpr USHORT QB70_FAMILY_VENDOR_ID = KX_FAMILY_VENDOR_ID;
inline constexpr USHORT QB70_SECOND_VENDOR_ID = KX_SECOND_VENDOR_ID;

struct QB70_ID_TEXT {
  char16_t Upper[5];  // four hexadecimal digits, NUL-terminated
  char16_t Lower[5];
};

constexpr QB70_ID_TEXT Qb70IdText(USHORT id) {
  QB70_ID_TEXT text{};
  for (int i = 0; i < 4; ++i) {
    const int digit = (id >> (12 - 4 * i)) & 0xF;
    text.Upper[i] = static_cast<char16_t>(digit < 10 ? u'0' + digit : u'A' + digit - 10);
    text.Lower[i] = static_cast<char16_t>(digit < 10 ? u'0' + digit : u'a' + digit - 10);
  }
  return text;
}

struct QB70_PRODUCT_ROW {
  USHORT ProductId;
  ULONG ProductType;
  QB70_ID_TEXT Text;
};

constexpr QB70_PRODUCT_ROW Qb70Row(ULONG productType) {
  return QB70_PRODUCT_ROW{KxProductIdOfType(productType), productType, Qb70IdText(KxProductIdOfType(productType))};
}

// Rows in matching order: the first row whose ids an id contains decides.
inline constexpr QB70_PRODUCT_ROW QB70_PRODUCT_TABLE[QB70_PRODUCT_TYPE_COUNT] = {
    Qb70Row(1),  Qb70Row(2),  Qb70Row(3),  Qb70Row(4),  Qb70Row(5),  Qb70Row(6),  Qb70Row(7),
    Qb70Row(8),  Qb70Row(9),  Qb70Row(27), Qb70Row(10), Qb70Row(11), Qb70Row(13), Qb70Row(12),
    Qb70Row(14), Qb70Row(15), Qb70Row(16), Qb70Row(17), Qb70Row(19), Qb70Row(18), Qb70Row(21),
    Qb70Row(22), Qb70Row(28), Qb70Row(20), Qb70Row(23), Qb70Row(24), Qb70Row(25), Qb70Row(26),
};

inline constexpr QB70_ID_TEXT QB70_FAMILY_VENDOR_TEXT = Qb70IdText(QB70_FAMILY_VENDOR_ID);

// The product id of a product type (0 when the type is unknown).
constexpr USHORT Qb70ProductIdOfType(ULONG productType) { return KxProductIdOfType(productType); }

// Device-interface class identifier of each product type (index = type;
// index 0 unused), and the one identifier of the DFU companion interface.
extern const GUID QB70_INTERFACE_CLASS_GUIDS[QB70_PRODUCT_TYPE_COUNT + 1];
extern const GUID QB70_DFU_INTERFACE_GUID;

// The product's 16-bit identification value (index = type), 0 where the
// product has none.
extern const USHORT QB70_IDENTITY_WORDS[QB70_PRODUCT_TYPE_COUNT + 1];
