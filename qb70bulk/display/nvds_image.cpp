// NVDS images in memory: the record chain, lookups, the tail, validation and
// taking a tag out of an image. No device traffic.
#include "core/trace.h"
#include "display_util.h"
#include "nvds.h"
#include "nvds_internal.h"

using namespace btdisplay;

namespace {

// IsNVDSSpaceValid rejects an image that lacks any of these tags, and it looks each one up with
// its own walk of the record chain.
constexpr UCHAR kRequiredTags[] = {1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 16, 17, 18, 19};

}  // namespace

namespace btdisplay {

UCHAR* AllocateImage(ULONG size) {
  auto* image = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, QB70_POOL_TAG));
  if (image != nullptr) RtlZeroMemory(image, size);
  return image;
}

void FreeImage(UCHAR* image) {
  if (image != nullptr) ExFreePoolWithTag(image, QB70_POOL_TAG);
}

// With TagAlignment 0 a length is kept as it is; with 8, for example, 10 becomes 16 and 16 stays
// 16.
ULONG RoundUp(const AUX_STATE& aux, ULONG length) {
  if (aux.TagAlignment == 0) return length;
  return (length + aux.TagAlignment - 1) / aux.TagAlignment * aux.TagAlignment;
}

// Short data still take a whole alignment unit: with TagAlignment 8, lengths 1 to 8 pad to 8 and 9
// pads to 16. With an alignment of 2, lengths 3 and 4 pad to less than themselves, and
// ReadRecordAt then rejects the record as malformed.
ULONG PaddedLength(const AUX_STATE& aux, ULONG length) {
  if (length == 0) return 0;
  if (length <= 4) return aux.TagAlignment;
  return RoundUp(aux, length);
}

// The bound check comes first, so header bytes are read only inside the image and the subtraction
// at the end cannot wrap. Once the header fits, its fields are filled even when the record is then
// rejected.
bool ReadRecordAt(const AUX_STATE& aux, const UCHAR* image, ULONG size, ULONG offset, NvdsRecord* record) {
  if (offset + BTDISPLAY_RECORD_HEADER > size) return false;
  record->Offset = offset;
  record->Tag = image[offset];
  record->Status = image[offset + 1];
  // Length is little-endian: the bytes 0x10, 0x01 give 272.
  record->Length = image[offset + 2] | (image[offset + 3] << 8);
  record->Padded = PaddedLength(aux, record->Length);
  const bool aligned = aux.TagAlignment == 0 || record->Padded % aux.TagAlignment == 0;
  return record->Length != 0 && record->Padded != 0 && record->Padded >= record->Length && aligned &&
         record->Padded <= size - offset - BTDISPLAY_RECORD_HEADER;
}

// End steps by one record header plus the padded length. For example, with TagAlignment 4, records
// of lengths 3 and 8 put the next headers at 4+4+4=12 and then at 12+4+8=24.
NvdsChain WalkChain(const AUX_STATE& aux, const UCHAR* image, ULONG size, UCHAR wantedTag, NvdsRecord* found) {
  NvdsChain chain{BTDISPLAY_NVDS_HEADER, NvdsChainEnd::ImageEnd, false};
  while (chain.End < size) {
    // Only the tag byte is compared, so a record whose tag equals FillByte can never be found or
    // stepped over.
    if (image[chain.End] == aux.FillByte) {
      chain.Why = NvdsChainEnd::FillTag;
      return chain;
    }
    NvdsRecord record{};
    if (!ReadRecordAt(aux, image, size, chain.End, &record)) {
      chain.Why = NvdsChainEnd::Malformed;
      return chain;
    }
    if (found != nullptr && record.Tag == wantedTag) {
      *found = record;
      chain.Found = true;
      return chain;
    }
    chain.End += BTDISPLAY_RECORD_HEADER + record.Padded;
  }
  // This is reached only when the last record ends exactly at the image's end, since ReadRecordAt
  // keeps every accepted record inside the image.
  chain.End = size;
  return chain;
}

// Example: size 64, TagAlignment 4, last byte that is not FillByte at index 41, so last is 42 and
// scan is 44. If the chain ends at 48, because a record's data end in FillByte bytes, the tail is
// 48.
bool FindTail(const AUX_STATE& aux, const UCHAR* image, ULONG size, ULONG* tail, bool* full) {
  *tail = 0;
  *full = false;
  if (size == 0) return false;
  ULONG scan = size;
  *full = image[size - 1] != aux.FillByte;
  if (!*full) {
    ULONG last = size;  // one past the last byte that is not FillByte
    while (last > 0 && image[last - 1] == aux.FillByte) --last;
    if (last == 0) return false;  // an erased store
    scan = RoundUp(aux, last);
    if (scan > size) scan = size;
  }
  // Data that end in FillByte bytes do not move the tail into their record.
  const ULONG chainEnd = WalkChain(aux, image, size, 0, nullptr).End;
  *tail = scan > chainEnd ? scan : chainEnd;
  return true;
}

}  // namespace btdisplay

ULONG GetRoundedValidTagDataLen(WDFDEVICE device, ULONG length) {
  return PaddedLength(Aux(FdoGetData(device)), length);
}

BOOLEAN IsTaggedDataPresent(WDFDEVICE device, const UCHAR* image, ULONG size, UCHAR tag, ULONG* length,
                            ULONG* paddedLength, ULONG* recordOffset) {
  if (length != nullptr) *length = 0;
  if (paddedLength != nullptr) *paddedLength = 0;
  if (recordOffset != nullptr) *recordOffset = 0;
  // The outputs are zeroed before any check, so a missing tag, a null image or an image no bigger
  // than the store header all leave 0.
  if (image == nullptr || size <= BTDISPLAY_NVDS_HEADER) return FALSE;
  NvdsRecord record{};
  // The first record with the tag wins; a record past a malformed one or past a FillByte tag is
  // never found.
  if (!WalkChain(Aux(FdoGetData(device)), image, size, tag, &record).Found) return FALSE;
  if (length != nullptr) *length = record.Length;
  if (paddedLength != nullptr) *paddedLength = record.Padded;
  if (recordOffset != nullptr) *recordOffset = record.Offset;
  return TRUE;
}

BOOLEAN AcquireNVDSTagDataTailPtr(WDFDEVICE device, const UCHAR* image, ULONG size, ULONG* tail, BOOLEAN* full) {
  ULONG at = 0;
  bool isFull = false;
  const bool found = image != nullptr && FindTail(Aux(FdoGetData(device)), image, size, &at, &isFull);
  *tail = at;
  if (full != nullptr) *full = found && isFull;
  return found;
}

// A tail is checked first, which rejects an erased image. Each required-tag walk stops at a
// malformed record, so a tag lying beyond one is reported missing before the malformed record
// itself is.
BOOLEAN IsNVDSSpaceValid(WDFDEVICE device, UCHAR* image, ULONG size) {
  const AUX_STATE& aux = Aux(FdoGetData(device));
  if (image == nullptr || size <= BTDISPLAY_NVDS_HEADER) return FALSE;
  ULONG tail = 0;
  BOOLEAN full = FALSE;
  if (!AcquireNVDSTagDataTailPtr(device, image, size, &tail, &full)) return FALSE;
  for (UCHAR tag : kRequiredTags)
    if (!IsTaggedDataPresent(device, image, size, tag, nullptr, nullptr, nullptr)) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "NVDS image without tag %u", tag);
      return FALSE;
    }
  const NvdsChain chain = WalkChain(aux, image, size, 0, nullptr);
  if (chain.Why == NvdsChainEnd::Malformed) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "NVDS record at %u is malformed", chain.End);
    return FALSE;
  }
  // The repair edits the caller's buffer. When the last byte is in use, or the records run to the
  // image's end, the bytes are left as they are.
  if (chain.Why == NvdsChainEnd::FillTag && !full) {
    ULONG repaired = 0;
    for (ULONG i = chain.End; i < size; ++i)
      if (image[i] != aux.FillByte) {
        image[i] = aux.FillByte;
        ++repaired;
      }
    if (repaired != 0)
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "NVDS free space: %u stray bytes erased", repaired);
  }
  return TRUE;
}

NTSTATUS BTDisplayQNReadTaggedDataFromNVDSFile(WDFDEVICE device, const UCHAR* image, ULONG size,
                                               const BTDisplayQNTagParams* params, UCHAR* destination,
                                               ULONG destinationSize, ULONG* dataLength, ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  const AUX_STATE& aux = Aux(context);
  *resultCode = BTDISPLAY_RESULT_SUCCESS;
  *dataLength = 0;
  if (destination == nullptr || params == nullptr)
    return Report(resultCode, BTDISPLAY_RESULT_BAD_ARGUMENT, STATUS_INVALID_PARAMETER);
  if (!context->BasicCaps.HasDisplayModule)
    return Report(resultCode, BTDISPLAY_RESULT_NO_DISPLAY_MODULE, STATUS_INVALID_DEVICE_REQUEST);
  if (aux.NvdsSize == 0 || aux.NvdsReadChunk == 0 || image == nullptr || size != aux.NvdsSize)
    return Report(resultCode, BTDISPLAY_RESULT_BAD_GEOMETRY, STATUS_INVALID_DEVICE_STATE);
  ULONG length = 0, offset = 0;
  // A missing tag and a destination that is too small both still return success; only the result
  // code tells them apart, and dataLength stays 0.
  if (!IsTaggedDataPresent(device, image, size, params->Tag, &length, nullptr, &offset)) {
    *resultCode = BTDISPLAY_RESULT_TAG_NOT_FOUND;
  } else if (destinationSize < length || offset + BTDISPLAY_RECORD_HEADER + length > size) {
    *resultCode = BTDISPLAY_RESULT_NO_ROOM;
  } else {
    RtlCopyMemory(destination, image + offset + BTDISPLAY_RECORD_HEADER, length);
    *dataLength = length;
  }
  return STATUS_SUCCESS;
}
