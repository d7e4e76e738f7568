// The device-control codes of kxwbulk: the only contract between the driver
// and user mode. Two families: device type 0x22 (every code buffered: input
// and output share one system buffer, the input first) and device type
// 0x8088 (buffered too, except one METHOD_IN_DIRECT and one
// METHOD_OUT_DIRECT code). Every code uses FILE_ANY_ACCESS: who may send
// them is decided by the security of the device interface, not per code.
// The records the codes carry are packed and little-endian.
#pragma once

#include <cstddef>

#include "platform/io.h"

inline constexpr ULONG QB70_IOCTL_DEVICE_TYPE = 0x22;
inline constexpr ULONG QB70_DFU_IOCTL_DEVICE_TYPE = 0x8088;

constexpr ULONG Qb70Ioctl(ULONG function) {
  return CTL_CODE(QB70_IOCTL_DEVICE_TYPE, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}
constexpr ULONG Qb70DfuIoctl(ULONG function, ULONG method = METHOD_BUFFERED) {
  return CTL_CODE(QB70_DFU_IOCTL_DEVICE_TYPE, function, method, FILE_ANY_ACCESS);
}

// ---- device information, records and versions (sequential)
inline constexpr ULONG IOCTL_QB70_GET_BASIC_CAPS = Qb70Ioctl(0x800);             // 0x222000
inline constexpr ULONG IOCTL_QB70_GET_PRODUCT_TYPE = Qb70Ioctl(0x801);           // 0x222004
inline constexpr ULONG IOCTL_QB70_GET_FIRMWARE_VERSION = Qb70Ioctl(0x802);       // 0x222008
inline constexpr ULONG IOCTL_QB70_GET_MAIN_BOOTLOADER_VERSION = Qb70Ioctl(0x803);  // 0x22200C
inline constexpr ULONG IOCTL_QB70_GET_UPDATE_COUNT = Qb70Ioctl(0x805);           // 0x222014
inline constexpr ULONG IOCTL_QB70_GET_INSTANCE_STRING_SIZE = Qb70Ioctl(0x806);   // 0x222018
inline constexpr ULONG IOCTL_QB70_GET_INSTANCE_STRING = Qb70Ioctl(0x807);        // 0x22201C
inline constexpr ULONG IOCTL_QB70_GET_SERIAL_NUMBER = Qb70Ioctl(0x808);          // 0x222020
inline constexpr ULONG IOCTL_QB70_GET_BOOTLOADER_VERSION = Qb70Ioctl(0x80A);     // 0x222028
inline constexpr ULONG IOCTL_QB70_SEND_REQUEST_24 = Qb70Ioctl(0x80D);            // 0x222034
inline constexpr ULONG IOCTL_QB70_GET_CHECKSUM = Qb70Ioctl(0x80F);               // 0x22203C
inline constexpr ULONG IOCTL_QB70_GET_MCU_ENTRIES = Qb70Ioctl(0x821);            // 0x222084
inline constexpr ULONG IOCTL_QB70_GET_BULK_MODE = Qb70Ioctl(0x822);              // 0x222088
inline constexpr ULONG IOCTL_QB70_SET_BULK_MODE = Qb70Ioctl(0x823);              // 0x22208C
inline constexpr ULONG IOCTL_QB70_GET_DEVICE_LAYOUT = Qb70Ioctl(0x829);          // 0x2220A4

// ---- packet services (parallel)
inline constexpr ULONG IOCTL_QB70_REGISTER_NOTIFICATION = Qb70Ioctl(0x810);      // 0x222040
inline constexpr ULONG IOCTL_QB70_UNREGISTER_NOTIFICATION = Qb70Ioctl(0x811);    // 0x222044
inline constexpr ULONG IOCTL_QB70_WAIT_NOTIFICATION = Qb70Ioctl(0x812);          // 0x222048
inline constexpr ULONG IOCTL_QB70_READ_PACKET = Qb70Ioctl(0x814);                // 0x222050
inline constexpr ULONG IOCTL_QB70_SEND_PACKET = Qb70Ioctl(0x824);                // 0x222090
inline constexpr ULONG IOCTL_QB70_GET_DISPLAY_CONNECTED = Qb70Ioctl(0x825);      // 0x222094

// ---- firmware and memory (sequential; the section write starts in the
// requester's thread)
inline constexpr ULONG IOCTL_QB70_UPDATE_FIRMWARE = Qb70Ioctl(0x804);            // 0x222010
inline constexpr ULONG IOCTL_QB70_REWRITE_EEPROM = Qb70Ioctl(0x809);             // 0x222024
inline constexpr ULONG IOCTL_QB70_READ_FLASH_IMAGE = Qb70Ioctl(0x80B);           // 0x22202C
inline constexpr ULONG IOCTL_QB70_READ_FLASH_IMAGE_2 = Qb70Ioctl(0x969);         // 0x2225A4
inline constexpr ULONG IOCTL_QB70_READ_MEMORY_IMAGE = Qb70Ioctl(0x80C);          // 0x222030
inline constexpr ULONG IOCTL_QB70_ERASE_UPPER_FLASH = Qb70Ioctl(0x813);          // 0x22204C
inline constexpr ULONG IOCTL_QB70_WRITE_SECTOR = Qb70Ioctl(0x827);               // 0x22209C
inline constexpr ULONG IOCTL_QB70_WRITE_SECTOR_2 = Qb70Ioctl(0x977);             // 0x2225DC
inline constexpr ULONG IOCTL_QB70_WRITE_SECTION = Qb70Ioctl(0x828);              // 0x2220A0
inline constexpr ULONG IOCTL_QB70_WRITE_SECTION_2 = Qb70Ioctl(0x978);            // 0x2225E0

// ---- display module (sequential): functions 0x815 to 0x820 and 0x826
inline constexpr ULONG IOCTL_QB70_DISPLAY_FIRST = Qb70Ioctl(0x815);              // 0x222054
inline constexpr ULONG IOCTL_QB70_DISPLAY_LAST = Qb70Ioctl(0x820);               // 0x222080
inline constexpr ULONG IOCTL_QB70_DISPLAY_LINK_TEST = Qb70Ioctl(0x826);          // 0x222098

// ---- the 0x8088 family (sequential)
inline constexpr ULONG IOCTL_QB70_DFU_GET_INTERFACE_VERSION = Qb70DfuIoctl(0x801);              // 0x80882004
inline constexpr ULONG IOCTL_QB70_DFU_CONTROL_OUT = Qb70DfuIoctl(0x820, METHOD_IN_DIRECT);      // 0x80882081
inline constexpr ULONG IOCTL_QB70_DFU_CONTROL_IN = Qb70DfuIoctl(0x821, METHOD_OUT_DIRECT);      // 0x80882086
inline constexpr ULONG IOCTL_QB70_DFU_GET_DESCRIPTOR = Qb70DfuIoctl(0x822);                     // 0x80882088
inline constexpr ULONG IOCTL_QB70_DFU_GET_DEVICE_IDENTITY = Qb70DfuIoctl(0x830);                // 0x808820C0
inline constexpr ULONG IOCTL_QB70_DFU_GET_IDENTITY = Qb70DfuIoctl(0x831);                       // 0x808820C4
inline constexpr ULONG IOCTL_QB70_DFU_GET_EXTENDED_CAPS = Qb70DfuIoctl(0x919);                  // 0x80882464
inline constexpr ULONG IOCTL_QB70_DFU_READ_REGISTRY_VALUE = Qb70DfuIoctl(0x93D);                // 0x808824F4
inline constexpr ULONG IOCTL_QB70_DFU_CYCLE_PORT = Qb70DfuIoctl(0x93E);                         // 0x808824F8
inline constexpr ULONG IOCTL_QB70_DFU_RESET_PORT = Qb70DfuIoctl(0x93F);                         // 0x808824FC

static_assert(IOCTL_QB70_GET_BASIC_CAPS == 0x222000 && IOCTL_QB70_GET_DEVICE_LAYOUT == 0x2220A4);
static_assert(IOCTL_QB70_DFU_CONTROL_OUT == 0x80882081 && IOCTL_QB70_DFU_CONTROL_IN == 0x80882086);
static_assert(IOCTL_QB70_DFU_RESET_PORT == 0x808824FC && IOCTL_QB70_WRITE_SECTION_2 == 0x2225E0);

// ---- records

// Notification record (IOCTL_QB70_WAIT_NOTIFICATION), 540 bytes.
inline constexpr ULONG QB70_NOTIFICATION_RECORD_SIZE = 540;
inline constexpr ULONG QB70_NOTIFICATION_INSTANCE_UNITS = 256;  // 512 bytes: 255 characters and their NUL
#pragma pack(push, 1)
struct QB70_NOTIFICATION_RECORD {
  ULONG RecordSize;  // 540
  ULONG Kind;        // 1
  ULONG Signalled;   // 1; set again when the handle lets the request go
  UCHAR Zero12[16];
  WCHAR InstanceString[QB70_NOTIFICATION_INSTANCE_UNITS];
};

// Interface version record (IOCTL_QB70_DFU_GET_INTERFACE_VERSION): 5, 5, 5, 5, 3, 0.
struct QB70_INTERFACE_VERSION_RECORD {
  ULONG Values[6];
};

// Device identity record (IOCTL_QB70_DFU_GET_DEVICE_IDENTITY), 16 bytes.
struct QB70_DEVICE_IDENTITY_RECORD {
  ULONG64 DeviceUniqueId;
  UCHAR Zero8;
  UCHAR Unwritten9[3];  // cleared: never stale memory
  ULONG Zero12;
};

// DFU identity record (IOCTL_QB70_DFU_GET_IDENTITY), 1040 bytes.
inline constexpr ULONG QB70_DFU_STRING_BYTES = 256;
inline constexpr ULONG QB70_DFU_FLAG_HIGH_SPEED_CAPABLE = 0x1;
inline constexpr ULONG QB70_DFU_FLAG_IS_HIGH_SPEED = 0x2;
struct QB70_DFU_IDENTITY_RECORD {
  ULONG VendorId;
  ULONG ProductId;
  ULONG Zero8;
  WCHAR SerialString[QB70_DFU_STRING_BYTES / 2];
  WCHAR ManufacturerString[QB70_DFU_STRING_BYTES / 2];
  WCHAR ProductString[QB70_DFU_STRING_BYTES / 2];
  ULONG Flags;
  ULONG DirectUpdateSupported;
  UCHAR Zero788[252];
};

// Input of IOCTL_QB70_DFU_READ_REGISTRY_VALUE, 260 bytes: a value name of
// 128 UTF-16 units (ending at its first NUL, or after the 128th unit), then
// the request kind, which must be 1.
inline constexpr ULONG QB70_REGISTRY_NAME_UNITS = 128;
inline constexpr ULONG QB70_REGISTRY_READ_DWORD = 1;
struct QB70_REGISTRY_READ_REQUEST {
  WCHAR ValueName[QB70_REGISTRY_NAME_UNITS];
  ULONG Kind;
};
#pragma pack(pop)

static_assert(sizeof(QB70_NOTIFICATION_RECORD) == 540 && offsetof(QB70_NOTIFICATION_RECORD, InstanceString) == 28);
static_assert(sizeof(QB70_INTERFACE_VERSION_RECORD) == 24);
static_assert(sizeof(QB70_DEVICE_IDENTITY_RECORD) == 16 && offsetof(QB70_DEVICE_IDENTITY_RECORD, Zero12) == 12);
static_assert(sizeof(QB70_DFU_IDENTITY_RECORD) == 1040);
static_assert(offsetof(QB70_DFU_IDENTITY_RECORD, SerialString) == 12);
static_assert(offsetof(QB70_DFU_IDENTITY_RECORD, ManufacturerString) == 268);
static_assert(offsetof(QB70_DFU_IDENTITY_RECORD, ProductString) == 524);
static_assert(offsetof(QB70_DFU_IDENTITY_RECORD, Flags) == 780);
static_assert(offsetof(QB70_DFU_IDENTITY_RECORD, DirectUpdateSupported) == 784);
static_assert(sizeof(QB70_REGISTRY_READ_REQUEST) == 260 && offsetof(QB70_REGISTRY_READ_REQUEST, Kind) == 256);

// The raw control-transfer record (IOCTL_QB70_DFU_CONTROL_OUT/IN) and the
// descriptor selector (IOCTL_QB70_DFU_GET_DESCRIPTOR) are declared with the
// USB requests that read them (transport/usb_requests.h).
