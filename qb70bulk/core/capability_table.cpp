// The per-product values of BASIC_CAPS, DEVICE_LAYOUT (with its MCU entries)
// and AUX_STATE. One row per field, in the order of the record, each with the
// clauses that give its value: "Types(2), 36" then "GroupB, 12" reads "2: 36;
// rest of B: 12". Fields that are 0 for every product, or are filled later
// (versions, display detection, the reader's hook), have no row.
#include "capability_table.h"

namespace {

// Each macro pairs the setter of one member with the member's name as text (#member). The setter's
// width comes from the member's type, and the name lets Qb70RowsAreSound find a field that has two
// rows.
#define CAPS(member) FieldSetter<&BASIC_CAPS::member>(#member)
#define LAYOUT(member) FieldSetter<&DEVICE_LAYOUT::member>(#member)
#define MCU(member) FieldSetter<&MCU_ENTRY::member>(#member)
#define AUX(member) FieldSetter<&AUX_STATE::member>(#member)

// The bootloader-protocol products, the vendor-protocol products, and the
// display product, which stands apart.
constexpr QB70_TYPE_SET GroupB = Types(1, 2, 3, 4, 5, 9, 22, 27, 28);
// Type 18 is in neither list, so the partition check below passes only if
// QB70_PRODUCT_TYPE_DISPLAY is 18. GroupV18 is therefore GroupV plus the display product.
constexpr QB70_TYPE_SET GroupV = Types(6, 7, 8, Thru(10, 17), Thru(19, 21), Thru(23, 26));
constexpr QB70_TYPE_SET Display = Types(QB70_PRODUCT_TYPE_DISPLAY);
// Rows use GroupV18, so a clause for the vendor products also covers the display product unless an
// earlier clause already names it.
constexpr QB70_TYPE_SET GroupV18 = GroupV | Display;
constexpr QB70_TYPE_SET AllTypes = Types(Thru(1, QB70_PRODUCT_TYPE_COUNT));
// Any edit to GroupB or GroupV must keep each of 1..28 in exactly one of GroupB and GroupV18. Rows
// such as ChecksumMemoryType and ChecksumLength rely on this to give every type a value.
static_assert((GroupB | GroupV18) == AllTypes && (GroupB & GroupV18).Empty(), "every product in exactly one group");

// Groups of products that share many values.
constexpr QB70_TYPE_SET HighFlashV = Types(6, 8, 12, 14, 16, 21);  // flash up to 0x1FBFF, 24-bit addresses
// In each row these clauses come before the AllTypes or GroupV18 clauses. A DFU type that no
// earlier clause names therefore gets 0x14000000 for FlashWriteLow rather than 0x2000, and
// PacketTimeMs 15 rather than 35.
constexpr QB70_TYPE_SET DfuProducts = Types(QB70_PRODUCT_TYPE_DFU_FIRST, QB70_PRODUCT_TYPE_DFU_SECOND);
// These types take SerialLength 6 instead of 4 and set LongSerialByRequest.
constexpr QB70_TYPE_SET LongSerial = Types(17, 18, 20, 23, 26);
// Both version-request flags of DEVICE_LAYOUT use this one set, so the bootloader and firmware
// versions are requested from the same types.
constexpr QB70_TYPE_SET VersionsByRequest = Types(7, 10, 11, 13, 15, Thru(17, 20), Thru(23, 26));
// SerialInSimulatedEeprom and ExtraAreaExcluded share this set.
constexpr QB70_TYPE_SET SimulatedEeprom = Types(10, 11, 13, 15, 17, 18, 20, 23, 26);
// WideReads and NarrowReads split GroupV18, as checked after the layout table. Wide types get
// alignment 4 and read width 4; narrow types get alignment 1 and width 2.
constexpr QB70_TYPE_SET WideReads = Types(10, 11, 13, 15, 17, 18, 20, Thru(23, 26));
constexpr QB70_TYPE_SET NarrowReads = Types(6, 7, 8, 12, 14, 16, 19, 21);

// These values come from the pipe sizes passed in at fill time, not from constants, and the width
// check skips them. With an inMaxPacketSize of 64, MaxPacket is 64 for a vendor or display type,
// 36 for type 2 and 12 for the rest of GroupB.
constexpr QB70_CAPS_VALUE InPipe = QB70_VALUE_SOURCE::BulkInMaxPacketSize;
constexpr QB70_CAPS_VALUE OutPipe = QB70_VALUE_SOURCE::BulkOutMaxPacketSize;

// Each row is tried on its own and stops at the first clause that names the product. A row may
// hold at most ten clauses; an eleventh fails to compile. For FlashWriteLow, type 12 passes the
// 1/3/5, 2 and 4 clauses and stops at HighFlashV with 0x2800, while a type no earlier clause names
// reaches AllTypes and gets 0x2000. Clauses for a single type such as Types(4) in ChecksumAddress
// and EepromLow must stay ahead of GroupB, which also holds 4. Otherwise type 4 would get 0x8000
// instead of 0xA400.
constexpr QB70_CAPS_ROW<BASIC_CAPS> kBasicCapsRows[] = {
    {CAPS(VendorInfoCommands), {{GroupV18, 1}}},                                // 0x20A
    {CAPS(Unused20B), {{GroupV18, 1}}},                                         // 0x20B
    {CAPS(BootloaderCommandsSupported), {{GroupB, 1}}},                         // 0x20C
    {CAPS(MemoryCommandsSupported), {{GroupB, 1}}},                             // 0x20D
    {CAPS(FirmwareVersionAddress),                                              // 0x20E
     {{Types(1, 3, 5), 0x1012}, {Types(2), 0x1700}, {Types(4), 0xA3FE}, {Types(9, 22, 27, 28), 0x2012}}},
    {CAPS(SerialNumberSupported),                                               // 0x210
     {{AllTypes - Types(7, 11, 13, 15, 18, 19, 24, 25), 1}}},
    {CAPS(SerialFillByte), {{Types(2), 0x30}, {AllTypes, 0xFF}}},               // 0x211
    {CAPS(SerialMemoryType), {{GroupB, 1}}},                                    // 0x214
    {CAPS(SerialAddress), {{Types(4), 0xA402}, {GroupB, 0x8003}}},              // 0x218
    {CAPS(Unused21A),                                                           // 0x21A
     {{Types(6, 7, 8, 12, 14, 16, 19, 21), 8}, {Types(17, 18, 20, 23, 26), 6}, {AllTypes, 4}}},
    {CAPS(ChecksumStored), {{GroupB, 1}}},                                      // 0x21C
    {CAPS(ChecksumMemoryType), {{GroupB, 1}, {GroupV18, 2}}},                   // 0x220
    {CAPS(ChecksumAddress),                                                     // 0x224
     {{Types(4), 0xA400}, {GroupB, 0x8000}, {HighFlashV, 0x1FBFC}, {Types(7, 19), 0x7FFC}, {GroupV18, 0xFFFC}}},
    {CAPS(ChecksumLength), {{GroupB, 3}, {GroupV18, 4}}},                       // 0x228
    {CAPS(EnterBootloaderAtStart), {{Types(2), 1}}},                            // 0x22E
    {CAPS(Unused22F), {{HighFlashV, 1}}},                                       // 0x22F
    {CAPS(FirmwareUpdateSupported), {{AllTypes - Display, 1}}},                 // 0x231
    {CAPS(PadImageToFlash), {{GroupB - Types(4), 1}}},                          // 0x232
    {CAPS(FlashHeaderSize), {{GroupB, 4}}},                                     // 0x234
    {CAPS(FlashMaxPayload), {{Types(2), 32}, {GroupB, 8}}},                     // 0x238
    {CAPS(FlashReadLow), {{DfuProducts, 0x14000000}}},                          // 0x23C
    {CAPS(FlashWriteLow),                                                       // 0x240
     {{Types(1, 3, 5), 0x1000},
      {Types(2), 0x14C0},
      {Types(4), 0x1400},
      {HighFlashV, 0x2800},
      {Types(18), 0x1100},
      {DfuProducts, 0x14000000},
      {AllTypes, 0x2000}}},
    {CAPS(FlashHigh),                                                           // 0x244
     {{Types(1, 3, 5), 0x1FFF},
      {Types(2), 0x3FBF},
      {Types(4), 0xA3FF},
      {Types(9, 22, 27, 28), 0x3FFF},
      {HighFlashV, 0x1FBFF},
      {Types(7, 19), 0x7FFF},
      {Types(18), 0x1E000},
      {DfuProducts, 0x140FFFFF},
      {Types(10, 11, 13, 15, 17, 20, 23, 26), 0xFFFF}}},
    {CAPS(FlashWriteAlignMask),                                                 // 0x248
     {{Types(1, 3, 5, 9, 22, 27, 28), 7}, {Types(2), 31}, {Types(4), 3}}},
    {CAPS(FlashFillByte), {{Types(2), 0xC0}, {AllTypes, 0xFF}}},                // 0x24C
    {CAPS(DirectUpdateSupported), {{AllTypes - Types(25), 1}}},                 // 0x258
    {CAPS(EepromPresent), {{AllTypes - Display, 1}}},                           // 0x259
    {CAPS(EepromLow), {{Types(4), 0xA400}, {GroupB, 0x8000}}},                  // 0x25C
    {CAPS(EepromHigh),                                                          // 0x260
     {{Types(1, 5), 0x807F},
      {Types(2), 0x801F},
      {Types(3), 0x803F},
      {Types(4), 0xA47F},
      {Types(9, 22, 27, 28), 0x80FF}}},
    {CAPS(EepromSize),                                                          // 0x264
     {{Types(1, 4, 5), 128}, {Types(2), 32}, {Types(3), 64}, {Types(9, 22, 27, 28), 256}}},
    {CAPS(EepromHeaderSize), {{GroupB, 4}}},                                    // 0x268
    {CAPS(EepromMaxPayload), {{Types(2), 32}, {GroupB, 8}}},                    // 0x26C
    {CAPS(Space3Present), {{Types(2), 1}}},                                     // 0x270
    {CAPS(Space3Low), {{Types(2), 0x3FC0}}},                                    // 0x274
    {CAPS(Space3High), {{Types(2), 0x4000}}},                                   // 0x278
    {CAPS(Space3Size), {{Types(2), 65}}},                                       // 0x27C
    {CAPS(Space3HeaderSize), {{Types(2), 4}}},                                  // 0x280
    {CAPS(Space3MaxPayload), {{Types(2), 32}}},                                 // 0x284
    {CAPS(Space3WriteAlignMask), {{Types(2), 63}}},                             // 0x288
    {CAPS(UsbVersion), {{AllTypes, QB70_VALUE_SOURCE::DescriptorBcdUsb}}},      // 0x28C
    {CAPS(VendorId), {{AllTypes, QB70_VALUE_SOURCE::DescriptorIdVendor}}},      // 0x28E
    {CAPS(ProductId), {{AllTypes, QB70_VALUE_SOURCE::DescriptorIdProduct}}},    // 0x290
    {CAPS(DeviceRelease), {{AllTypes, QB70_VALUE_SOURCE::DescriptorBcdDevice}}},  // 0x292
    {CAPS(NeedsBulkInPipe), {{AllTypes, 1}}},                                   // 0x2A8
    {CAPS(InMaxPacketSize), {{AllTypes, InPipe}}},                              // 0x2AC
    {CAPS(NeedsBulkOutPipe), {{AllTypes, 1}}},                                  // 0x2B0
    {CAPS(OutMaxPacketSize), {{AllTypes, OutPipe}}},                            // 0x2B4
    {CAPS(BulkAnswersSupported), {{AllTypes, 1}}},                              // 0x2B8
    {CAPS(MaxPacket), {{Types(2), 36}, {GroupB, 12}, {GroupV18, InPipe}}},      // 0x2C8
    {CAPS(ResetPipeNoClearStall), {{Types(2), 1}}},                             // 0x2CC
    {CAPS(ChecksumRebuildSupported), {{GroupB - Types(2), 1}}},                 // 0x2CD
    {CAPS(ReadInterleave), {{Types(4), 1}}},                                    // 0x2CE
    {CAPS(WriteInterleave), {{Types(4), 1}}},                                   // 0x2CF
    {CAPS(FirmwareVersionLittleEndian), {{Types(4), 1}}},                       // 0x2D0
    {CAPS(BootloaderReportsIdentity), {{Types(4), 1}}},                         // 0x2D1
    {CAPS(ChecksumBlankByte), {{GroupB - Types(2), 0xFF}}},                     // 0x2D2
    {CAPS(VortanProtocol), {{GroupV, 1}}},                                      // 0x2D3
    {CAPS(LongSerialByRequest), {{LongSerial, 1}}},                             // 0x2D4
    {CAPS(HasDisplayModule), {{Display, 1}}},                                   // 0x2D5
    {CAPS(Unused2D6), {{DfuProducts, 1}}},                                      // 0x2D6
    {CAPS(ReadAlignMask), {{Types(4), 1}}},                                     // 0x2D8
    {CAPS(Unused2DC), {{Types(4), 3}}},                                         // 0x2DC
    {CAPS(FlashAddressUnit), {{Types(4), 2}, {AllTypes, 1}}},                   // 0x2E0
    {CAPS(EepromAddressUnit), {{Types(4), 2}, {GroupB, 1}}},                    // 0x2E4
    {CAPS(ReadGroupData), {{Types(4), 3}}},                                     // 0x2E8
    {CAPS(ReadGroupPad), {{Types(4), 1}}},                                      // 0x2EC
    {CAPS(WriteGroupData), {{Types(4), 3}}},                                    // 0x2F0
    {CAPS(WriteGroupPad), {{Types(4), 1}}},                                     // 0x2F4
    {CAPS(Unused2F8), {{Types(1, 3, 5, 9, 22, 27, 28), 8}, {Types(2), 32}, {Types(4), 6}}},  // 0x2F8
    {CAPS(IdentityWord),                                                        // 0x2FC
     {{Types(1, 2, 3, 5, 9, 20, 22, 26, 27, 28), QB70_VALUE_SOURCE::IdentityWord}}},
    {CAPS(ChecksumBlankMask), {{Types(4), 0xFFFFFF}, {GroupB - Types(2), 0xFF0000}}},  // 0x300
    {CAPS(SerialLength), {{LongSerial, 6}, {AllTypes, 4}}},                     // 0x308
    {CAPS(ExtraMcuCount), {{Types(QB70_PRODUCT_TYPE_TWO_MCU), 1}}},             // 0x30C
    {CAPS(SerialModeSupported), {{Types(18, 23), 1}}},                          // 0x30D
    {CAPS(SerialModeWorkaroundCapable), {{Display, 1}}},                        // 0x30F
};
// The build fails when a constant does not fit its field or a field has two rows. For example,
// 0x1FBFC in the USHORT FirmwareVersionAddress gives 0x1FBFC >> 16 = 1, which is nonzero. Source
// values such as InPipe are not checked; StoreField casts them to the field's type when storing.
static_assert(Qb70RowsAreSound(kBasicCapsRows));

// This table is read the same way as the BASIC_CAPS rows. Type 25 has its own codes: CaptureCode
// 6, ProgressCode 7 and CaptureCode2 8, against 3, 4 and 5 for the rest of GroupV18. Its
// PacketCode1 and PacketCode2 stay 0 because GroupV18 - Types(25) leaves it out.
constexpr QB70_CAPS_ROW<DEVICE_LAYOUT> kDeviceLayoutRows[] = {
    {LAYOUT(RequestAnswersLittleEndian), {{GroupV18, 1}}},                      // 0x000
    {LAYOUT(ExtraAreaPresent),                                                  // 0x004
     {{Types(6, 8, Thru(10, 17), 20, 21, Thru(23, 26)), 1}}},
    {LAYOUT(ExtraAreaUnitCount),                                                // 0x008
     {{Types(6, 8, Thru(10, 18), 20, 21, 23, 26), 1}}},
    {LAYOUT(ExtraAreaUnitSize), {{DfuProducts, 0x1000}, {GroupV18, 0x400}}},    // 0x010
    {LAYOUT(CaptureDataSize), {{DfuProducts, 0x100}, {GroupV18, 32}}},          // 0x014
    {LAYOUT(SerialLocation),                                                    // 0x018
     {{Types(6, 7, 8, 12, 14, 16, 19, 21), 0x1FC00}, {Types(10, 11, 13, 15, 24, 25), 4}}},
    {LAYOUT(SerialMinBootloaderVersion),                                        // 0x01C
     {{Types(6, 7, 8, 19), 8}, {Types(10, 11, 13, 15, 24, 25), 2}, {Types(12, 14, 16, 17, 18, 21, 23), 1}}},
    {LAYOUT(UnlockHandshakeRequired), {{Types(6, 8, 21), 8}, {Types(12, 14, 16), 1}}},  // 0x020
    {LAYOUT(CaptureReadsSupported), {{GroupV18, 1}}},                           // 0x024
    {LAYOUT(PacketCode1), {{GroupV18 - Types(25), 1}}},                         // 0x028
    {LAYOUT(PacketCode2), {{GroupV18 - Types(25), 2}}},                         // 0x02C
    {LAYOUT(CaptureCode), {{Types(25), 6}, {GroupV18, 3}}},                     // 0x030
    {LAYOUT(ProgressCode), {{Types(25), 7}, {GroupV18, 4}}},                    // 0x034
    {LAYOUT(CaptureCode2), {{Types(25), 8}, {GroupV18, 5}}},                    // 0x038
    {LAYOUT(HighAddressByte), {{HighFlashV, 1}}},                               // 0x03C
    {LAYOUT(UpdateSectorSize), {{HighFlashV, 0x400}, {GroupV18, 0x1000}}},      // 0x040
    {LAYOUT(BootloaderVersionByCapture), {{HighFlashV, 1}}},                    // 0x048
    {LAYOUT(BootloaderVersionAddress), {{HighFlashV, 0x27FC}}},                 // 0x04C
    {LAYOUT(RestartStepSupported), {{GroupV18, 1}}},                            // 0x050
    {LAYOUT(BootloaderVersionByRequest), {{VersionsByRequest, 1}}},             // 0x051
    {LAYOUT(FirmwareVersionByRequest), {{VersionsByRequest, 1}}},               // 0x052
    {LAYOUT(NoRestartAfterUpdate), {{Types(23), 1}}},                           // 0x053
    {LAYOUT(WideCaptureAddress), {{DfuProducts, 1}}},                           // 0x054
    {LAYOUT(DfuRomQuerySupported), {{Types(24), 1}}},                           // 0x055
    {LAYOUT(FirmwareVersionLocation), {{HighFlashV, 0x1FBF8}}},                 // 0x068
    {LAYOUT(PacketTimeMs), {{DfuProducts, 15}, {GroupV18, 35}}},                // 0x070
    {LAYOUT(SimulatedEepromIndex), {{DfuProducts, 1}}},                         // 0x074
    {LAYOUT(SerialInSimulatedEeprom), {{SimulatedEeprom, 1}}},                  // 0x07C
    {LAYOUT(ExtraAreaExcluded), {{SimulatedEeprom, 1}}},                        // 0x080
    {LAYOUT(VendorAddressAlignment), {{WideReads, 4}, {NarrowReads, 1}}},       // 0x084
    {LAYOUT(MemoryReadWidth), {{WideReads, 4}, {NarrowReads, 2}}},              // 0x088
    {LAYOUT(ProgressChunkSize), {{DfuProducts, 0x200}, {GroupV18, 0x100}}},     // 0x08C
};
// This is the same compile-time check. For the eight-byte FirmwareVersionLocation the width test
// is skipped, because any ULONG64 constant fits.
static_assert(Qb70RowsAreSound(kDeviceLayoutRows));
// Every GroupV18 type must be in exactly one read set, so each gets a nonzero
// VendorAddressAlignment and MemoryReadWidth. A new vendor type has to join one of the two sets.
static_assert((WideReads | NarrowReads) == GroupV18 && (WideReads & NarrowReads).Empty());

// The MCU entries, for the products that have them: entry 0 and entry 1;
// entries 2 to 9 stay 0. BootloaderVersion and FirmwareVersion are filled at
// preparation.
constexpr QB70_TYPE_SET McuEntryProducts = Types(QB70_PRODUCT_TYPE_TWO_MCU);

// Unlike the clause rows, this row gives one MCU_ENTRY field's value for Mcu[0] and Mcu[1]
// directly. The product is chosen only once, through McuEntryProducts in the fill below.
struct McuRow {
  QB70_FIELD_SETTER<MCU_ENTRY> Field;
  ULONG64 Entry[2];
};

// These rows are not passed to Qb70RowsAreSound, so each constant reaches its field through
// StoreField's cast to the field type. The byte-wide fields here are McuEntryPresent,
// McuHasBootloaderVersion, McuHasFirmwareVersion and WideCaptureAddress. Mcu[0] gets flash
// 0x2000..0xFFFF with sector 0x1000, and Mcu[1] gets flash high 0x3FFF with sector 0x400.
constexpr McuRow kMcuRows[] = {
    {MCU(McuEntryPresent), {1, 1}},                                             // 0x00
    {MCU(ExtraAreaPresent), {1, 0}},                                            // 0x04
    {MCU(ExtraAreaExcluded), {1, 1}},                                           // 0x08
    {MCU(ExtraAreaUnitCount), {1, 0}},                                          // 0x0C
    {MCU(ExtraAreaUnitSize), {0x400, 0}},                                       // 0x10
    {MCU(UpdateSectorSize), {0x1000, 0x400}},                                   // 0x14
    {MCU(HighAddressByte), {0, 0}},                                             // 0x18
    {MCU(FlashReadLow), {0, 0}},                                                // 0x1C
    {MCU(FlashWriteLow), {0x2000, 0}},                                          // 0x20
    {MCU(FlashHigh), {0xFFFF, 0x3FFF}},                                         // 0x24
    {MCU(McuHasBootloaderVersion), {1, 1}},                                     // 0x28
    {MCU(McuHasFirmwareVersion), {1, 1}},                                       // 0x30
    {MCU(WideCaptureAddress), {0, 0}},                                          // 0x38
    {MCU(ProgressChunkSize), {0x100, 0x100}},                                   // 0x3C
    {MCU(PacketTimeMs), {35, 35}},                                              // 0x44
    {MCU(CaptureDataSize), {32, 32}},                                           // 0x48
};

// The display link record: its defaults for the display product, and the
// board revision, which type 19 also reports.
constexpr QB70_CAPS_ROW<AUX_STATE> kAuxStateRows[] = {
    {AUX(DisplayUpdateEnabled), {{Display, 1}}},
    {AUX(SettleDelayMs), {{Display, 25}}},
    {AUX(PollDelayMs), {{Display, 10}}},
    {AUX(UartPacketCode), {{Display, 0x40}}},
    {AUX(BoardRevision), {{Types(18, 19), QB70_VALUE_SOURCE::BoardRevision}}},
    {AUX(DisplayAppAddress), {{Display, 0x1000}}},
    {AUX(NvdsSize), {{Display, 4096}}},
    {AUX(NvdsReadChunk), {{Display, 256}}},
    {AUX(NvdsWriteBlock), {{Display, 256}}},
    {AUX(FillByte), {{Display, 0xFF}}},
    {AUX(CheckUartFreeSpaceAllWrites), {{Display, 1}}},  // default of the setting
    {AUX(DisplaySectorSize), {{Display, 0x1000}}},
    {AUX(TagAlignment), {{Display, 4}}},
};
// The aux table gets the same check. Its CheckUartFreeSpaceAllWrites default is the value
// ReadDisplayLinkSettings starts from.
static_assert(Qb70RowsAreSound(kAuxStateRows));

#undef CAPS
#undef LAYOUT
#undef MCU
#undef AUX

}  // namespace

// Expects three zeroed records and a product type already checked to lie in 1..28. Fields with no
// matching clause are never written, and an IdentityWord value indexes QB70_IDENTITY_WORDS by the
// type. Fields that no table names, such as the record version and size, the instance string, the
// record references, the versions and the reader's hook, are left untouched.
void Qb70FillProductCapabilities(const QB70_CAPS_INPUTS& inputs, BASIC_CAPS* caps, DEVICE_LAYOUT* layout,
                                 AUX_STATE* auxState) {
  // Each table writes only its own record, so the order of these three calls does not change the
  // result.
  Qb70ApplyRows(kBasicCapsRows, inputs, caps);
  Qb70ApplyRows(kDeviceLayoutRows, inputs, layout);
  Qb70ApplyRows(kAuxStateRows, inputs, auxState);
  // Only the two-MCU product gets entries; it is the same type that the BASIC_CAPS table gives an
  // ExtraMcuCount of 1. The layout rows above write no Mcu field, so nothing written here is
  // overwritten.
  if (McuEntryProducts.Has(inputs.ProductType)) {
    // Each row writes both entries. For example, the FlashHigh row stores 0xFFFF into Mcu[0] and
    // 0x3FFF into Mcu[1].
    for (const McuRow& row : kMcuRows)
      for (ULONG entry = 0; entry < 2; ++entry) row.Field.Store(&layout->Mcu[entry], row.Entry[entry]);
  }
}
