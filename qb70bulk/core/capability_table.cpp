// The per-product values of BASIC_CAPS, DEVICE_LAYOUT (with its MCU entries)
// and AUX_STATE. One row per field, in the order of the record, each with the
// clauses that give its value: "Types(2), 36" then "GroupB, 12" reads "2: 36;
// rest of B: 12". Fields that are 0 for every product, or are filled later
// (versions, display detection, the reader's hook), have no row.
#include "capability_table.h"

namespace {

// The bootloader-protocol products, the vendor-protocol products, and the
// display product, which stands apart.
constexpr QB70_TYPE_SET GroupB = Types(1, 2, 3, 4, 5, 9, 22, 27, 28);
constexpr QB70_TYPE_SET GroupV = Types(6, 7, 8, Thru(10, 17), Thru(19, 21), Thru(23, 26));
constexpr QB70_TYPE_SET Display = Types(QB70_PRODUCT_TYPE_DISPLAY);
constexpr QB70_TYPE_SET GroupV18 = GroupV | Display;
constexpr QB70_TYPE_SET AllTypes = Types(Thru(1, QB70_PRODUCT_TYPE_COUNT));
static_assert((GroupB | GroupV18) == AllTypes && (GroupB & GroupV18).Empty(), "every product in exactly one group");

// Groups of products that share many values.
constexpr QB70_TYPE_SET HighFlashV = Types(6, 8, 12, 14, 16, 21);  // flash up to 0x1FBFF, 24-bit addresses
constexpr QB70_TYPE_SET DfuProducts = Types(QB70_PRODUCT_TYPE_DFU_FIRST, QB70_PRODUCT_TYPE_DFU_SECOND);
constexpr QB70_TYPE_SET LongSerial = Types(17, 18, 20, 23, 26);
constexpr QB70_TYPE_SET VersionsByRequest = Types(7, 10, 11, 13, 15, Thru(17, 20), Thru(23, 26));
constexpr QB70_TYPE_SET SimulatedEeprom = Types(10, 11, 13, 15, 17, 18, 20, 23, 26);
constexpr QB70_TYPE_SET WideReads = Types(10, 11, 13, 15, 17, 18, 20, Thru(23, 26));
constexpr QB70_TYPE_SET NarrowReads = Types(6, 7, 8, 12, 14, 16, 19, 21);

constexpr QB70_CAPS_VALUE InPipe = QB70_VALUE_SOURCE::BulkInMaxPacketSize;
constexpr QB70_CAPS_VALUE OutPipe = QB70_VALUE_SOURCE::BulkOutMaxPacketSize;

constexpr QB70_CAPS_ROW<BASIC_CAPS> kBasicCapsRows[] = {
    {Set<&BASIC_CAPS::VendorInfoCommands>, {{GroupV18, 1}}},                          // 0x20A
    {Set<&BASIC_CAPS::Unused20B>, {{GroupV18, 1}}},                                   // 0x20B
    {Set<&BASIC_CAPS::BootloaderCommandsSupported>, {{GroupB, 1}}},                   // 0x20C
    {Set<&BASIC_CAPS::MemoryCommandsSupported>, {{GroupB, 1}}},                       // 0x20D
    {Set<&BASIC_CAPS::FirmwareVersionAddress>,                                        // 0x20E
     {{Types(1, 3, 5), 0x1012}, {Types(2), 0x1700}, {Types(4), 0xA3FE}, {Types(9, 22, 27, 28), 0x2012}}},
    {Set<&BASIC_CAPS::SerialNumberSupported>,                                         // 0x210
     {{AllTypes - Types(7, 11, 13, 15, 18, 19, 24, 25), 1}}},
    {Set<&BASIC_CAPS::SerialFillByte>, {{Types(2), 0x30}, {AllTypes, 0xFF}}},         // 0x211
    {Set<&BASIC_CAPS::SerialMemoryType>, {{GroupB, 1}}},                              // 0x214
    {Set<&BASIC_CAPS::SerialAddress>, {{Types(4), 0xA402}, {GroupB, 0x8003}}},        // 0x218
    {Set<&BASIC_CAPS::Unused21A>,                                                     // 0x21A
     {{Types(6, 7, 8, 12, 14, 16, 19, 21), 8}, {Types(17, 18, 20, 23, 26), 6}, {AllTypes, 4}}},
    {Set<&BASIC_CAPS::ChecksumStored>, {{GroupB, 1}}},                                // 0x21C
    {Set<&BASIC_CAPS::ChecksumMemoryType>, {{GroupB, 1}, {GroupV18, 2}}},             // 0x220
    {Set<&BASIC_CAPS::ChecksumAddress>,                                               // 0x224
     {{Types(4), 0xA400}, {GroupB, 0x8000}, {HighFlashV, 0x1FBFC}, {Types(7, 19), 0x7FFC}, {GroupV18, 0xFFFC}}},
    {Set<&BASIC_CAPS::ChecksumLength>, {{GroupB, 3}, {GroupV18, 4}}},                 // 0x228
    {Set<&BASIC_CAPS::EnterBootloaderAtStart>, {{Types(2), 1}}},                      // 0x22E
    {Set<&BASIC_CAPS::Unused22F>, {{HighFlashV, 1}}},                                 // 0x22F
    {Set<&BASIC_CAPS::FirmwareUpdateSupported>, {{AllTypes - Display, 1}}},           // 0x231
    {Set<&BASIC_CAPS::PadImageToFlash>, {{GroupB - Types(4), 1}}},                    // 0x232
    {Set<&BASIC_CAPS::FlashHeaderSize>, {{GroupB, 4}}},                               // 0x234
    {Set<&BASIC_CAPS::FlashMaxPayload>, {{Types(2), 32}, {GroupB, 8}}},               // 0x238
    {Set<&BASIC_CAPS::FlashReadLow>, {{DfuProducts, 0x14000000}}},                    // 0x23C
    {Set<&BASIC_CAPS::FlashWriteLow>,                                                 // 0x240
     {{Types(1, 3, 5), 0x1000},
      {Types(2), 0x14C0},
      {Types(4), 0x1400},
      {HighFlashV, 0x2800},
      {Types(18), 0x1100},
      {DfuProducts, 0x14000000},
      {AllTypes, 0x2000}}},
    {Set<&BASIC_CAPS::FlashHigh>,                                                     // 0x244
     {{Types(1, 3, 5), 0x1FFF},
      {Types(2), 0x3FBF},
      {Types(4), 0xA3FF},
      {Types(9, 22, 27, 28), 0x3FFF},
      {HighFlashV, 0x1FBFF},
      {Types(7, 19), 0x7FFF},
      {Types(18), 0x1E000},
      {DfuProducts, 0x140FFFFF},
      {Types(10, 11, 13, 15, 17, 20, 23, 26), 0xFFFF}}},
    {Set<&BASIC_CAPS::FlashWriteAlignMask>,                                           // 0x248
     {{Types(1, 3, 5, 9, 22, 27, 28), 7}, {Types(2), 31}, {Types(4), 3}}},
    {Set<&BASIC_CAPS::FlashFillByte>, {{Types(2), 0xC0}, {AllTypes, 0xFF}}},          // 0x24C
    {Set<&BASIC_CAPS::DirectUpdateSupported>, {{AllTypes - Types(25), 1}}},           // 0x258
    {Set<&BASIC_CAPS::EepromPresent>, {{AllTypes - Display, 1}}},                     // 0x259
    {Set<&BASIC_CAPS::EepromLow>, {{Types(4), 0xA400}, {GroupB, 0x8000}}},            // 0x25C
    {Set<&BASIC_CAPS::EepromHigh>,                                                    // 0x260
     {{Types(1, 5), 0x807F}, {Types(2), 0x801F}, {Types(3), 0x803F}, {Types(4), 0xA47F}, {Types(9, 22, 27, 28), 0x80FF}}},
    {Set<&BASIC_CAPS::EepromSize>,                                                    // 0x264
     {{Types(1, 4, 5), 128}, {Types(2), 32}, {Types(3), 64}, {Types(9, 22, 27, 28), 256}}},
    {Set<&BASIC_CAPS::EepromHeaderSize>, {{GroupB, 4}}},                              // 0x268
    {Set<&BASIC_CAPS::EepromMaxPayload>, {{Types(2), 32}, {GroupB, 8}}},              // 0x26C
    {Set<&BASIC_CAPS::Space3Present>, {{Types(2), 1}}},                               // 0x270
    {Set<&BASIC_CAPS::Space3Low>, {{Types(2), 0x3FC0}}},                              // 0x274
    {Set<&BASIC_CAPS::Space3High>, {{Types(2), 0x4000}}},                             // 0x278
    {Set<&BASIC_CAPS::Space3Size>, {{Types(2), 65}}},                                 // 0x27C
    {Set<&BASIC_CAPS::Space3HeaderSize>, {{Types(2), 4}}},                            // 0x280
    {Set<&BASIC_CAPS::Space3MaxPayload>, {{Types(2), 32}}},                           // 0x284
    {Set<&BASIC_CAPS::Space3WriteAlignMask>, {{Types(2), 63}}},                       // 0x288
    {Set<&BASIC_CAPS::UsbVersion>, {{AllTypes, QB70_VALUE_SOURCE::DescriptorBcdUsb}}},      // 0x28C
    {Set<&BASIC_CAPS::VendorId>, {{AllTypes, QB70_VALUE_SOURCE::DescriptorIdVendor}}},      // 0x28E
    {Set<&BASIC_CAPS::ProductId>, {{AllTypes, QB70_VALUE_SOURCE::DescriptorIdProduct}}},    // 0x290
    {Set<&BASIC_CAPS::DeviceRelease>, {{AllTypes, QB70_VALUE_SOURCE::DescriptorBcdDevice}}},  // 0x292
    {Set<&BASIC_CAPS::NeedsBulkInPipe>, {{AllTypes, 1}}},                             // 0x2A8
    {Set<&BASIC_CAPS::InMaxPacketSize>, {{AllTypes, InPipe}}},                        // 0x2AC
    {Set<&BASIC_CAPS::NeedsBulkOutPipe>, {{AllTypes, 1}}},                            // 0x2B0
    {Set<&BASIC_CAPS::OutMaxPacketSize>, {{AllTypes, OutPipe}}},                      // 0x2B4
    {Set<&BASIC_CAPS::BulkAnswersSupported>, {{AllTypes, 1}}},                        // 0x2B8
    {Set<&BASIC_CAPS::MaxPacket>, {{Types(2), 36}, {GroupB, 12}, {GroupV18, InPipe}}},  // 0x2C8
    {Set<&BASIC_CAPS::ResetPipeNoClearStall>, {{Types(2), 1}}},                       // 0x2CC
    {Set<&BASIC_CAPS::ChecksumRebuildSupported>, {{GroupB - Types(2), 1}}},           // 0x2CD
    {Set<&BASIC_CAPS::ReadInterleave>, {{Types(4), 1}}},                              // 0x2CE
    {Set<&BASIC_CAPS::WriteInterleave>, {{Types(4), 1}}},                             // 0x2CF
    {Set<&BASIC_CAPS::FirmwareVersionLittleEndian>, {{Types(4), 1}}},                 // 0x2D0
    {Set<&BASIC_CAPS::BootloaderReportsIdentity>, {{Types(4), 1}}},                   // 0x2D1
    {Set<&BASIC_CAPS::ChecksumBlankByte>, {{GroupB - Types(2), 0xFF}}},               // 0x2D2
    {Set<&BASIC_CAPS::VortanProtocol>, {{GroupV, 1}}},                                // 0x2D3
    {Set<&BASIC_CAPS::LongSerialByRequest>, {{LongSerial, 1}}},                       // 0x2D4
    {Set<&BASIC_CAPS::HasDisplayModule>, {{Display, 1}}},                             // 0x2D5
    {Set<&BASIC_CAPS::Unused2D6>, {{DfuProducts, 1}}},                                // 0x2D6
    {Set<&BASIC_CAPS::ReadAlignMask>, {{Types(4), 1}}},                               // 0x2D8
    {Set<&BASIC_CAPS::Unused2DC>, {{Types(4), 3}}},                                   // 0x2DC
    {Set<&BASIC_CAPS::FlashAddressUnit>, {{Types(4), 2}, {AllTypes, 1}}},             // 0x2E0
    {Set<&BASIC_CAPS::EepromAddressUnit>, {{Types(4), 2}, {GroupB, 1}}},              // 0x2E4
    {Set<&BASIC_CAPS::ReadGroupData>, {{Types(4), 3}}},                               // 0x2E8
    {Set<&BASIC_CAPS::ReadGroupPad>, {{Types(4), 1}}},                                // 0x2EC
    {Set<&BASIC_CAPS::WriteGroupData>, {{Types(4), 3}}},                              // 0x2F0
    {Set<&BASIC_CAPS::WriteGroupPad>, {{Types(4), 1}}},                               // 0x2F4
    {Set<&BASIC_CAPS::Unused2F8>, {{Types(1, 3, 5, 9, 22, 27, 28), 8}, {Types(2), 32}, {Types(4), 6}}},  // 0x2F8
    {Set<&BASIC_CAPS::IdentityWord>,                                                  // 0x2FC
     {{Types(1, 2, 3, 5, 9, 20, 22, 26, 27, 28), QB70_VALUE_SOURCE::IdentityWord}}},
    {Set<&BASIC_CAPS::ChecksumBlankMask>, {{Types(4), 0xFFFFFF}, {GroupB - Types(2), 0xFF0000}}},  // 0x300
    {Set<&BASIC_CAPS::SerialLength>, {{LongSerial, 6}, {AllTypes, 4}}},               // 0x308
    {Set<&BASIC_CAPS::ExtraMcuCount>, {{Types(QB70_PRODUCT_TYPE_TWO_MCU), 1}}},       // 0x30C
    {Set<&BASIC_CAPS::SerialModeSupported>, {{Types(18, 23), 1}}},                    // 0x30D
    {Set<&BASIC_CAPS::SerialModeWorkaroundCapable>, {{Display, 1}}},                  // 0x30F
};
static_assert(Qb70RowsAreSound(kBasicCapsRows));

constexpr QB70_CAPS_ROW<DEVICE_LAYOUT> kDeviceLayoutRows[] = {
    {Set<&DEVICE_LAYOUT::RequestAnswersLittleEndian>, {{GroupV18, 1}}},               // 0x000
    {Set<&DEVICE_LAYOUT::ExtraAreaPresent>,                                           // 0x004
     {{Types(6, 8, Thru(10, 17), 20, 21, Thru(23, 26)), 1}}},
    {Set<&DEVICE_LAYOUT::ExtraAreaUnitCount>,                                         // 0x008
     {{Types(6, 8, Thru(10, 18), 20, 21, 23, 26), 1}}},
    {Set<&DEVICE_LAYOUT::ExtraAreaUnitSize>, {{DfuProducts, 0x1000}, {GroupV18, 0x400}}},  // 0x010
    {Set<&DEVICE_LAYOUT::CaptureDataSize>, {{DfuProducts, 0x100}, {GroupV18, 32}}},   // 0x014
    {Set<&DEVICE_LAYOUT::SerialLocation>,                                             // 0x018
     {{Types(6, 7, 8, 12, 14, 16, 19, 21), 0x1FC00}, {Types(10, 11, 13, 15, 24, 25), 4}}},
    {Set<&DEVICE_LAYOUT::SerialMinBootloaderVersion>,                                 // 0x01C
     {{Types(6, 7, 8, 19), 8}, {Types(10, 11, 13, 15, 24, 25), 2}, {Types(12, 14, 16, 17, 18, 21, 23), 1}}},
    {Set<&DEVICE_LAYOUT::UnlockHandshakeRequired>, {{Types(6, 8, 21), 8}, {Types(12, 14, 16), 1}}},  // 0x020
    {Set<&DEVICE_LAYOUT::CaptureReadsSupported>, {{GroupV18, 1}}},                    // 0x024
    {Set<&DEVICE_LAYOUT::PacketCode1>, {{GroupV18 - Types(25), 1}}},                  // 0x028
    {Set<&DEVICE_LAYOUT::PacketCode2>, {{GroupV18 - Types(25), 2}}},                  // 0x02C
    {Set<&DEVICE_LAYOUT::CaptureCode>, {{Types(25), 6}, {GroupV18, 3}}},              // 0x030
    {Set<&DEVICE_LAYOUT::ProgressCode>, {{Types(25), 7}, {GroupV18, 4}}},             // 0x034
    {Set<&DEVICE_LAYOUT::CaptureCode2>, {{Types(25), 8}, {GroupV18, 5}}},             // 0x038
    {Set<&DEVICE_LAYOUT::HighAddressByte>, {{HighFlashV, 1}}},                        // 0x03C
    {Set<&DEVICE_LAYOUT::UpdateSectorSize>, {{HighFlashV, 0x400}, {GroupV18, 0x1000}}},  // 0x040
    {Set<&DEVICE_LAYOUT::BootloaderVersionByCapture>, {{HighFlashV, 1}}},             // 0x048
    {Set<&DEVICE_LAYOUT::BootloaderVersionAddress>, {{HighFlashV, 0x27FC}}},          // 0x04C
    {Set<&DEVICE_LAYOUT::RestartStepSupported>, {{GroupV18, 1}}},                     // 0x050
    {Set<&DEVICE_LAYOUT::BootloaderVersionByRequest>, {{VersionsByRequest, 1}}},      // 0x051
    {Set<&DEVICE_LAYOUT::FirmwareVersionByRequest>, {{VersionsByRequest, 1}}},        // 0x052
    {Set<&DEVICE_LAYOUT::NoRestartAfterUpdate>, {{Types(23), 1}}},                    // 0x053
    {Set<&DEVICE_LAYOUT::WideCaptureAddress>, {{DfuProducts, 1}}},                    // 0x054
    {Set<&DEVICE_LAYOUT::DfuRomQuerySupported>, {{Types(24), 1}}},                    // 0x055
    {Set<&DEVICE_LAYOUT::FirmwareVersionLocation>, {{HighFlashV, 0x1FBF8}}},          // 0x068
    {Set<&DEVICE_LAYOUT::PacketTimeMs>, {{DfuProducts, 15}, {GroupV18, 35}}},         // 0x070
    {Set<&DEVICE_LAYOUT::SimulatedEepromIndex>, {{DfuProducts, 1}}},                  // 0x074
    {Set<&DEVICE_LAYOUT::SerialInSimulatedEeprom>, {{SimulatedEeprom, 1}}},           // 0x07C
    {Set<&DEVICE_LAYOUT::ExtraAreaExcluded>, {{SimulatedEeprom, 1}}},                 // 0x080
    {Set<&DEVICE_LAYOUT::VendorAddressAlignment>, {{WideReads, 4}, {NarrowReads, 1}}},  // 0x084
    {Set<&DEVICE_LAYOUT::MemoryReadWidth>, {{WideReads, 4}, {NarrowReads, 2}}},       // 0x088
    {Set<&DEVICE_LAYOUT::ProgressChunkSize>, {{DfuProducts, 0x200}, {GroupV18, 0x100}}},  // 0x08C
};
static_assert(Qb70RowsAreSound(kDeviceLayoutRows));
static_assert((WideReads | NarrowReads) == GroupV18 && (WideReads & NarrowReads).Empty());

// The MCU entries, for the products that have them: entry 0 and entry 1;
// entries 2 to 9 stay 0. BootloaderVersion and FirmwareVersion are filled at
// preparation.
constexpr QB70_TYPE_SET McuEntryProducts = Types(QB70_PRODUCT_TYPE_TWO_MCU);

struct McuRow {
  QB70_FIELD_SETTER<MCU_ENTRY> Field;
  ULONG64 Entry[2];
};

constexpr McuRow kMcuRows[] = {
    {Set<&MCU_ENTRY::McuEntryPresent>, {1, 1}},             // 0x00
    {Set<&MCU_ENTRY::ExtraAreaPresent>, {1, 0}},            // 0x04
    {Set<&MCU_ENTRY::ExtraAreaExcluded>, {1, 1}},           // 0x08
    {Set<&MCU_ENTRY::ExtraAreaUnitCount>, {1, 0}},          // 0x0C
    {Set<&MCU_ENTRY::ExtraAreaUnitSize>, {0x400, 0}},       // 0x10
    {Set<&MCU_ENTRY::UpdateSectorSize>, {0x1000, 0x400}},   // 0x14
    {Set<&MCU_ENTRY::HighAddressByte>, {0, 0}},             // 0x18
    {Set<&MCU_ENTRY::FlashReadLow>, {0, 0}},                // 0x1C
    {Set<&MCU_ENTRY::FlashWriteLow>, {0x2000, 0}},          // 0x20
    {Set<&MCU_ENTRY::FlashHigh>, {0xFFFF, 0x3FFF}},         // 0x24
    {Set<&MCU_ENTRY::McuHasBootloaderVersion>, {1, 1}},     // 0x28
    {Set<&MCU_ENTRY::McuHasFirmwareVersion>, {1, 1}},       // 0x30
    {Set<&MCU_ENTRY::WideCaptureAddress>, {0, 0}},          // 0x38
    {Set<&MCU_ENTRY::ProgressChunkSize>, {0x100, 0x100}},   // 0x3C
    {Set<&MCU_ENTRY::PacketTimeMs>, {35, 35}},              // 0x44
    {Set<&MCU_ENTRY::CaptureDataSize>, {32, 32}},           // 0x48
};

// The display link record: its defaults for the display product, and the
// board revision, which type 19 also reports.
constexpr QB70_CAPS_ROW<AUX_STATE> kAuxStateRows[] = {
    {Set<&AUX_STATE::DisplayUpdateEnabled>, {{Display, 1}}},
    {Set<&AUX_STATE::SettleDelayMs>, {{Display, 25}}},
    {Set<&AUX_STATE::PollDelayMs>, {{Display, 10}}},
    {Set<&AUX_STATE::UartPacketCode>, {{Display, 0x40}}},
    {Set<&AUX_STATE::BoardRevision>, {{Types(18, 19), QB70_VALUE_SOURCE::BoardRevision}}},
    {Set<&AUX_STATE::DisplayAppAddress>, {{Display, 0x1000}}},
    {Set<&AUX_STATE::NvdsSize>, {{Display, 4096}}},
    {Set<&AUX_STATE::NvdsReadChunk>, {{Display, 256}}},
    {Set<&AUX_STATE::NvdsWriteBlock>, {{Display, 256}}},
    {Set<&AUX_STATE::FillByte>, {{Display, 0xFF}}},
    {Set<&AUX_STATE::CheckUartFreeSpaceAllWrites>, {{Display, 1}}},  // default of the setting
    {Set<&AUX_STATE::DisplaySectorSize>, {{Display, 0x1000}}},
    {Set<&AUX_STATE::TagAlignment>, {{Display, 4}}},
};
static_assert(Qb70RowsAreSound(kAuxStateRows));

}  // namespace

void Qb70FillProductCapabilities(const QB70_CAPS_INPUTS& inputs, BASIC_CAPS* caps, DEVICE_LAYOUT* layout,
                                 AUX_STATE* auxState) {
  Qb70ApplyRows(kBasicCapsRows, inputs, caps);
  Qb70ApplyRows(kDeviceLayoutRows, inputs, layout);
  Qb70ApplyRows(kAuxStateRows, inputs, auxState);
  if (McuEntryProducts.Has(inputs.ProductType)) {
    for (const McuRow& row : kMcuRows)
      for (ULONG entry = 0; entry < 2; ++entry) row.Field.Store(&layout->Mcu[entry], row.Entry[entry]);
  }
}
