// Whether a firmware file fits the vendor-protocol product at hand: its
// image kind, versions, product rule, checksum and sizes.
#include "core/build_constants.h"
#include "partial_check.h"
#include "tx_update_state.h"
#include "vendor_flash.h"

namespace {

constexpr ULONG kProductSmallFlash = 6;  // also guards its bootloader by version
constexpr ULONG kProductGuarded = 8;
constexpr ULONG kProductBoardRevisions = 19;
constexpr ULONG kProductTwoMcu = 23;
// From this bootloader version on, products 6 and 8 refuse bootloader and full images.
constexpr ULONG kGuardBootloaderVersion = 10;
// On product 6, bootloader 8 refuses bootloader and full images below version 45. Any bootloader
// at or above 8 counts as new for the application version rules.
constexpr ULONG kReportingBootloaderVersion = 8;
// Extra bytes past the top of flash that a file may reach; CheckVersions grants them only on
// product 6.
constexpr ULONG kTailAllowanceBytes = 1024;

// The header fields a product's files carry, and whether it takes only
// application images.
struct PRODUCT_RULE {
  ULONG ProductType;
  const char* Tag;
  ULONG Family;
  ULONG Target;
  // When set, bootloader and full images are refused for the product.
  bool ApplicationOnly;
};

// Products 19 and 23 have rules of their own (MatchProduct).
constexpr PRODUCT_RULE kProductRules[] = {
    {6, "LM4F", 4, 2, false},  {7, "LPCU", 4, 4, true},   {8, "LM4F", 4, 3, false},  {10, "LPCB", 4, 6, true},
    {11, "LPCB", 2, 3, true},  {12, "LM4F", 4, 7, false}, {13, "LPCB", 2, 4, true},  {14, "LM4F", 4, 5, false},
    {15, "LPCB", 2, 5, true},  {16, "LM4F", 4, 8, false}, {17, "LPCB", 2, 6, true},  {20, "LPCB", 2, 7, true},
    {21, "LM4F", 4, 9, false},
};

constexpr ULONG kBoardFamily = 8;
constexpr ULONG kBoardTarget = 1;
constexpr ULONG kTwoMcuFamily = 8;
constexpr ULONG kFirstMcuTarget = 3;
constexpr ULONG kSecondMcuTarget = 4;

// Compares exactly four bytes with no terminator, so each tag is a four-character code.
bool TagIs(const QB70_FIRMWARE_HEADER& header, const char* tag) {
  return RtlCompareMemory(header.McuTag, tag, 4) == 4;
}

bool MatchBoardRevisionProduct(TX_UPDATE& u) {
  const AUX_STATE* aux = u.Context->BasicCaps.AuxState;
  // Without aux state the revision counts as 0, which is refused below.
  const ULONG revision = aux != nullptr ? aux->BoardRevision : 0;
  // Revision 1 takes "LPC1" files and revision 2 takes "LPC2"; any other revision is refused.
  const char* tag = revision == 1 ? "LPC1" : revision == 2 ? "LPC2" : nullptr;
  if (tag == nullptr) return TxFail(u, QB70_RESULT2_BOARD_REVISION, STATUS_UNSUCCESSFUL);
  if (!TagIs(u.Header, tag)) return TxFail(u, QB70_RESULT2_WRONG_TAG, STATUS_UNSUCCESSFUL);
  if (u.Header.FamilyCode != kBoardFamily || u.Header.TargetCode != kBoardTarget)
    return TxFail(u, QB70_RESULT2_NOT_FOR_PRODUCT, STATUS_UNSUCCESSFUL);
  if (u.Kind != QB70_IMAGE_APPLICATION) return TxFail(u, QB70_RESULT2_KIND_REFUSED, STATUS_UNSUCCESSFUL);
  return true;
}

// Each target code addresses one microcontroller, with its own tag.
bool MatchTwoMcuProduct(TX_UPDATE& u) {
  const ULONG target = u.Header.TargetCode;
  if (u.Header.FamilyCode != kTwoMcuFamily || (target != kFirstMcuTarget && target != kSecondMcuTarget))
    return TxFail(u, QB70_RESULT2_NOT_FOR_PRODUCT, STATUS_UNSUCCESSFUL);
  // Target 3 must be written to microcontroller 0 and target 4 to microcontroller 1, each with its
  // own tag.
  if (u.McuNumber != (target == kFirstMcuTarget ? 0u : 1u))
    return TxFail(u, QB70_RESULT2_MCU_TARGET_MISMATCH, STATUS_UNSUCCESSFUL);
  if (!TagIs(u.Header, target == kFirstMcuTarget ? "LPCB" : "LPCM"))
    return TxFail(u, QB70_RESULT2_WRONG_TAG, STATUS_UNSUCCESSFUL);
  return true;
}

// The order of checks decides the reported reason: tag first, then target and family, then image
// kind. A product with no rule gets NOT_FOR_PRODUCT.
bool MatchProduct(TX_UPDATE& u) {
  const ULONG productType = u.Context->ProductType;
  if (productType == kProductBoardRevisions) return MatchBoardRevisionProduct(u);
  if (productType == kProductTwoMcu) return MatchTwoMcuProduct(u);
  for (const PRODUCT_RULE& rule : kProductRules) {
    if (rule.ProductType != productType) continue;
    if (!TagIs(u.Header, rule.Tag)) return TxFail(u, QB70_RESULT2_WRONG_TAG, STATUS_UNSUCCESSFUL);
    if (u.Header.TargetCode != rule.Target || u.Header.FamilyCode != rule.Family)
      return TxFail(u, QB70_RESULT2_NOT_FOR_PRODUCT, STATUS_UNSUCCESSFUL);
    if (rule.ApplicationOnly && u.Kind != QB70_IMAGE_APPLICATION)
      return TxFail(u, QB70_RESULT2_KIND_REFUSED, STATUS_UNSUCCESSFUL);
    return true;
  }
  return TxFail(u, QB70_RESULT2_NOT_FOR_PRODUCT, STATUS_UNSUCCESSFUL);
}

// The load address tells the kind: the lowest writable address takes an
// application; the bottom of flash a bootloader (exactly the bootloader's
// room) or a full image.
bool ClassifyImage(TX_UPDATE& u, const QB70_MCU_FLASH& f) {
  u.LoadAddress = u.Header.LoadAddress;
  // WriteLow is tested first. With ReadLow 0 and WriteLow 0x4000, a load at 0x4000 is an
  // application. A 0x4000-byte payload at 0 is a bootloader, and any other length at 0 is a full
  // image.
  if (u.LoadAddress == f.WriteLow)
    u.Kind = QB70_IMAGE_APPLICATION;
  else if (u.LoadAddress == f.ReadLow)
    u.Kind = u.PayloadLength == f.WriteLow - f.ReadLow ? QB70_IMAGE_BOOTLOADER : QB70_IMAGE_FULL;
  else
    return TxFail(u, QB70_RESULT2_BAD_LOAD_ADDRESS, STATUS_UNSUCCESSFUL);
  // The size the first read of the flash must return.
  u.ExpectedImageSize = Qb70DeviceImageBytes(f);
  return true;
}

// Application versions, the guard that keeps bootloader and full images off
// products whose bootloader is too new for them, and the tail allowance.
bool CheckVersions(TX_UPDATE& u) {
  const QB70_FIRMWARE_HEADER& h = u.Header;
  // The minimum version applies only to application images.
  if (u.Kind == QB70_IMAGE_APPLICATION && h.Version < h.MinimumVersion)
    return TxFail(u, QB70_RESULT2_BELOW_MINIMUM, STATUS_UNSUCCESSFUL);
  const ULONG productType = u.Context->ProductType;
  const ULONG bootloader = u.Context->BasicCaps.MainBootloaderVersion;
  const ULONG version = h.Version;
  const bool replacesBootloader = u.Kind != QB70_IMAGE_APPLICATION;
  // The override value of SectorSize skips the bootloader guard entirely.
  if (u.Context->SectorSize != QB70_SECTOR_SIZE_GUARD_OVERRIDE && replacesBootloader) {
    // Worked example on product 6: bootloader 8 refuses a full image of version 44 and takes
    // version 45, while bootloader 10 refuses every such image. Product 8 refuses them from
    // bootloader 10 on.
    const bool refused =
        (productType == kProductSmallFlash &&
         (bootloader >= kGuardBootloaderVersion || (bootloader == kReportingBootloaderVersion && version < 45))) ||
        (productType == kProductGuarded && bootloader >= kGuardBootloaderVersion);
    if (refused) return TxFail(u, QB70_RESULT2_KIND_REFUSED, STATUS_UNSUCCESSFUL);
  }
  // Reset here so that only product 6 can end with an allowance.
  u.TailAllowance = 0;
  if (productType != kProductSmallFlash) return true;
  const bool newBootloader = bootloader >= kReportingBootloaderVersion;
  // With bootloader 8 or newer, product 6 refuses applications below version 44 and version 0xEE.
  if (newBootloader && u.Kind == QB70_IMAGE_APPLICATION && (version < 44 || version == 0xEE))
    return TxFail(u, QB70_RESULT2_VERSION_REFUSED, STATUS_UNSUCCESSFUL);
  // Version 43 gets 1024 bytes on any bootloader. Version 0xEF gets them with bootloader 8 or
  // newer. An application 0xEE was already refused above.
  if (version <= 43 || (newBootloader && (version == 0xEE || version == 0xEF))) u.TailAllowance = kTailAllowanceBytes;
  return true;
}

bool CheckSizes(TX_UPDATE& u, const QB70_MCU_FLASH& f) {
  const ULONG64 length = u.PayloadLength;
  // 64-bit, so a High of 0xFFFFFFFF plus one and the allowance cannot wrap.
  const ULONG64 flashTop = static_cast<ULONG64>(f.High) + 1 + u.TailAllowance;
  bool fits = false;
  switch (u.Kind) {
    case QB70_IMAGE_BOOTLOADER: fits = length == static_cast<ULONG64>(f.WriteLow) - f.ReadLow; break;
    case QB70_IMAGE_FULL: fits = length <= flashTop - f.ReadLow; break;
    // An application runs from WriteLow to the top. With High 0x3FFFF, allowance 1024 and WriteLow
    // 0x4000, it takes up to 0x3C400 bytes.
    default: fits = length <= flashTop - f.WriteLow; break;
  }
  if (length == 0 || !fits) return TxFail(u, QB70_RESULT2_BAD_SIZE, STATUS_UNSUCCESSFUL);
  const ULONG packet = u.Context->BulkOutMaxPacketSize;
  // The payload must be whole bulk packets, and the sector size must be too (next check).
  if (packet == 0 || length % packet != 0) return TxFail(u, QB70_RESULT2_PAYLOAD_NOT_PACKETS, STATUS_UNSUCCESSFUL);
  if (f.UpdateSectorSize % packet != 0) return TxFail(u, QB70_RESULT2_SECTOR_NOT_PACKETS, STATUS_UNSUCCESSFUL);
  return true;
}

}  // namespace

// The order matters: ClassifyImage sets Kind, which CheckVersions and MatchProduct read.
// CheckVersions sets TailAllowance, which CheckSizes reads.
bool CheckTxFirmwareFile(TX_UPDATE& u) {
  u.Status = ReadBulkFile(u.Device, u.File, &u.FileBuffer, &u.FileSize, &u.Result);
  if (!NT_SUCCESS(u.Status)) return false;
  // The file must be longer than its header, so the payload is never empty.
  if (u.FileSize <= QB70_FIRMWARE_HEADER_SIZE) return TxFail(u, QB70_RESULT2_BAD_SIZE, STATUS_INVALID_PARAMETER);
  BOOLEAN recognised = FALSE;
  // The header is zeroed before parsing, so fields the parser does not set read as zero.
  RtlZeroMemory(&u.Header, sizeof u.Header);
  u.Status = ParseBulkFile(u.Device, u.FileBuffer, u.FileSize, &u.Header, &recognised, &u.Result);
  if (!NT_SUCCESS(u.Status)) return false;
  if (!recognised) return TxFail(u, QB70_RESULT2_NOT_FOR_PRODUCT, STATUS_UNSUCCESSFUL);
  u.Payload = u.FileBuffer + QB70_FIRMWARE_HEADER_SIZE;
  u.PayloadLength = u.FileSize - QB70_FIRMWARE_HEADER_SIZE;

  QB70_MCU_FLASH flash;
  if (!Qb70McuFlashOf(u.Context->BasicCaps, u.McuNumber, &flash))
    return TxFail(u, QB70_RESULT2_NO_SUCH_MCU, STATUS_INVALID_PARAMETER);
  if (!ClassifyImage(u, flash) || !CheckVersions(u) || !MatchProduct(u)) return false;
  // The checksum covers the whole file, header included; the header's FileChecksum is passed but
  // unused.
  const NTSTATUS checksum = CheckCRC(u.FileBuffer, u.FileSize, u.Header.FileChecksum);
  if (!NT_SUCCESS(checksum)) return TxFail(u, QB70_RESULT2_BAD_CHECKSUM, checksum);
  return CheckSizes(u, flash);
}
