// The products this driver serves, as their HID-mode hardware ids name
// them: the family's vendor id and five product ids (the third shared by
// two products that differ in revision), in matching order.
#pragma once

#include "kxfamily/identity.h"
#include "platform_headers.h"

struct RedevIraIdText {
  WCHAR Upper[5];  // four hexadecimal digits, NUL-terminated
  WCHAR Lower[5];
};

constexpr RedevIraIdText RedevIraIdTextOf(USHORT id) {
  RedevIraIdText text{};
  for (int i = 0; i < 4; ++i) {
    const int digit = (id >> (12 - 4 * i)) & 0xF;
    text.Upper[i] = static_cast<WCHAR>(digit < 10 ? '0' + digit : 'A' + digit - 10);
    text.Lower[i] = static_cast<WCHAR>(digit < 10 ? '0' + digit : 'a' + digit - 10);
  }
  return text;
}

// A row matches an id that holds its product id (in the vendor id's case)
// and, when the row names one, one of its two revision texts.
struct RedevIraProductRow {
  RedevIraIdText ProductId;
  PCWSTR RevisionUpper;  // null: any revision
  PCWSTR RevisionLower;
  ULONG ProductType;
};

inline constexpr RedevIraIdText REDEVIRA_VENDOR_TEXT = RedevIraIdTextOf(KX_FAMILY_VENDOR_ID);

inline constexpr RedevIraProductRow REDEVIRA_PRODUCT_TABLE[] = {
    {RedevIraIdTextOf(KX_HID_PRODUCT_IDS[0]), nullptr, nullptr, 10},
    {RedevIraIdTextOf(KX_HID_PRODUCT_IDS[1]), nullptr, nullptr, 11},
    {RedevIraIdTextOf(KX_HID_PRODUCT_IDS[2]), REDEVIRA_TEXT("REV_0700"), REDEVIRA_TEXT("rev_0700"), 12},
    {RedevIraIdTextOf(KX_HID_PRODUCT_IDS[2]), REDEVIRA_TEXT("REV_0251"), REDEVIRA_TEXT("rev_0251"), 20},
    {RedevIraIdTextOf(KX_HID_PRODUCT_IDS[3]), nullptr, nullptr, 14},
    {RedevIraIdTextOf(KX_HID_PRODUCT_IDS[4]), nullptr, nullptr, 18},
};
