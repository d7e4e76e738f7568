// The three per-product records: the capability record BASIC_CAPS (848
// bytes), the memory-layout record DEVICE_LAYOUT (2504 bytes, with ten MCU
// entries of 224 bytes) and the display link record AUX_STATE (80 bytes).
// BASIC_CAPS and DEVICE_LAYOUT are handed to user mode as they are, so they
// are wire formats: packed, little-endian, every offset checked below.
// Fields without a name of their own are called UnusedXXX after their offset;
// the driver does not read them but still fills them for user mode.
#pragma once

#include <cstddef>

#include "platform/usb.h"

#pragma pack(push, 1)

struct MCU_ENTRY {
  UCHAR McuEntryPresent;            // 0x00
  UCHAR Pad01[3];
  ULONG ExtraAreaPresent;           // 0x04
  ULONG ExtraAreaExcluded;          // 0x08
  ULONG ExtraAreaUnitCount;         // 0x0C
  ULONG ExtraAreaUnitSize;          // 0x10
  ULONG UpdateSectorSize;           // 0x14
  ULONG HighAddressByte;            // 0x18
  ULONG FlashReadLow;               // 0x1C
  ULONG FlashWriteLow;              // 0x20
  ULONG FlashHigh;                  // 0x24
  UCHAR McuHasBootloaderVersion;    // 0x28
  UCHAR Pad29[3];
  ULONG BootloaderVersion;          // 0x2C
  UCHAR McuHasFirmwareVersion;      // 0x30
  UCHAR Pad31[3];
  ULONG FirmwareVersion;            // 0x34
  UCHAR WideCaptureAddress;         // 0x38
  UCHAR Pad39[3];
  ULONG ProgressChunkSize;          // 0x3C
  ULONG Pad40;
  ULONG PacketTimeMs;               // 0x44
  ULONG CaptureDataSize;            // 0x48
  UCHAR Pad4C[224 - 0x4C];
};

inline constexpr ULONG QB70_MCU_ENTRY_COUNT = 10;

struct DEVICE_LAYOUT {
  ULONG RequestAnswersLittleEndian;   // 0x000
  ULONG ExtraAreaPresent;             // 0x004
  ULONG ExtraAreaUnitCount;           // 0x008
  ULONG Unused00C;                    // 0x00C
  ULONG ExtraAreaUnitSize;            // 0x010
  ULONG CaptureDataSize;              // 0x014
  ULONG SerialLocation;               // 0x018
  ULONG SerialMinBootloaderVersion;   // 0x01C
  ULONG UnlockHandshakeRequired;      // 0x020
  ULONG CaptureReadsSupported;        // 0x024
  ULONG PacketCode1;                  // 0x028
  ULONG PacketCode2;                  // 0x02C
  ULONG CaptureCode;                  // 0x030
  ULONG ProgressCode;                 // 0x034
  ULONG CaptureCode2;                 // 0x038
  UCHAR HighAddressByte;              // 0x03C
  UCHAR Pad03D[3];
  ULONG UpdateSectorSize;             // 0x040
  ULONG Unused044;                    // 0x044
  UCHAR BootloaderVersionByCapture;   // 0x048
  UCHAR Pad049[3];
  ULONG BootloaderVersionAddress;     // 0x04C
  UCHAR RestartStepSupported;         // 0x050
  UCHAR BootloaderVersionByRequest;   // 0x051
  UCHAR FirmwareVersionByRequest;     // 0x052
  UCHAR NoRestartAfterUpdate;         // 0x053
  UCHAR WideCaptureAddress;           // 0x054
  UCHAR DfuRomQuerySupported;         // 0x055
  UCHAR Pad056[0x068 - 0x056];
  ULONG64 FirmwareVersionLocation;    // 0x068
  ULONG PacketTimeMs;                 // 0x070
  ULONG SimulatedEepromIndex;         // 0x074
  ULONG Unused078;                    // 0x078
  ULONG SerialInSimulatedEeprom;      // 0x07C
  ULONG ExtraAreaExcluded;            // 0x080
  ULONG VendorAddressAlignment;       // 0x084
  ULONG MemoryReadWidth;              // 0x088
  ULONG ProgressChunkSize;            // 0x08C
  UCHAR Pad090[0x108 - 0x090];
  MCU_ENTRY Mcu[QB70_MCU_ENTRY_COUNT];  // 0x108
};

struct AUX_STATE {
  UCHAR DisplayUpdateEnabled;          // 0x00
  UCHAR Pad01[3];
  LONG Connected;                      // 0x04, atomic
  ULONG InitialBaud;                   // 0x08
  ULONG TargetBaud;                    // 0x0C
  ULONG SettleDelayMs;                 // 0x10
  ULONG PollDelayMs;                   // 0x14
  ULONG UartPacketCode;                // 0x18
  ULONG UartFreqMHz;                   // 0x1C
  ULONG BoardRevision;                 // 0x20
  ULONG DisplayAppAddress;             // 0x24
  ULONG NvdsSize;                      // 0x28
  ULONG NvdsReadChunk;                 // 0x2C
  ULONG NvdsWriteBlock;                // 0x30
  UCHAR FillByte;                      // 0x34
  UCHAR Pad35[3];
  ULONG CheckUartFreeSpaceAllWrites;   // 0x38
  ULONG AlwaysInjectBatchNVDSWaits;    // 0x3C
  ULONG DisplayFirmwareVersion;        // 0x40
  ULONG DisplaySectorSize;             // 0x44
  ULONG TagAlignment;                  // 0x48
  ULONG Detected;                      // 0x4C
};

// The reader's per-packet hook (an internal reference inside BASIC_CAPS):
// pipe, the packet's memory, its byte count and the device context.
using PQB70_READ_COMPLETE_HOOK = void (*)(WDFUSBPIPE pipe, WDFMEMORY memory, size_t length, PVOID deviceContext);

inline constexpr ULONG QB70_INSTANCE_STRING_UNITS = 255;  // 510 bytes in the record

struct BASIC_CAPS {
  ULONG CapsRecordVersion;             // 0x000
  ULONG CapsRecordSize;                // 0x004
  ULONG CapsProductType;               // 0x008
  WCHAR InstanceString[QB70_INSTANCE_STRING_UNITS];  // 0x00C
  UCHAR VendorInfoCommands;            // 0x20A
  UCHAR Unused20B;                     // 0x20B
  UCHAR BootloaderCommandsSupported;   // 0x20C
  UCHAR MemoryCommandsSupported;       // 0x20D
  USHORT FirmwareVersionAddress;       // 0x20E
  UCHAR SerialNumberSupported;         // 0x210
  UCHAR SerialFillByte;                // 0x211
  UCHAR Pad212[2];
  ULONG SerialMemoryType;              // 0x214
  USHORT SerialAddress;                // 0x218
  USHORT Unused21A;                    // 0x21A
  UCHAR ChecksumStored;                // 0x21C
  UCHAR Pad21D[3];
  ULONG ChecksumMemoryType;            // 0x220
  ULONG ChecksumAddress;               // 0x224
  ULONG ChecksumLength;                // 0x228
  UCHAR Pad22C[2];
  UCHAR EnterBootloaderAtStart;        // 0x22E
  UCHAR Unused22F;                     // 0x22F
  UCHAR Pad230;
  UCHAR FirmwareUpdateSupported;       // 0x231
  UCHAR PadImageToFlash;               // 0x232
  UCHAR Pad233;
  ULONG FlashHeaderSize;               // 0x234
  ULONG FlashMaxPayload;               // 0x238
  ULONG FlashReadLow;                  // 0x23C
  ULONG FlashWriteLow;                 // 0x240
  ULONG FlashHigh;                     // 0x244
  ULONG FlashWriteAlignMask;           // 0x248
  UCHAR FlashFillByte;                 // 0x24C
  UCHAR Pad24D[3];
  ULONG MainBootloaderVersion;         // 0x250
  ULONG FirmwareVersion;               // 0x254
  UCHAR DirectUpdateSupported;         // 0x258
  UCHAR EepromPresent;                 // 0x259
  UCHAR Pad25A[2];
  ULONG EepromLow;                     // 0x25C
  ULONG EepromHigh;                    // 0x260
  ULONG EepromSize;                    // 0x264
  ULONG EepromHeaderSize;              // 0x268
  ULONG EepromMaxPayload;              // 0x26C
  UCHAR Space3Present;                 // 0x270
  UCHAR Pad271[3];
  ULONG Space3Low;                     // 0x274
  ULONG Space3High;                    // 0x278
  ULONG Space3Size;                    // 0x27C
  ULONG Space3HeaderSize;              // 0x280
  ULONG Space3MaxPayload;              // 0x284
  ULONG Space3WriteAlignMask;          // 0x288
  USHORT UsbVersion;                   // 0x28C
  USHORT VendorId;                     // 0x28E
  USHORT ProductId;                    // 0x290
  USHORT DeviceRelease;                // 0x292
  UCHAR Unused294;                     // 0x294
  UCHAR Pad295[3];
  GUID InterfaceClassGuid;             // 0x298
  UCHAR NeedsBulkInPipe;               // 0x2A8
  UCHAR Pad2A9[3];
  ULONG InMaxPacketSize;               // 0x2AC
  UCHAR NeedsBulkOutPipe;              // 0x2B0
  UCHAR Pad2B1[3];
  ULONG OutMaxPacketSize;              // 0x2B4
  UCHAR BulkAnswersSupported;          // 0x2B8
  UCHAR Pad2B9[7];
  PQB70_READ_COMPLETE_HOOK ReadCompleteHook;  // 0x2C0, internal
  ULONG MaxPacket;                     // 0x2C8
  UCHAR ResetPipeNoClearStall;         // 0x2CC
  UCHAR ChecksumRebuildSupported;      // 0x2CD
  UCHAR ReadInterleave;                // 0x2CE
  UCHAR WriteInterleave;               // 0x2CF
  UCHAR FirmwareVersionLittleEndian;   // 0x2D0
  UCHAR BootloaderReportsIdentity;     // 0x2D1
  UCHAR ChecksumBlankByte;             // 0x2D2
  UCHAR VortanProtocol;                // 0x2D3
  UCHAR LongSerialByRequest;           // 0x2D4
  UCHAR HasDisplayModule;              // 0x2D5
  UCHAR Unused2D6;                     // 0x2D6
  UCHAR Pad2D7;
  ULONG ReadAlignMask;                 // 0x2D8
  ULONG Unused2DC;                     // 0x2DC
  ULONG FlashAddressUnit;              // 0x2E0
  ULONG EepromAddressUnit;             // 0x2E4
  ULONG ReadGroupData;                 // 0x2E8
  ULONG ReadGroupPad;                  // 0x2EC
  ULONG WriteGroupData;                // 0x2F0
  ULONG WriteGroupPad;                 // 0x2F4
  ULONG Unused2F8;                     // 0x2F8
  ULONG IdentityWord;                  // 0x2FC
  ULONG64 ChecksumBlankMask;           // 0x300
  ULONG SerialLength;                  // 0x308
  UCHAR ExtraMcuCount;                 // 0x30C
  UCHAR SerialModeSupported;           // 0x30D
  UCHAR SerialModeWorkaroundDone;      // 0x30E
  UCHAR SerialModeWorkaroundCapable;   // 0x30F
  UCHAR DisplayBdAddress[8];           // 0x310
  UCHAR Unused318[40];                 // 0x318
  DEVICE_LAYOUT* DeviceLayout;         // 0x340, internal
  AUX_STATE* AuxState;                 // 0x348, internal
};

#pragma pack(pop)

static_assert(sizeof(PQB70_READ_COMPLETE_HOOK) == 8 && sizeof(void*) == 8, "the records hold 64-bit references");

static_assert(sizeof(MCU_ENTRY) == 224);
static_assert(offsetof(MCU_ENTRY, ExtraAreaPresent) == 0x04);
static_assert(offsetof(MCU_ENTRY, FlashHigh) == 0x24);
static_assert(offsetof(MCU_ENTRY, McuHasBootloaderVersion) == 0x28);
static_assert(offsetof(MCU_ENTRY, FirmwareVersion) == 0x34);
static_assert(offsetof(MCU_ENTRY, WideCaptureAddress) == 0x38);
static_assert(offsetof(MCU_ENTRY, ProgressChunkSize) == 0x3C);
static_assert(offsetof(MCU_ENTRY, PacketTimeMs) == 0x44);
static_assert(offsetof(MCU_ENTRY, CaptureDataSize) == 0x48);

static_assert(sizeof(DEVICE_LAYOUT) == 2504);
static_assert(offsetof(DEVICE_LAYOUT, CaptureDataSize) == 0x014);
static_assert(offsetof(DEVICE_LAYOUT, CaptureCode2) == 0x038);
static_assert(offsetof(DEVICE_LAYOUT, HighAddressByte) == 0x03C);
static_assert(offsetof(DEVICE_LAYOUT, UpdateSectorSize) == 0x040);
static_assert(offsetof(DEVICE_LAYOUT, BootloaderVersionByCapture) == 0x048);
static_assert(offsetof(DEVICE_LAYOUT, BootloaderVersionAddress) == 0x04C);
static_assert(offsetof(DEVICE_LAYOUT, RestartStepSupported) == 0x050);
static_assert(offsetof(DEVICE_LAYOUT, DfuRomQuerySupported) == 0x055);
static_assert(offsetof(DEVICE_LAYOUT, FirmwareVersionLocation) == 0x068);
static_assert(offsetof(DEVICE_LAYOUT, PacketTimeMs) == 0x070);
static_assert(offsetof(DEVICE_LAYOUT, SerialInSimulatedEeprom) == 0x07C);
static_assert(offsetof(DEVICE_LAYOUT, ProgressChunkSize) == 0x08C);
static_assert(offsetof(DEVICE_LAYOUT, Mcu) == 0x108);

static_assert(sizeof(AUX_STATE) == 80);
static_assert(offsetof(AUX_STATE, Connected) == 0x04);
static_assert(offsetof(AUX_STATE, FillByte) == 0x34);
static_assert(offsetof(AUX_STATE, CheckUartFreeSpaceAllWrites) == 0x38);
static_assert(offsetof(AUX_STATE, Detected) == 0x4C);

static_assert(sizeof(BASIC_CAPS) == 848);
static_assert(offsetof(BASIC_CAPS, InstanceString) == 0x00C);
static_assert(offsetof(BASIC_CAPS, VendorInfoCommands) == 0x20A);
static_assert(offsetof(BASIC_CAPS, FirmwareVersionAddress) == 0x20E);
static_assert(offsetof(BASIC_CAPS, SerialMemoryType) == 0x214);
static_assert(offsetof(BASIC_CAPS, SerialAddress) == 0x218);
static_assert(offsetof(BASIC_CAPS, ChecksumStored) == 0x21C);
static_assert(offsetof(BASIC_CAPS, ChecksumMemoryType) == 0x220);
static_assert(offsetof(BASIC_CAPS, EnterBootloaderAtStart) == 0x22E);
static_assert(offsetof(BASIC_CAPS, FirmwareUpdateSupported) == 0x231);
static_assert(offsetof(BASIC_CAPS, FlashHeaderSize) == 0x234);
static_assert(offsetof(BASIC_CAPS, FlashFillByte) == 0x24C);
static_assert(offsetof(BASIC_CAPS, MainBootloaderVersion) == 0x250);
static_assert(offsetof(BASIC_CAPS, DirectUpdateSupported) == 0x258);
static_assert(offsetof(BASIC_CAPS, EepromPresent) == 0x259);
static_assert(offsetof(BASIC_CAPS, EepromLow) == 0x25C);
static_assert(offsetof(BASIC_CAPS, EepromMaxPayload) == 0x26C);
static_assert(offsetof(BASIC_CAPS, Space3Present) == 0x270);
static_assert(offsetof(BASIC_CAPS, Space3WriteAlignMask) == 0x288);
static_assert(offsetof(BASIC_CAPS, UsbVersion) == 0x28C);
static_assert(offsetof(BASIC_CAPS, DeviceRelease) == 0x292);
static_assert(offsetof(BASIC_CAPS, Unused294) == 0x294);
static_assert(offsetof(BASIC_CAPS, InterfaceClassGuid) == 0x298);
static_assert(offsetof(BASIC_CAPS, NeedsBulkInPipe) == 0x2A8);
static_assert(offsetof(BASIC_CAPS, InMaxPacketSize) == 0x2AC);
static_assert(offsetof(BASIC_CAPS, NeedsBulkOutPipe) == 0x2B0);
static_assert(offsetof(BASIC_CAPS, OutMaxPacketSize) == 0x2B4);
static_assert(offsetof(BASIC_CAPS, BulkAnswersSupported) == 0x2B8);
static_assert(offsetof(BASIC_CAPS, ReadCompleteHook) == 0x2C0);
static_assert(offsetof(BASIC_CAPS, MaxPacket) == 0x2C8);
static_assert(offsetof(BASIC_CAPS, ResetPipeNoClearStall) == 0x2CC);
static_assert(offsetof(BASIC_CAPS, Unused2D6) == 0x2D6);
static_assert(offsetof(BASIC_CAPS, ReadAlignMask) == 0x2D8);
static_assert(offsetof(BASIC_CAPS, FlashAddressUnit) == 0x2E0);
static_assert(offsetof(BASIC_CAPS, Unused2F8) == 0x2F8);
static_assert(offsetof(BASIC_CAPS, IdentityWord) == 0x2FC);
static_assert(offsetof(BASIC_CAPS, ChecksumBlankMask) == 0x300);
static_assert(offsetof(BASIC_CAPS, SerialLength) == 0x308);
static_assert(offsetof(BASIC_CAPS, ExtraMcuCount) == 0x30C);
static_assert(offsetof(BASIC_CAPS, DisplayBdAddress) == 0x310);
static_assert(offsetof(BASIC_CAPS, Unused318) == 0x318);
static_assert(offsetof(BASIC_CAPS, DeviceLayout) == 0x340);
static_assert(offsetof(BASIC_CAPS, AuxState) == 0x348);
