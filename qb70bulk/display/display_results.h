// Result codes of the display operations: what user mode receives besides
// the status of a long display operation (the 0x4000xx numbering the TX and
// display products share).
#pragma once

#include "platform/nt_types.h"

inline constexpr ULONG BTDISPLAY_RESULT_SUCCESS = 0x400001;
inline constexpr ULONG BTDISPLAY_RESULT_NO_MEMORY = 0x400006;
// No display module; for the firmware update also: no display update on
// this device, or a file that is not for it.
inline constexpr ULONG BTDISPLAY_RESULT_NO_DISPLAY_MODULE = 0x40000F;
inline constexpr ULONG BTDISPLAY_RESULT_BAD_ARGUMENT = 0x400012;
inline constexpr ULONG BTDISPLAY_RESULT_BAD_GEOMETRY = 0x40002E;
inline constexpr ULONG BTDISPLAY_RESULT_DEVICE_GONE = 0x400032;
inline constexpr ULONG BTDISPLAY_RESULT_WRONG_LENGTH = 0x400033;
inline constexpr ULONG BTDISPLAY_RESULT_WRITE_SELECT_FAILED = 0x400034;
inline constexpr ULONG BTDISPLAY_RESULT_NO_ROOM = 0x400035;
inline constexpr ULONG BTDISPLAY_RESULT_TAG_NOT_FOUND = 0x400036;
inline constexpr ULONG BTDISPLAY_RESULT_NO_TAIL = 0x400037;
inline constexpr ULONG BTDISPLAY_RESULT_CONNECT_FAILED = 0x400038;
inline constexpr ULONG BTDISPLAY_RESULT_WRITE_MODE_FAILED = 0x400039;
inline constexpr ULONG BTDISPLAY_RESULT_ERASE_SELECT_FAILED = 0x40003C;
inline constexpr ULONG BTDISPLAY_RESULT_ERASE_FAILED = 0x40003D;
inline constexpr ULONG BTDISPLAY_RESULT_BLOCK_WRITE_FAILED = 0x400046;
inline constexpr ULONG BTDISPLAY_RESULT_READ_FAILED = 0x400049;
inline constexpr ULONG BTDISPLAY_RESULT_IMAGE_INVALID = 0x40004B;
inline constexpr ULONG BTDISPLAY_RESULT_NEW_IMAGE_INVALID = 0x40004C;
inline constexpr ULONG BTDISPLAY_RESULT_READ_SELECT_FAILED = 0x40004D;

// ---- the display firmware update
inline constexpr ULONG BTDISPLAY_RESULT_BAD_IMAGE_SIZE = 0x400007;    // file of a header or less, image too long
inline constexpr ULONG BTDISPLAY_RESULT_WRONG_CHIP_CLOCK = 0x40000D;  // microcontroller tag of the other UART clock
inline constexpr ULONG BTDISPLAY_RESULT_WRONG_LOAD_ADDRESS = 0x40001D;
inline constexpr ULONG BTDISPLAY_RESULT_CLOCK_FAILED = 0x40003A;         // loader step 0x35
inline constexpr ULONG BTDISPLAY_RESULT_FLASH_CODES_FAILED = 0x40003B;   // loader step 0x3A
inline constexpr ULONG BTDISPLAY_RESULT_SESSION_FAILED = 0x40003E;       // loader step 0x4B
inline constexpr ULONG BTDISPLAY_RESULT_MAP_WORD_C_FAILED = 0x40003F;    // loader step 0x4C
inline constexpr ULONG BTDISPLAY_RESULT_MAP_WORD_D_FAILED = 0x400040;    // loader step 0x4D
inline constexpr ULONG BTDISPLAY_RESULT_IMAGE_LENGTH_FAILED = 0x400041;  // loader step 0x3C
inline constexpr ULONG BTDISPLAY_RESULT_IMAGE_CRC_FAILED = 0x400042;     // loader step 0x3E
inline constexpr ULONG BTDISPLAY_RESULT_LOAD_ADDRESS_FAILED = 0x400043;  // loader step 0x40
inline constexpr ULONG BTDISPLAY_RESULT_ERASE_START_FAILED = 0x400044;   // loader step 0x3B before the erase
inline constexpr ULONG BTDISPLAY_RESULT_WRITE_START_FAILED = 0x400045;   // loader step 0x3B before the writing
inline constexpr ULONG BTDISPLAY_RESULT_IMAGE_CHECK_FAILED = 0x400047;   // finishing command 0x47
inline constexpr ULONG BTDISPLAY_RESULT_START_FAILED = 0x400048;         // finishing command 0x4A
inline constexpr ULONG BTDISPLAY_RESULT_DISCONNECT_FAILED = 0x40004A;
inline constexpr ULONG BTDISPLAY_RESULT_NO_CHIP = 0x40004E;        // nothing detected, or an unknown UART clock
inline constexpr ULONG BTDISPLAY_RESULT_MODULE_ABSENT = 0x400050;  // the bridge reports no module fitted
