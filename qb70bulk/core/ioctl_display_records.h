// The display module's control codes and the records they carry (packed,
// little-endian). The operations' own parameter records
// (BTDisplayQNOpParams, the tagged forms, the tag write and erase records)
// are declared with the NVDS operations (display/nvds.h); the records here
// are the ones only the codes use: the whole-store erase and write requests
// and the fixed-size answers.
#pragma once

#include <cstddef>

#include "ioctl_codes.h"

inline constexpr ULONG IOCTL_QB70_NVDS_READ = Qb70Ioctl(0x815);              // 0x222054: size, or the whole store
inline constexpr ULONG IOCTL_QB70_NVDS_TAG_READ = Qb70Ioctl(0x816);          // 0x222058: tag length, or tag data
inline constexpr ULONG IOCTL_QB70_NVDS_TAG_WRITE = Qb70Ioctl(0x817);         // 0x22205C
inline constexpr ULONG IOCTL_QB70_NVDS_TAG_ERASE = Qb70Ioctl(0x818);         // 0x222060
inline constexpr ULONG IOCTL_QB70_NVDS_ERASE = Qb70Ioctl(0x819);             // 0x222064
inline constexpr ULONG IOCTL_QB70_NVDS_WRITE = Qb70Ioctl(0x81A);             // 0x222068
inline constexpr ULONG IOCTL_QB70_NVDS_READ_RECORD_NONEMPTY = Qb70Ioctl(0x81B);  // 0x22206C
inline constexpr ULONG IOCTL_QB70_NVDS_TAG_READ_RECORD = Qb70Ioctl(0x81C);   // 0x222070
inline constexpr ULONG IOCTL_QB70_NVDS_READ_RECORD = Qb70Ioctl(0x81D);       // 0x222074
inline constexpr ULONG IOCTL_QB70_DISPLAY_UART_FREQ = Qb70Ioctl(0x81E);      // 0x222078
inline constexpr ULONG IOCTL_QB70_DISPLAY_BOARD_REVISION = Qb70Ioctl(0x81F);  // 0x22207C
inline constexpr ULONG IOCTL_QB70_DISPLAY_PRESENT = Qb70Ioctl(0x820);        // 0x222080
static_assert(IOCTL_QB70_NVDS_READ == IOCTL_QB70_DISPLAY_FIRST && IOCTL_QB70_DISPLAY_PRESENT == IOCTL_QB70_DISPLAY_LAST);
static_assert(IOCTL_QB70_NVDS_READ_RECORD == 0x222074 && IOCTL_QB70_DISPLAY_LINK_TEST == 0x222098);

inline constexpr ULONG QB70_NVDS_IMAGE_BYTES = 4096;  // the largest store a record carries

#pragma pack(push, 1)
// Input of IOCTL_QB70_NVDS_ERASE, 20 bytes.
struct QB70_NVDS_ERASE_REQUEST {
  ULONG UartFreqMHz;
  ULONG InitialBaud;
  ULONG TargetBaud;
  ULONG Attempts;
  ULONG TimeoutMs;
};

// Input of IOCTL_QB70_NVDS_WRITE, 4128 bytes: the whole store's new image.
struct QB70_NVDS_WRITE_REQUEST {
  ULONG UartFreqMHz;
  ULONG InitialBaud;
  ULONG TargetBaud;
  UCHAR Image[QB70_NVDS_IMAGE_BYTES];
  ULONG ImageLength;  // must be the store's size
  ULONG Attempts;
  ULONG RetryDelayMs;
  ULONG BlockDelayMs;
  ULONG BlockPostDelayMs;
};

// Output of the whole-store reads into a fixed record, 4112 bytes.
struct QB70_NVDS_READ_RECORD {
  UCHAR Image[QB70_NVDS_IMAGE_BYTES];
  ULONG ImageLength;
  USHORT Crc;  // CRC-16/XMODEM over the ImageLength bytes of Image
  UCHAR Unwritten4102[2];
  ULONG ResultCode;
  UCHAR Valid;  // the image passed the store's validation
  UCHAR Unwritten4109[3];
};

// Output of the tagged read into a fixed record, 4112 bytes.
struct QB70_NVDS_TAG_READ_RECORD {
  UCHAR Tag;
  UCHAR Data[QB70_NVDS_IMAGE_BYTES];
  UCHAR Unwritten4097[3];
  ULONG DataLength;
  USHORT ImageCrc;  // CRC-16/XMODEM over the whole store as read
  UCHAR Unwritten4106[2];
  ULONG ResultCode;
};

// Output of the tagged write and the whole-store write, 12 bytes.
struct QB70_NVDS_WRITE_RESULT {
  ULONG BytesWritten;
  ULONG ResultCode;
  USHORT Crc;
  UCHAR Unwritten10[2];
};
#pragma pack(pop)

static_assert(sizeof(QB70_NVDS_ERASE_REQUEST) == 20 && offsetof(QB70_NVDS_ERASE_REQUEST, Attempts) == 12 &&
              offsetof(QB70_NVDS_ERASE_REQUEST, TimeoutMs) == 16);
static_assert(sizeof(QB70_NVDS_WRITE_REQUEST) == 4128 && offsetof(QB70_NVDS_WRITE_REQUEST, Image) == 12 &&
              offsetof(QB70_NVDS_WRITE_REQUEST, ImageLength) == 4108 &&
              offsetof(QB70_NVDS_WRITE_REQUEST, Attempts) == 4112 &&
              offsetof(QB70_NVDS_WRITE_REQUEST, BlockPostDelayMs) == 4124);
static_assert(sizeof(QB70_NVDS_READ_RECORD) == 4112 && offsetof(QB70_NVDS_READ_RECORD, ImageLength) == 4096 &&
              offsetof(QB70_NVDS_READ_RECORD, Crc) == 4100 && offsetof(QB70_NVDS_READ_RECORD, ResultCode) == 4104 &&
              offsetof(QB70_NVDS_READ_RECORD, Valid) == 4108);
static_assert(sizeof(QB70_NVDS_TAG_READ_RECORD) == 4112 && offsetof(QB70_NVDS_TAG_READ_RECORD, Data) == 1 &&
              offsetof(QB70_NVDS_TAG_READ_RECORD, DataLength) == 4100 &&
              offsetof(QB70_NVDS_TAG_READ_RECORD, ImageCrc) == 4104 &&
              offsetof(QB70_NVDS_TAG_READ_RECORD, ResultCode) == 4108);
static_assert(sizeof(QB70_NVDS_WRITE_RESULT) == 12 && offsetof(QB70_NVDS_WRITE_RESULT, Crc) == 8);
