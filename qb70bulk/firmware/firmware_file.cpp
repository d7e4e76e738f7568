// Reading, recognising, deciphering and checking firmware files, and the
// microcontroller a file for the two-microcontroller product addresses.
#include "firmware_file.h"

#include "core/trace.h"
#include "firmware_cipher.h"
#include "platform/io.h"

namespace {

// ParseBulkFile accepts only these two signatures at offset 0. DecryptFirmwareData turns the
// enciphered one into the plain one by rewriting byte 1 only, 'Z' to 'W'.
constexpr UCHAR kPlainSignature[4] = {'F', 'W', 'F', 'G'};
constexpr UCHAR kEncipheredSignature[4] = {'F', 'Z', 'F', 'G'};
// GetMCUNumberFromFileHeader needs both of these to match: the header's FamilyCode 8 and the
// device context's ProductType 23. It then maps TargetCode 3 to microcontroller 0 and TargetCode 4
// to microcontroller 1.
constexpr ULONG kTwoMcuFamily = 8;
constexpr ULONG kTwoMcuProductType = 23;
constexpr ULONG kFirstMcuTarget = 3;
constexpr ULONG kSecondMcuTarget = 4;

bool SignatureIs(const QB70_FIRMWARE_HEADER& header, const UCHAR (&signature)[4]) {
  return RtlCompareMemory(header.Signature, signature, 4) == 4;
}

// The same outcome maps to one of two numbering schemes, and the device's basic caps choose which
// one through Qb70UsesSecondNumbering.
ULONG ResultCode(WDFDEVICE device, QB70_FILE_RESULT result) {
  return Qb70FileResultCode(FdoGetData(device)->BasicCaps, result);
}

// The handle of a file whose open failed reports that failure.
NTSTATUS OpenStatusOf(const QB70_FIRMWARE_FILE* file) {
  if (file->Handle != nullptr) return STATUS_SUCCESS;
  // A null handle whose open status reads as success is still reported as STATUS_INVALID_HANDLE.
  // Callers therefore never get success without a handle.
  return NT_SUCCESS(file->OpenStatus) ? STATUS_INVALID_HANDLE : file->OpenStatus;
}

NTSTATUS QueryFileSize(HANDLE handle, ULONG64* size) {
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK ioStatus{};
  // On failure the size is set to 0, so the caller never sees an uninitialised value.
  const NTSTATUS status = ZwQueryInformationFile(handle, &ioStatus, &info, sizeof info, FileStandardInformation);
  *size = NT_SUCCESS(status) ? static_cast<ULONG64>(info.EndOfFile.QuadPart) : 0;
  return status;
}

NTSTATUS ReadFromStart(HANDLE handle, void* buffer, ULONG length) {
  IO_STATUS_BLOCK ioStatus{};
  LARGE_INTEGER offset{};
  // Every read passes offset 0 explicitly, so the result does not depend on where an earlier read
  // left the file position.
  return ZwReadFile(handle, nullptr, nullptr, nullptr, &ioStatus, buffer, length, &offset, nullptr);
}

}  // namespace

ULONG Qb70FileResultCode(const BASIC_CAPS& caps, QB70_FILE_RESULT result) {
  struct Codes {
    ULONG First;
    ULONG Second;
  };
  Codes codes{};
  // The second scheme is not one-to-one. NotForTwoMcuFamily and UnknownMcuTarget share 0x40000F,
  // and NotRecognised and EncipheredChecksum share 0x40000B. A result not listed leaves both codes
  // at 0.
  switch (result) {
    case QB70_FILE_RESULT::CannotOpen: codes = {2, 0x400004}; break;
    case QB70_FILE_RESULT::CannotQuerySize: codes = {3, 0x400005}; break;
    case QB70_FILE_RESULT::NoMemory: codes = {4, 0x400006}; break;
    case QB70_FILE_RESULT::CannotRead: codes = {5, 0x400008}; break;
    case QB70_FILE_RESULT::TooLarge: codes = {6, 0x400007}; break;
    case QB70_FILE_RESULT::NotRecognised: codes = {7, 0x40000B}; break;
    case QB70_FILE_RESULT::NotForTwoMcuFamily: codes = {9, 0x40000F}; break;
    case QB70_FILE_RESULT::UnknownMcuTarget: codes = {10, 0x40000F}; break;
    case QB70_FILE_RESULT::EncipheredChecksum: codes = {11, 0x40000B}; break;
    case QB70_FILE_RESULT::NoAddressUnit: codes = {18, 0x400030}; break;
    case QB70_FILE_RESULT::DecryptFailed: codes = {20, 0x400028}; break;
    case QB70_FILE_RESULT::DecryptLength: codes = {21, 0x400029}; break;
  }
  return Qb70UsesSecondNumbering(caps) ? codes.Second : codes.First;
}

ULONG64 FirmwareFileSizeLimit(const BASIC_CAPS& caps) {
  // The flash bound is inclusive, hence the +1. The sum is done in 64 bits so a large unit cannot
  // wrap. Example: FlashHigh 0x7FFF, FlashReadLow 0 and unit 2 give 0x8000 * 2 + 128 = 65664
  // bytes.
  ULONG64 limit = (static_cast<ULONG64>(caps.FlashHigh) - caps.FlashReadLow + 1) * caps.FlashAddressUnit +
                  QB70_FIRMWARE_HEADER_SIZE;
  const DEVICE_LAYOUT* layout = caps.DeviceLayout;
  if (layout != nullptr && layout->ExtraAreaPresent != 0)
    limit += static_cast<ULONG64>(layout->ExtraAreaUnitSize) * layout->ExtraAreaUnitCount;
  return limit;
}

NTSTATUS ReadBulkFile(WDFDEVICE device, const QB70_FIRMWARE_FILE* file, UCHAR** fileBuffer, ULONG* fileSize,
                      ULONG* resultCode) {
  const BASIC_CAPS& caps = FdoGetData(device)->BasicCaps;
  *fileBuffer = nullptr;
  *fileSize = 0;
  NTSTATUS status = OpenStatusOf(file);
  if (!NT_SUCCESS(status)) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::CannotOpen);
    return status;
  }
  // A zero address unit is rejected before the limit is computed, because such a limit would cover
  // no flash at all.
  if (caps.FlashAddressUnit == 0) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::NoAddressUnit);
    return status;
  }
  ULONG64 size = 0;
  status = QueryFileSize(file->Handle, &size);
  if (!NT_SUCCESS(status)) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::CannotQuerySize);
    return status;
  }
  if (size > FirmwareFileSizeLimit(caps)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_PROTOCOL, "firmware file of %llu bytes is too large",
                static_cast<unsigned long long>(size));
    *resultCode = ResultCode(device, QB70_FILE_RESULT::TooLarge);
    return STATUS_UNSUCCESSFUL;
  }
  // An empty file returns success with a null buffer and size 0, and leaves the result code as it
  // was.
  if (size == 0) return STATUS_SUCCESS;
  auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, QB70_POOL_TAG));
  if (buffer == nullptr) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::NoMemory);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Zeroing first means a short read leaves zeros in the block rather than earlier pool contents.
  RtlZeroMemory(buffer, size);
  status = ReadFromStart(file->Handle, buffer, static_cast<ULONG>(size));
  if (!NT_SUCCESS(status)) {
    // On a failed read the block is freed here, and the outputs keep the null and 0 set at the
    // start.
    ExFreePoolWithTag(buffer, QB70_POOL_TAG);
    *resultCode = ResultCode(device, QB70_FILE_RESULT::CannotRead);
    return status;
  }
  *fileBuffer = buffer;
  *fileSize = static_cast<ULONG>(size);
  return STATUS_SUCCESS;
}

NTSTATUS CheckFileCRC(const UCHAR* fileBuffer, ULONG fileSize) {
  // An empty file gets its own status, distinct from the one for a nonzero sum. The checksum field
  // is part of the summed words, so a correct file totals exactly 0 modulo 2^32.
  if (fileSize == 0) return STATUS_INVALID_DEVICE_STATE;
  return SumFirmwareFileWords(fileBuffer, fileSize) == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS DecryptFirmwareData(WDFDEVICE device, UCHAR* fileBuffer, ULONG fileSize, ULONG* resultCode) {
  if (fileBuffer == nullptr || fileSize < QB70_FIRMWARE_HEADER_SIZE) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::DecryptFailed);
    return STATUS_UNSUCCESSFUL;
  }
  // This keeps fileSize + QB70_CIPHER_WORK_SPARE from wrapping the 32-bit size of the allocation
  // below.
  if (fileSize > 0xFFFFFFFFu - QB70_CIPHER_WORK_SPARE) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::NoMemory);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The working copy gets spare bytes past the image, which the fast path uses for its tables. The
  // payload may be rewritten there, while the caller's buffer receives the output.
  auto* work =
      static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, fileSize + QB70_CIPHER_WORK_SPARE, QB70_POOL_TAG));
  if (work == nullptr) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::NoMemory);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlCopyMemory(work, fileBuffer, fileSize);
  ULONG payloadSum = 0;
  // The capacity passed equals fileSize, so the only possible results are fileSize or 0. The
  // DecryptLength check below guards that contract.
  const ULONG produced = DecipherFirmwareImage(work, fileSize, fileBuffer, fileSize, &payloadSum);
  ExFreePoolWithTag(work, QB70_POOL_TAG);
  if (produced == 0) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::DecryptFailed);
    return STATUS_UNSUCCESSFUL;
  }
  if (produced != fileSize) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::DecryptLength);
    return STATUS_UNSUCCESSFUL;
  }
  // The plain file: "FWFG", and a checksum that makes it sum to 0 (a last
  // partial word counted as padded, as the checksum test counts it).
  auto* header = reinterpret_cast<QB70_FIRMWARE_HEADER*>(fileBuffer);
  fileBuffer[1] = 'W';
  // Clearing the field before summing keeps the old enciphered checksum out of the new one. The
  // payload sum comes from the decipher step, so the payload is not read a second time.
  header->FileChecksum = 0;
  header->FileChecksum = 0u - (SumFirmwareFileWords(fileBuffer, QB70_FIRMWARE_HEADER_SIZE) + payloadSum);
  return STATUS_SUCCESS;
}

NTSTATUS ParseBulkFile(WDFDEVICE device, UCHAR* fileBuffer, ULONG fileSize, QB70_FIRMWARE_HEADER* header,
                       BOOLEAN* recognised, ULONG* resultCode) {
  *recognised = FALSE;
  // Anything shorter than a full header cannot be recognised, and then nothing is copied to the
  // caller.
  if (fileBuffer == nullptr || fileSize < QB70_FIRMWARE_HEADER_SIZE) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::NotRecognised);
    return STATUS_INVALID_PARAMETER_3;
  }
  RtlCopyMemory(header, fileBuffer, QB70_FIRMWARE_HEADER_SIZE);
  const bool plain = SignatureIs(*header, kPlainSignature);
  // The field at offset 8 must be 0 for both kinds of file.
  if ((!plain && !SignatureIs(*header, kEncipheredSignature)) || header->ZeroField != 0) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::NotRecognised);
    return STATUS_INVALID_PARAMETER;
  }
  if (!plain) {
    // An enciphered file is checked as it was delivered: deciphering
    // rewrites the checksum, so a damaged file would pass afterwards.
    const NTSTATUS status = CheckFileCRC(fileBuffer, fileSize);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_PROTOCOL, "enciphered firmware file fails its checksum");
      *resultCode = ResultCode(device, QB70_FILE_RESULT::EncipheredChecksum);
      return status;
    }
  }
  *recognised = TRUE;
  // The file counts as recognised before deciphering. A file that then fails to decipher returns
  // an error with recognised still TRUE.
  if (plain) return STATUS_SUCCESS;
  const NTSTATUS status = DecryptFirmwareData(device, fileBuffer, fileSize, resultCode);
  if (!NT_SUCCESS(status)) return status;
  // The header is copied again so the caller sees the deciphered header with "FWFG" and the
  // rewritten checksum, not the enciphered one.
  RtlCopyMemory(header, fileBuffer, QB70_FIRMWARE_HEADER_SIZE);
  if (!SignatureIs(*header, kPlainSignature)) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::NotRecognised);
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

void GetMCUNumberFromFileHeader(WDFDEVICE device, const QB70_FIRMWARE_FILE* file, ULONG* mcuNumber,
                                ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  *mcuNumber = 0;
  // Products without extra microcontrollers get 0 and leave the result code untouched.
  if (context->BasicCaps.ExtraMcuCount == 0) return;
  if (!NT_SUCCESS(OpenStatusOf(file))) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::CannotOpen);
    return;
  }
  ULONG64 size = 0;
  if (!NT_SUCCESS(QueryFileSize(file->Handle, &size))) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::CannotQuerySize);
    return;
  }
  // A file shorter than one header is reported with the TooLarge code.
  if (size < QB70_FIRMWARE_HEADER_SIZE) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::TooLarge);
    return;
  }
  QB70_FIRMWARE_HEADER header;
  // Only the header is read here, not the whole file.
  if (!NT_SUCCESS(ReadFromStart(file->Handle, &header, sizeof header))) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::CannotRead);
    return;
  }
  if (header.FamilyCode != kTwoMcuFamily || context->ProductType != kTwoMcuProductType) {
    *resultCode = ResultCode(device, QB70_FILE_RESULT::NotForTwoMcuFamily);
    return;
  }
  // Any other target code leaves the number at 0 but sets UnknownMcuTarget, so callers must check
  // the result code.
  if (header.TargetCode == kFirstMcuTarget)
    *mcuNumber = 0;
  else if (header.TargetCode == kSecondMcuTarget)
    *mcuNumber = 1;
  else
    *resultCode = ResultCode(device, QB70_FILE_RESULT::UnknownMcuTarget);
}
