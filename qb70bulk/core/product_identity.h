// The identity of the wheel family: the vendor ids, the product table that
// maps product ids to product types (its row order decides ties), and the
// device-interface class identifiers and identity words of each product type.
// These values are chosen once, here; every other place takes them from here.
#pragma once

#include "platform/nt_types.h"

inline constexpr ULONG QB70_PRODUCT_TYPE_COUNT = 28;

// Product types with a role of their own elsewhere in the driver.
inline constexpr ULONG QB70_PRODUCT_TYPE_DISPLAY = 18;     // carries the display module
inline constexpr ULONG QB70_PRODUCT_TYPE_DFU_FIRST = 24;   // 24 and 25 expose a DFU interface
inline constexpr ULONG QB70_PRODUCT_TYPE_DFU_SECOND = 25;
inline constexpr ULONG QB70_PRODUCT_TYPE_TWO_MCU = 23;     // own layout of MCU entries

// The family's vendor id (it contains a letter, so its upper- and lower-case
// texts differ) and the second vendor id the descriptor check also accepts.
inline constexpr USHORT QB70_FAMILY_VENDOR_ID = 0x2E4C;
inline constexpr USHORT QB70_SECOND_VENDOR_ID = 0x1B9F;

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

constexpr QB70_PRODUCT_ROW Qb70Row(USHORT productId, ULONG productType) {
  return QB70_PRODUCT_ROW{productId, productType, Qb70IdText(productId)};
}

// Rows in matching order. Rows 1, 2, 19 and 20 are digits only (chosen so
// that no revision number looks like them); all others contain a letter. No
// id is a substring of another id, of a vendor id, or of "REV_0700"/"REV_0251".
inline constexpr QB70_PRODUCT_ROW QB70_PRODUCT_TABLE[QB70_PRODUCT_TYPE_COUNT] = {
    Qb70Row(0x6471, 1),  Qb70Row(0x8352, 2),  Qb70Row(0xB4A3, 3),  Qb70Row(0xB4A4, 4),
    Qb70Row(0xB4A5, 5),  Qb70Row(0xC1D6, 6),  Qb70Row(0xC1D7, 7),  Qb70Row(0xC1D8, 8),
    Qb70Row(0xB4A9, 9),  Qb70Row(0xB4AB, 27), Qb70Row(0xC1DA, 10), Qb70Row(0xC1DB, 11),
    Qb70Row(0xC1DD, 13), Qb70Row(0xC1DC, 12), Qb70Row(0xC1DE, 14), Qb70Row(0xC1DF, 15),
    Qb70Row(0xC1E0, 16), Qb70Row(0xC1E1, 17), Qb70Row(0x5938, 19), Qb70Row(0x7264, 18),
    Qb70Row(0xC1E5, 21), Qb70Row(0xB4AC, 22), Qb70Row(0xB4AD, 28), Qb70Row(0xC1E4, 20),
    Qb70Row(0xC1E7, 23), Qb70Row(0xDF18, 24), Qb70Row(0xDF19, 25), Qb70Row(0xC1EA, 26),
};

inline constexpr QB70_ID_TEXT QB70_FAMILY_VENDOR_TEXT = Qb70IdText(QB70_FAMILY_VENDOR_ID);

// The product id of a product type (0 when the type is unknown).
constexpr USHORT Qb70ProductIdOfType(ULONG productType) {
  for (const QB70_PRODUCT_ROW& row : QB70_PRODUCT_TABLE)
    if (row.ProductType == productType) return row.ProductId;
  return 0;
}

// Device-interface class identifier of each product type (index = type;
// index 0 unused), and the one identifier of the DFU companion interface.
extern const GUID QB70_INTERFACE_CLASS_GUIDS[QB70_PRODUCT_TYPE_COUNT + 1];
extern const GUID QB70_DFU_INTERFACE_GUID;

// The product's 16-bit identification value (index = type), 0 where the
// product has none.
extern const USHORT QB70_IDENTITY_WORDS[QB70_PRODUCT_TYPE_COUNT + 1];
