// Tagged records: read the whole store, edit a copy, write the whole copy
// back. A write that fails after the store was erased puts the image read
// back, so the module never keeps a blank store because of a bad link.
#include "core/driver.h"
#include "core/trace.h"
#include "display_util.h"
#include "nvds.h"
#include "nvds_dump.h"
#include "nvds_internal.h"

using namespace btdisplay;

namespace {

// Stores the record's data length little-endian in header bytes 2 and 3, leaving bytes 0 and 1
// (tag and status) alone; a length of 300 (0x12C) gives byte 2 = 0x2C and byte 3 = 0x01, and
// anything above 0xFFFF loses its high bits.
void PutLength(UCHAR* header, ULONG length) {
  header[2] = static_cast<UCHAR>(length);
  header[3] = static_cast<UCHAR>(length >> 8);
}

// `length` data bytes, then FillByte up to `padded`.
void PutPaddedData(const AUX_STATE& aux, UCHAR* at, const UCHAR* data, ULONG length, ULONG padded) {
  RtlCopyMemory(at, data, length);
  // The caller must pass padded >= length, or the fill count wraps around.
  RtlFillMemory(at + length, padded - length, aux.FillByte);
}

// Makes `composed` (the image's size) from `image` with `tag` holding
// `length` bytes of `data`: a new record at the tail, or the record replaced
// in place with everything behind it moved up or down. Returns the result
// code; nothing outside the image is ever touched.
ULONG ComposeTagWrite(const AUX_STATE& aux, const UCHAR* image, ULONG size, UCHAR tag, const UCHAR* data, ULONG length,
                      UCHAR* composed) {
  // Starting from a full copy means every path that returns early still leaves `composed` equal to
  // the image, and the edits below only patch it.
  RtlCopyMemory(composed, image, size);
  const ULONG padded = PaddedLength(aux, length);
  ULONG tail = 0;
  bool full = false;
  // A padded length smaller than the data length is treated as bad geometry, as is an image in
  // which no tail can be found.
  if (padded < length || !FindTail(aux, image, size, &tail, &full)) return BTDISPLAY_RESULT_BAD_GEOMETRY;
  NvdsRecord old{};
  if (!WalkChain(aux, image, size, tag, &old).Found) {
    // A new record needs its header plus the padded data between the tail and the end, so it fits
    // only when tail + header + padded <= size; the checks are ordered so that none of the
    // subtractions can wrap.
    if (full || tail >= size || padded > size - tail || size - tail - padded < BTDISPLAY_RECORD_HEADER)
      return BTDISPLAY_RESULT_NO_ROOM;
    // The new record goes at the tail, the first free byte, with the status byte marked as
    // written.
    UCHAR* record = composed + tail;
    record[0] = tag;
    record[1] = BTDISPLAY_RECORD_WRITTEN;
    PutLength(record, length);
    PutPaddedData(aux, record + BTDISPLAY_RECORD_HEADER, data, length, padded);
    return BTDISPLAY_RESULT_SUCCESS;
  }
  // A found record with no data or no padded length cannot be resized, so the image is treated as
  // malformed.
  if (old.Length == 0 || old.Padded == 0) return BTDISPLAY_RESULT_BAD_GEOMETRY;
  const ULONG dataAt = old.Offset + BTDISPLAY_RECORD_HEADER;
  const ULONG behindOld = dataAt + old.Padded;  // what followed the old record
  const ULONG behindNew = dataAt + padded;
  // The old record must end inside the image before any bytes behind it are moved.
  if (behindOld > size) return BTDISPLAY_RESULT_BAD_GEOMETRY;
  if (length > old.Length) {
    // Growing needs the extra padded bytes (padded - old.Padded) to fit in the free space from the
    // tail to the end of the image.
    if (full || tail > size || padded - old.Padded > size - tail) return BTDISPLAY_RESULT_NO_ROOM;
    if (behindNew > size) return BTDISPLAY_RESULT_BAD_GEOMETRY;
    // Moved up; what would pass the end is free space and is dropped.
    RtlCopyMemory(composed + behindNew, image + behindOld, size - behindNew);
  } else if (length < old.Length) {
    // Moved down; the bytes it leaves at the end become free space.
    RtlCopyMemory(composed + behindNew, image + behindOld, size - behindOld);
    // The shrink amount is behindOld - behindNew; e.g. data at 100 with old padded 16 and new
    // padded 8 gives behindOld 116 and behindNew 108, so size - 116 bytes move down by 8 and the
    // last 8 bytes become FillByte.
    RtlFillMemory(composed + size - (behindOld - behindNew), behindOld - behindNew, aux.FillByte);
  }
  // Only the length bytes are rewritten; the tag and status byte copied from the image stay as
  // they were. When the length is unchanged nothing moves and only the data is replaced.
  PutLength(composed + old.Offset, length);  // the record keeps its status byte
  PutPaddedData(aux, composed + dataAt, data, length, padded);
  return BTDISPLAY_RESULT_SUCCESS;
}

// Makes `composed` from `image` without the record of `tag`: the bytes behind
// it move down to its place and FillByte fills the end. Returns the result
// code and the record's data length.
ULONG ComposeTagErase(const AUX_STATE& aux, const UCHAR* image, ULONG size, UCHAR tag, UCHAR* composed,
                      ULONG* erasedLength) {
  NvdsRecord old{};
  // A missing record and one with zero length or zero padding are both reported as not found.
  if (!WalkChain(aux, image, size, tag, &old).Found || old.Length == 0 || old.Padded == 0)
    return BTDISPLAY_RESULT_TAG_NOT_FOUND;
  ULONG tail = 0;
  bool full = false;
  // The image must have a findable tail; otherwise the erase is refused with NO_TAIL.
  if (!FindTail(aux, image, size, &tail, &full)) return BTDISPLAY_RESULT_NO_TAIL;
  const ULONG behind = old.Offset + BTDISPLAY_RECORD_HEADER + old.Padded;
  // A record that claims to run past the end of the image counts as not found rather than being
  // cut short.
  if (behind > size) return BTDISPLAY_RESULT_TAG_NOT_FOUND;
  // Filling first and then copying the bytes before the record and the bytes after it leaves
  // exactly the record's size (header plus padded data) of FillByte at the end.
  RtlFillMemory(composed, size, aux.FillByte);
  RtlCopyMemory(composed, image, old.Offset);
  RtlCopyMemory(composed + old.Offset, image + behind, size - behind);
  *erasedLength = old.Length;
  return BTDISPLAY_RESULT_SUCCESS;
}

// Carries the link settings and the write retry and timing settings, so the write and any restore
// use the same values.
struct StoreWrite {
  ULONG UartFreqMHz, InitialBaud, TargetBaud;
  ULONG Attempts, RetryDelayMs, BlockDelayMs, BlockPostDelayMs;
};

// Writes `composed`; when that fails after the store was erased (and the
// device is still there), writes `original` back the same way. Returns the
// write's status and result code, whatever the restore does.
NTSTATUS WriteOrRestore(WDFDEVICE device, const StoreWrite& w, const UCHAR* composed, const UCHAR* original, ULONG size,
                        ULONG* resultCode, bool* restored) {
  *restored = false;
  ULONG written = 0;
  bool erased = false;
  const NTSTATUS status =
      WriteNvdsWithAttempts(device, w.UartFreqMHz, w.InitialBaud, w.TargetBaud, TRUE, FALSE, w.Attempts, w.RetryDelayMs,
                            w.BlockDelayMs, w.BlockPostDelayMs, composed, size, &written, resultCode, &erased);
  // No restore is attempted when the write fully succeeded, when the store was never erased (its
  // old contents are still there), or when the device is gone and could not be reached anyway.
  if ((NT_SUCCESS(status) && *resultCode == BTDISPLAY_RESULT_SUCCESS) || !erased ||
      *resultCode == BTDISPLAY_RESULT_DEVICE_GONE)
    return status;
  ULONG restoreResult = 0;
  // The restore writes the image that was read, using the same settings; its own status and result
  // only go to the trace, and `written` and `erased` are overwritten.
  const NTSTATUS restore =
      WriteNvdsWithAttempts(device, w.UartFreqMHz, w.InitialBaud, w.TargetBaud, TRUE, FALSE, w.Attempts, w.RetryDelayMs,
                            w.BlockDelayMs, w.BlockPostDelayMs, original, size, &written, &restoreResult, &erased);
  *restored = true;
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_DISPLAY, "NVDS write failed (0x%x); image read written back: 0x%x, 0x%x",
              *resultCode, restore, restoreResult);
  // The caller always gets the first write's status and result code, so a write that fails but is
  // restored correctly still reports failure, and `restored` is true whether or not the restore
  // worked.
  return status;
}

}  // namespace

NTSTATUS BTDisplayQNReadTaggedDataFromNVDS(WDFDEVICE device, const BTDisplayQNTagParams* params, UCHAR* destination,
                                           ULONG destinationSize, ULONG* dataLength, USHORT* imageCrc,
                                           ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  const AUX_STATE& aux = Aux(context);
  *dataLength = 0;
  *resultCode = BTDISPLAY_RESULT_SUCCESS;
  *imageCrc = 0;
  // A null destination is allowed only with a zero size, so a caller can first ask for the
  // record's length and then call again with a buffer.
  if (params == nullptr || (destination == nullptr && destinationSize != 0))
    return Report(resultCode, BTDISPLAY_RESULT_BAD_ARGUMENT, STATUS_INVALID_PARAMETER);
  if (!context->BasicCaps.HasDisplayModule)
    return Report(resultCode, BTDISPLAY_RESULT_NO_DISPLAY_MODULE, STATUS_INVALID_DEVICE_REQUEST);
  if (!GeometryUsable(aux)) return Report(resultCode, BTDISPLAY_RESULT_BAD_GEOMETRY, STATUS_INVALID_DEVICE_STATE);
  UCHAR* image = nullptr;
  ULONG length = 0;
  // The returned status is not used; failure is judged by the image pointer and the result code.
  BTDisplayQNReadNVDSWithRetryDelays(device, &params->Op, TRUE, TRUE, &image, aux.NvdsSize, &length, resultCode);
  if (image == nullptr || *resultCode != BTDISPLAY_RESULT_SUCCESS) {
    FreeImage(image);
    // A read that left the result at success but returned no image is still reported as a read
    // failure. Read problems go back in resultCode while the status stays STATUS_SUCCESS.
    if (*resultCode == BTDISPLAY_RESULT_SUCCESS) *resultCode = BTDISPLAY_RESULT_READ_FAILED;
    return STATUS_SUCCESS;
  }
  *imageCrc = Crc16(image, aux.NvdsSize);
  ULONG tagLength = 0, offset = 0;
  // `offset` is the start of the record, so the data begins one header further on.
  if (!IsTaggedDataPresent(device, image, aux.NvdsSize, params->Tag, &tagLength, nullptr, &offset)) {
    *resultCode = BTDISPLAY_RESULT_TAG_NOT_FOUND;
  } else if (destinationSize == 0) {
    *dataLength = tagLength;
  } else if (destinationSize < tagLength || offset + BTDISPLAY_RECORD_HEADER + tagLength > aux.NvdsSize) {
    *resultCode = BTDISPLAY_RESULT_NO_ROOM;
  } else {
    RtlCopyMemory(destination, image + offset + BTDISPLAY_RECORD_HEADER, tagLength);
    *dataLength = tagLength;
  }
  FreeImage(image);
  return STATUS_SUCCESS;
}

NTSTATUS BTDisplayQNWriteTaggedDataToNVDS(WDFDEVICE device, BTDisplayQNTagWriteParams* writeParams, BOOLEAN connect,
                                          BOOLEAN disconnect, BOOLEAN skipValidationBefore, BOOLEAN skipValidationAfter,
                                          ULONG* bytesWritten, ULONG* resultCode, USHORT* imageCrc) {
  PFDO_DATA context = FdoGetData(device);
  const AUX_STATE& aux = Aux(context);
  *bytesWritten = 0;
  *resultCode = BTDISPLAY_RESULT_SUCCESS;
  *imageCrc = 0;
  if (!context->BasicCaps.HasDisplayModule)
    return Report(resultCode, BTDISPLAY_RESULT_NO_DISPLAY_MODULE, STATUS_INVALID_DEVICE_REQUEST);
  if (!GeometryUsable(aux)) return Report(resultCode, BTDISPLAY_RESULT_BAD_GEOMETRY, STATUS_INVALID_DEVICE_STATE);
  // A tag of FillByte would be free space, not a record.
  if (writeParams == nullptr || writeParams->DataLength == 0 || writeParams->DataLength > BTDISPLAY_MAX_TAG_DATA ||
      writeParams->Op.Attempts > BTDISPLAY_MAX_TAGGED_ATTEMPTS || writeParams->Tag == aux.FillByte)
    return Report(resultCode, BTDISPLAY_RESULT_BAD_ARGUMENT, STATUS_INVALID_PARAMETER);
  const ULONG dataLength = writeParams->DataLength;
  // Fills the caller's Data buffer after the payload with FillByte up to BTDISPLAY_MAX_TAG_DATA,
  // so Data must hold that many bytes; the earlier length check keeps the fill count from
  // wrapping.
  RtlFillMemory(writeParams->Data + dataLength, BTDISPLAY_MAX_TAG_DATA - dataLength, aux.FillByte);

  const ULONG size = aux.NvdsSize;
  UCHAR* image = nullptr;
  UCHAR* composed = nullptr;
  ULONG length = 0;
  ULONG outcome = BTDISPLAY_RESULT_SUCCESS;
  const NTSTATUS read =
      BTDisplayQNReadNVDSWithRetryDelays(device, &writeParams->Op, connect, FALSE, &image, size, &length, resultCode);
  if (image == nullptr || !NT_SUCCESS(read) || *resultCode != BTDISPLAY_RESULT_SUCCESS) {
    // The reader's own result code is kept when it gave one; otherwise a missing image or a failed
    // status becomes READ_FAILED.
    outcome = *resultCode != BTDISPLAY_RESULT_SUCCESS ? *resultCode : BTDISPLAY_RESULT_READ_FAILED;
  } else if (!skipValidationBefore && !IsNVDSSpaceValid(device, image, size)) {
    outcome = BTDISPLAY_RESULT_IMAGE_INVALID;
  } else if ((composed = AllocateImage(size)) == nullptr) {
    outcome = BTDISPLAY_RESULT_NO_MEMORY;
  } else {
    outcome = ComposeTagWrite(aux, image, size, writeParams->Tag, writeParams->Data, dataLength, composed);
    // The edited image is checked before anything goes to the device, unless the caller skips it,
    // so an invalid result is never written.
    if (outcome == BTDISPLAY_RESULT_SUCCESS && !skipValidationAfter && !IsNVDSSpaceValid(device, composed, size))
      outcome = BTDISPLAY_RESULT_NEW_IMAGE_INVALID;
    bool restored = false;
    if (outcome == BTDISPLAY_RESULT_SUCCESS) {
      const StoreWrite w{writeParams->Op.UartFreqMHz,       writeParams->Op.InitialBaud,
                         writeParams->Op.TargetBaud,        writeParams->WriteAttempts,
                         writeParams->WriteRetryDelayMs,    writeParams->WriteBlockDelayMs,
                         writeParams->WriteBlockPostDelayMs};
      const NTSTATUS status = WriteOrRestore(device, w, composed, image, size, &outcome, &restored);
      // The CRC and byte count are set only when the write fully succeeded; after a failure, even
      // a restored one, both stay zero.
      if (NT_SUCCESS(status) && outcome == BTDISPLAY_RESULT_SUCCESS) {
        *imageCrc = Crc16(composed, size);
        *bytesWritten = dataLength;
      }
    }
    // The dump shows what the store was last written with.
    if (writeParams->DumpWriteImage != 0) DumpNvdsImage(device, u"Write", restored ? image : composed, size);
  }
  *resultCode = outcome;
  // Every failure is reported through resultCode, and the function itself always returns
  // STATUS_SUCCESS.
  if (disconnect) BTDisplayQNDisconnectFromTopboard(device);
  FreeImage(image);
  FreeImage(composed);
  return STATUS_SUCCESS;
}

NTSTATUS BTDisplayQNEraseTaggedDataFromNVDS(WDFDEVICE device, const BTDisplayQNTagEraseParams* eraseParams,
                                            ULONG* erasedLength, ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  const AUX_STATE& aux = Aux(context);
  *erasedLength = 0;
  *resultCode = BTDISPLAY_RESULT_SUCCESS;
  if (!context->BasicCaps.HasDisplayModule)
    return Report(resultCode, BTDISPLAY_RESULT_NO_DISPLAY_MODULE, STATUS_INVALID_DEVICE_REQUEST);
  if (!GeometryUsable(aux)) return Report(resultCode, BTDISPLAY_RESULT_BAD_GEOMETRY, STATUS_INVALID_DEVICE_STATE);
  if (eraseParams == nullptr || eraseParams->Tag == aux.FillByte)
    return Report(resultCode, BTDISPLAY_RESULT_BAD_ARGUMENT, STATUS_INVALID_PARAMETER);
  const ULONG size = aux.NvdsSize;
  // A single flag controls both the check of the image that was read and the check of the edited
  // image.
  const bool validate = eraseParams->Op.SkipValidation == 0;
  UCHAR* image = nullptr;
  UCHAR* composed = nullptr;
  ULONG length = 0;
  NTSTATUS status =
      BTDisplayQNReadNVDSWithRetryDelays(device, &eraseParams->Op, TRUE, FALSE, &image, size, &length, resultCode);
  // A read that returned success but gave no image, or gave a failure result, is turned into a
  // failed status here, so it skips the edit below.
  if (NT_SUCCESS(status) && (image == nullptr || *resultCode != BTDISPLAY_RESULT_SUCCESS)) {
    status = STATUS_UNSUCCESSFUL;
    if (*resultCode == BTDISPLAY_RESULT_SUCCESS) *resultCode = BTDISPLAY_RESULT_READ_FAILED;
  }
  // If the read itself failed, the reader's result code and status are returned unchanged.
  if (NT_SUCCESS(status)) {
    ULONG outcome = BTDISPLAY_RESULT_SUCCESS;
    if (validate && !IsNVDSSpaceValid(device, image, size)) {
      outcome = BTDISPLAY_RESULT_IMAGE_INVALID;
    } else if ((composed = AllocateImage(size)) == nullptr) {
      outcome = BTDISPLAY_RESULT_NO_MEMORY;
    } else {
      outcome = ComposeTagErase(aux, image, size, eraseParams->Tag, composed, erasedLength);
      if (outcome == BTDISPLAY_RESULT_SUCCESS && validate && !IsNVDSSpaceValid(device, composed, size))
        outcome = BTDISPLAY_RESULT_IMAGE_INVALID;
    }
    bool restored = false;
    if (outcome == BTDISPLAY_RESULT_SUCCESS) {
      const StoreWrite w{eraseParams->Op.UartFreqMHz,       eraseParams->Op.InitialBaud,
                         eraseParams->Op.TargetBaud,        eraseParams->WriteAttempts,
                         eraseParams->WriteRetryDelayMs,    eraseParams->WriteBlockDelayMs,
                         eraseParams->WriteBlockPostDelayMs};
      status = WriteOrRestore(device, w, composed, image, size, &outcome, &restored);
      // ComposeTagErase already set the erased length, so it is cleared again when the write or
      // the result code fails.
      if (!NT_SUCCESS(status) || outcome != BTDISPLAY_RESULT_SUCCESS) *erasedLength = 0;
    } else {
      // Refusals before any write are mapped to a status: out of memory becomes
      // STATUS_INSUFFICIENT_RESOURCES, and everything else becomes STATUS_UNSUCCESSFUL.
      status = outcome == BTDISPLAY_RESULT_NO_MEMORY ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
      *erasedLength = 0;
    }
    // A dump is possible only once a composed buffer exists; after a restore it shows the image
    // that was read, because that is what the store was last written with.
    if (composed != nullptr && eraseParams->DumpEraseImage != 0)
      DumpNvdsImage(device, u"Erase", restored ? image : composed, size);
    *resultCode = outcome;
  }
  // The link is always taken down here after an erase, whatever happened, whereas a tagged write
  // leaves this to its caller's flag.
  BTDisplayQNDisconnectFromTopboard(device);
  FreeImage(image);
  FreeImage(composed);
  return status;
}
