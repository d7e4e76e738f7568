// The 32-bit result codes of the long firmware operations, reported besides
// their status and handed to user mode. Two numberings: small codes for the
// bootloader products, 0x4000xx codes for the products with the vendor
// protocol or the display module (0x400001 is their success).
#pragma once

#include "core/capability_records.h"

// ---- codes of the bootloader products' operations
inline constexpr ULONG QB70_RESULT_DONE = 0;
inline constexpr ULONG QB70_RESULT_NO_MEMORY = 4;
inline constexpr ULONG QB70_RESULT_BAD_SIZE = 6;              // payload empty or larger than the flash
inline constexpr ULONG QB70_RESULT_NOT_RECOGNISED = 8;
inline constexpr ULONG QB70_RESULT_WRONG_FAMILY = 9;
inline constexpr ULONG QB70_RESULT_OTHER_PRODUCT = 10;
inline constexpr ULONG QB70_RESULT_BAD_CHECKSUM = 11;
inline constexpr ULONG QB70_RESULT_ENTER_FAILED = 12;
inline constexpr ULONG QB70_RESULT_WRITE_FAILED = 13;
inline constexpr ULONG QB70_RESULT_WRITE_SHORT = 14;
inline constexpr ULONG QB70_RESULT_CHECKSUM_WRITE_FAILED = 15;
inline constexpr ULONG QB70_RESULT_SPACE_NOT_BLOCKS = 16;     // a memory space is no whole number of blocks
inline constexpr ULONG QB70_RESULT_READ_FAILED = 17;
inline constexpr ULONG QB70_RESULT_NO_GEOMETRY = 18;          // flash AddressUnit or a MaxPayload is 0
inline constexpr ULONG QB70_RESULT_BUFFER_TOO_SMALL = 19;
inline constexpr ULONG QB70_RESULT_CHECKSUM_READ_FAILED = 22;
inline constexpr ULONG QB70_RESULT_CHECKSUM_NOT_BLANK = 23;
inline constexpr ULONG QB70_RESULT_REBUILD_NOT_HERE = 24;     // checksum rebuild asked of a vendor-protocol product

// ---- codes of the second numbering
inline constexpr ULONG QB70_RESULT2_OPEN_WRITE_FAILED = 0x400000;    // the request that opens a write failed
inline constexpr ULONG QB70_RESULT2_SUCCESS = 0x400001;
inline constexpr ULONG QB70_RESULT2_CLOSE_WRITE_FAILED = 0x400002;   // the request that closes a write failed
inline constexpr ULONG QB70_RESULT2_BAD_SIZE = 0x400007;             // the file or payload has a size the image cannot have
inline constexpr ULONG QB70_RESULT2_BULK_FAILED = 0x400009;          // the bulk data transfer failed
inline constexpr ULONG QB70_RESULT2_WRONG_TAG = 0x40000D;            // the microcontroller tag does not fit
inline constexpr ULONG QB70_RESULT2_NOT_FOR_PRODUCT = 0x40000F;      // not recognised, family or target do not fit
inline constexpr ULONG QB70_RESULT2_BAD_CHECKSUM = 0x400010;
inline constexpr ULONG QB70_RESULT2_BELOW_MINIMUM = 0x40001B;        // application older than the header's minimum
inline constexpr ULONG QB70_RESULT2_BAD_LOAD_ADDRESS = 0x40001D;
inline constexpr ULONG QB70_RESULT2_SMALL_FLASH = 0x40001E;          // a 64 KB part takes bootloader images only
inline constexpr ULONG QB70_RESULT2_PAYLOAD_NOT_PACKETS = 0x40001F;  // payload not whole bulk OUT packets
inline constexpr ULONG QB70_RESULT2_SECTOR_NOT_PACKETS = 0x400020;   // sector not whole bulk OUT packets
inline constexpr ULONG QB70_RESULT2_FIRST_READ_FAILED = 0x400021;
inline constexpr ULONG QB70_RESULT2_COMPARE_FAILED = 0x400022;       // a sector could not be compared
inline constexpr ULONG QB70_RESULT2_DIRECT_UPDATE_REFUSED = 0x400023;
inline constexpr ULONG QB70_RESULT2_RUN_PAST_PAYLOAD = 0x400024;
inline constexpr ULONG QB70_RESULT2_VERIFY_READ_FAILED = 0x400025;
inline constexpr ULONG QB70_RESULT2_VERIFY_DIFFERS = 0x400026;       // still different after the last retry
inline constexpr ULONG QB70_RESULT2_PROGRESS_DIFFERS = 0x400027;     // progress reports differed after the last retry
inline constexpr ULONG QB70_RESULT2_KIND_REFUSED = 0x40002C;         // image kind not allowed (table or bootloader guard)
inline constexpr ULONG QB70_RESULT2_VERSION_REFUSED = 0x40002D;      // product 6: application refused by the version guard
inline constexpr ULONG QB70_RESULT2_NO_SECTOR_SIZE = 0x40002E;       // UpdateSectorSize is 0
inline constexpr ULONG QB70_RESULT2_NOT_UPDATABLE_HERE = 0x400031;   // FirmwareUpdateSupported clear
inline constexpr ULONG QB70_RESULT2_BOARD_REVISION = 0x40004F;       // product 19 of an unknown board revision
inline constexpr ULONG QB70_RESULT2_PREVIOUS_MCU_UNKNOWN = 0x400051; // selection failed, no previous selection
inline constexpr ULONG QB70_RESULT2_SELECT_MCU_FAILED = 0x400052;
inline constexpr ULONG QB70_RESULT2_NO_SUCH_MCU = 0x400053;
inline constexpr ULONG QB70_RESULT2_MCU_TARGET_MISMATCH = 0x400054;
inline constexpr ULONG QB70_RESULT2_BULK_MODE_UNKNOWN = 0x400055;    // the bulk mode could not be queried
inline constexpr ULONG QB70_RESULT2_NOT_IN_BULK_MODE = 0x400056;

// What the file operations report, in both numberings.
enum class QB70_FILE_RESULT {
  CannotOpen,          // 2  / 0x400004
  CannotQuerySize,     // 3  / 0x400005
  NoMemory,            // 4  / 0x400006
  CannotRead,          // 5  / 0x400008
  TooLarge,            // 6  / 0x400007 (also: too short for the microcontroller query)
  NotRecognised,       // 7  / 0x40000B
  NotForTwoMcuFamily,  // 9  / 0x40000F
  UnknownMcuTarget,    // 10 / 0x40000F
  EncipheredChecksum,  // 11 / 0x40000B (an enciphered file damaged on its way)
  NoAddressUnit,       // 18 / 0x400030
  DecryptFailed,       // 20 / 0x400028
  DecryptLength,       // 21 / 0x400029
};

// True when the product reports its long operations in the second numbering.
inline bool Qb70UsesSecondNumbering(const BASIC_CAPS& caps) {
  return caps.VortanProtocol != 0 || caps.HasDisplayModule != 0;
}

// The code of `result` in the product's numbering.
ULONG Qb70FileResultCode(const BASIC_CAPS& caps, QB70_FILE_RESULT result);

// The code an update request starts from: 0, or 0x400001 in the second numbering.
inline ULONG Qb70InitialResultCode(const BASIC_CAPS& caps) {
  return Qb70UsesSecondNumbering(caps) ? QB70_RESULT2_SUCCESS : QB70_RESULT_DONE;
}
