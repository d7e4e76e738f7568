// The whole store: read in chunks, erase, write back block by block, each
// also with attempts and delays.
#include "core/trace.h"
#include "display_util.h"
#include "nvds.h"
#include "nvds_dump.h"
#include "nvds_internal.h"

using namespace btdisplay;

namespace {

// The loader's three information words (0x36, 0x37, 0x38), for the trace only.
void TraceChipInformation(LinkBuffers& b) {
  // Each information word is requested in turn; a failed request is traced with a value of zero
  // and the loop goes on.
  for (UCHAR command = BTDISPLAY_CHIP_INFO_FIRST; command <= BTDISPLAY_CHIP_INFO_LAST; ++command) {
    ULONG received = 0;
    const NTSTATUS status =
        BTDisplayQNSendCommandAndReadResponse(b.Device, BTDISPLAY_COMMAND_TIMEOUT_MS, command, nullptr, 0, TRUE, TRUE,
                                              4, FALSE, b.Tx, b.Size, b.Rx, b.Size, &received, b.Expected, b.Size);
    // The word's four bytes sit six bytes into the response, the same offset the chunk read copies
    // data from, and they are assembled little-endian.
    const UCHAR* v = b.Rx + 6;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DISPLAY, "chip word 0x%02x: 0x%x (0x%08x)", command, status,
                NT_SUCCESS(status) ? v[0] | (v[1] << 8) | (v[2] << 16) | (static_cast<ULONG>(v[3]) << 24) : 0u);
  }
}

// Traced after a short read and after a failed block, to record how much room the UART bridge
// reports at that moment.
void TraceBridgeRoom(WDFDEVICE device) {
  ULONG room = 0;
  const NTSTATUS status = BTDisplayQNGetNumBytesInUARTBuffer(device, &room);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DISPLAY, "bridge buffer room %u (0x%x)", room, status);
}

}  // namespace

// With imageSize 0 the call only reports NvdsSize, before any geometry check and without traffic.
// Otherwise a new buffer is read; on success it is handed to *image. Any failure, including a
// nonzero result code under a success status, frees the buffer and zeroes imageLength.
NTSTATUS BTDisplayQNReadNVDS(WDFDEVICE device, ULONG uartFreqMHz, ULONG initialBaud, ULONG targetBaud, BOOLEAN connect,
                             BOOLEAN disconnect, BOOLEAN skipValidation, BOOLEAN dumpToFile, UCHAR** image,
                             ULONG imageSize, ULONG* imageLength, ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  const AUX_STATE& aux = Aux(context);
  *imageLength = 0;
  *resultCode = BTDISPLAY_RESULT_SUCCESS;
  if (!context->BasicCaps.HasDisplayModule)
    return Report(resultCode, BTDISPLAY_RESULT_NO_DISPLAY_MODULE, STATUS_INVALID_DEVICE_REQUEST);
  // From here on, *image is non-null only when a finished read is handed over.
  if (image != nullptr) *image = nullptr;
  if (imageSize == 0) {
    *imageLength = aux.NvdsSize;
    return STATUS_SUCCESS;
  }
  if (imageSize < aux.NvdsSize) return Report(resultCode, BTDISPLAY_RESULT_BAD_ARGUMENT, STATUS_INVALID_PARAMETER);
  if (!GeometryUsable(aux)) return Report(resultCode, BTDISPLAY_RESULT_NO_MEMORY, STATUS_INVALID_DEVICE_STATE);
  UCHAR* buffer = AllocateImage(aux.NvdsSize);
  if (buffer == nullptr) return Report(resultCode, BTDISPLAY_RESULT_NO_MEMORY, STATUS_INSUFFICIENT_RESOURCES);
  FineTimer fineTimer;
  LinkBuffers b(device);
  NTSTATUS status = b.Take();
  if (!NT_SUCCESS(status)) {
    *resultCode = BTDISPLAY_RESULT_NO_MEMORY;
    FreeImage(buffer);
    return status;
  }
  // Without connect, the read uses the link in whatever state the caller left it.
  if (connect) {
    status = ConnectWith(b, uartFreqMHz, initialBaud, targetBaud);
    if (!NT_SUCCESS(status)) *resultCode = BTDISPLAY_RESULT_CONNECT_FAILED;
  }
  if (NT_SUCCESS(status)) {
    TraceChipInformation(b);
    status = BTDisplayQNReadNVDSPostConnectSetup(device, skipValidation, dumpToFile, b.Tx, b.Size, b.Rx, b.Size,
                                                 b.Expected, b.Size, buffer, aux.NvdsSize, imageLength, resultCode);
  }
  // The disconnection runs whether or not the read succeeded.
  if (disconnect) BTDisplayQNDisconnectFromTopboard(device);
  if (!NT_SUCCESS(status) || *resultCode != BTDISPLAY_RESULT_SUCCESS) {
    FreeImage(buffer);
    *imageLength = 0;
  } else if (image != nullptr) {
    *image = buffer;
  } else {
    // With a null image the read is done but its buffer cannot be handed over, so it is freed and
    // the call fails.
    FreeImage(buffer);
    status = STATUS_INVALID_PARAMETER;
  }
  return status;
}

// Sets the chip's address to 0, then asks for chunks of at most NvdsReadChunk bytes until the
// whole store is in or BTDISPLAY_READ_BUDGET_MS runs out. A spent budget leaves a short image
// under a success status; callers detect it by bytesRead being below NvdsSize.
NTSTATUS BTDisplayQNReadNVDSPostConnectSetup(WDFDEVICE device, BOOLEAN skipValidation, BOOLEAN dumpToFile, UCHAR* tx,
                                             ULONG txSize, UCHAR* rx, ULONG rxSize, UCHAR* expected, ULONG expectedSize,
                                             UCHAR* destination, ULONG destinationSize, ULONG* bytesRead,
                                             ULONG* resultCode) {
  const AUX_STATE& aux = Aux(FdoGetData(device));
  *bytesRead = 0;
  *resultCode = BTDISPLAY_RESULT_SUCCESS;
  if (!GeometryUsable(aux)) return Report(resultCode, BTDISPLAY_RESULT_BAD_GEOMETRY, STATUS_INVALID_DEVICE_STATE);
  if (destination == nullptr || destinationSize < aux.NvdsSize)
    return Report(resultCode, BTDISPLAY_RESULT_BAD_ARGUMENT, STATUS_INVALID_PARAMETER);
  // Each response carries BTDISPLAY_FRAME_OVERHEAD bytes around its data, so the chunk buffer is
  // sized to hold both.
  const ULONG chunkSize = aux.NvdsReadChunk + BTDISPLAY_FRAME_OVERHEAD;
  auto* chunk = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, chunkSize, QB70_POOL_TAG));
  if (chunk == nullptr) return Report(resultCode, BTDISPLAY_RESULT_NO_MEMORY, STATUS_SUCCESS);
  const UCHAR zero[4] = {};
  ULONG received = 0;
  NTSTATUS status = BTDisplayQNSendCommandAndReadResponse(
      device, BTDISPLAY_COMMAND_TIMEOUT_MS, BTDISPLAY_CHIP_SET_ADDRESS, zero, sizeof zero, FALSE, FALSE, 0, FALSE, tx,
      txSize, rx, rxSize, &received, expected, expectedSize);
  if (!NT_SUCCESS(status)) *resultCode = BTDISPLAY_RESULT_READ_SELECT_FAILED;

  // The chip hands the store out in order after 0x3B: no addresses here.
  ULONG remaining = aux.NvdsSize;
  const ULONGLONG start = NowMs();
  // The budget is checked only between chunks, so a chunk that has started still runs to its own
  // BTDISPLAY_READ_CHUNK_TIMEOUT_MS.
  while (NT_SUCCESS(status) && remaining > 0 && ElapsedMs(start) < BTDISPLAY_READ_BUDGET_MS) {
    // Example: with NvdsReadChunk 1000 and NvdsSize 2560, the chunks asked for are 1000, 1000 and
    // 560 bytes.
    const ULONG n = remaining < aux.NvdsReadChunk ? remaining : aux.NvdsReadChunk;
    // The count goes out little-endian: 560 becomes 0x30, 0x02, 0, 0.
    const UCHAR count[4] = {static_cast<UCHAR>(n), static_cast<UCHAR>(n >> 8), static_cast<UCHAR>(n >> 16),
                            static_cast<UCHAR>(n >> 24)};
    status = BTDisplayQNSendCommandAndReadResponse(device, BTDISPLAY_READ_CHUNK_TIMEOUT_MS, BTDISPLAY_CHIP_READ, count,
                                                   sizeof count, TRUE, TRUE, n, FALSE, tx, txSize, chunk, chunkSize,
                                                   &received, expected, expectedSize);
    if (!NT_SUCCESS(status)) {
      *resultCode = BTDISPLAY_RESULT_READ_FAILED;
    } else if (received != n + BTDISPLAY_FRAME_OVERHEAD) {
      *resultCode = BTDISPLAY_RESULT_WRONG_LENGTH;
      status = STATUS_UNSUCCESSFUL;
    } else if (*bytesRead + n > destinationSize) {
      *resultCode = BTDISPLAY_RESULT_NO_ROOM;
      status = STATUS_UNSUCCESSFUL;
    } else {
      RtlCopyMemory(destination + *bytesRead, chunk + 6, n);
      *bytesRead += n;
      remaining -= n;
    }
  }
  ExFreePoolWithTag(chunk, QB70_POOL_TAG);
  if (remaining != 0 && NT_SUCCESS(status))
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "NVDS read budget spent after %u bytes", *bytesRead);

  // The dump holds the bytes as read, because validation that follows may set stray free-space
  // bytes in the buffer back to FillByte.
  if (dumpToFile && *bytesRead > 0) DumpNvdsImage(device, u"Read", destination, *bytesRead);
  // Validation covers bytesRead bytes, which fall below NvdsSize after a spent budget; a read that
  // failed is not validated.
  if (!skipValidation && NT_SUCCESS(status) && !IsNVDSSpaceValid(device, destination, *bytesRead)) {
    *resultCode = BTDISPLAY_RESULT_IMAGE_INVALID;
    status = STATUS_UNSUCCESSFUL;
  }
  return status;
}

// Each attempt is a full BTDisplayQNReadNVDS. A failed or short image is freed, and if
// disconnecting succeeds the next attempt reconnects. Only an image of exactly NvdsSize bytes is
// kept, and it is handed over after PostDelayMs.
NTSTATUS BTDisplayQNReadNVDSWithRetryDelays(WDFDEVICE device, const BTDisplayQNOpParams* params, BOOLEAN connect,
                                            BOOLEAN disconnect, UCHAR** image, ULONG imageSize, ULONG* imageLength,
                                            ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  const AUX_STATE& aux = Aux(context);
  *imageLength = 0;
  *resultCode = BTDISPLAY_RESULT_SUCCESS;
  if (image != nullptr) *image = nullptr;
  if (!context->BasicCaps.HasDisplayModule)
    return Report(resultCode, BTDISPLAY_RESULT_NO_DISPLAY_MODULE, STATUS_INVALID_DEVICE_REQUEST);
  if (!GeometryUsable(aux) || imageSize < aux.NvdsSize)
    return Report(resultCode, BTDISPLAY_RESULT_BAD_GEOMETRY, STATUS_INVALID_DEVICE_STATE);
  if (params == nullptr || image == nullptr)
    return Report(resultCode, BTDISPLAY_RESULT_BAD_ARGUMENT, STATUS_INVALID_PARAMETER);
  BOOLEAN connectNext = connect;
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG attempt = 1; attempt <= params->Attempts; ++attempt) {
    UCHAR* read = nullptr;
    status = BTDisplayQNReadNVDS(device, params->UartFreqMHz, params->InitialBaud, params->TargetBaud, connectNext,
                                 disconnect, params->SkipValidation != 0, params->DumpToFile != 0, &read, imageSize,
                                 imageLength, resultCode);
    // A device that has gone away ends all attempts at once, with its own result code.
    if (DeviceGone(status)) {
      FreeImage(read);
      *imageLength = 0;
      *resultCode = BTDISPLAY_RESULT_DEVICE_GONE;
      return status;
    }
    if (!NT_SUCCESS(status) || *resultCode != BTDISPLAY_RESULT_SUCCESS) {
      FreeImage(read);
      *imageLength = 0;
      // A failed attempt moves on without RetryDelayMs, which only a short read waits. When
      // disconnecting fails, connectNext keeps its value, so the next attempt reconnects only if
      // connect was given or an earlier attempt set it.
      if (NT_SUCCESS(BTDisplayQNDisconnectFromTopboard(device))) connectNext = TRUE;
      continue;
    }
    if (*imageLength == aux.NvdsSize) {
      SleepMs(params->PostDelayMs);
      *image = read;
      return STATUS_SUCCESS;
    }
    // Short: the read ran out of its time budget.
    TraceBridgeRoom(device);
    FreeImage(read);
    *imageLength = 0;
    SleepMs(params->RetryDelayMs);
    if (NT_SUCCESS(BTDisplayQNDisconnectFromTopboard(device))) connectNext = TRUE;
  }
  // No image: every attempt came back short (or none was made).
  if (NT_SUCCESS(status) && *resultCode == BTDISPLAY_RESULT_SUCCESS) *resultCode = BTDISPLAY_RESULT_WRONG_LENGTH;
  return status;
}

// Connects when asked, sets the address to 0, then issues the erase command with the word 1. The
// link is left up, which is what BTDisplayQNWriteNVDS, which does not connect, expects to find.
NTSTATUS BTDisplayQNEraseNVDS(WDFDEVICE device, ULONG uartFreqMHz, ULONG initialBaud, ULONG targetBaud, BOOLEAN connect,
                              ULONG timeoutMs, ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  *resultCode = BTDISPLAY_RESULT_SUCCESS;
  if (!context->BasicCaps.HasDisplayModule)
    return Report(resultCode, BTDISPLAY_RESULT_NO_DISPLAY_MODULE, STATUS_INVALID_DEVICE_REQUEST);
  FineTimer fineTimer;
  LinkBuffers b(device);
  NTSTATUS status = b.Take();
  if (!NT_SUCCESS(status)) return Report(resultCode, BTDISPLAY_RESULT_NO_MEMORY, status);
  if (!GeometryUsable(Aux(context)))
    return Report(resultCode, BTDISPLAY_RESULT_BAD_GEOMETRY, STATUS_INVALID_DEVICE_STATE);
  if (connect) {
    status = ConnectWith(b, uartFreqMHz, initialBaud, targetBaud);
    if (!NT_SUCCESS(status)) return Report(resultCode, BTDISPLAY_RESULT_CONNECT_FAILED, status);
  }
  status = ChipWordCommand(b, timeoutMs, BTDISPLAY_CHIP_SET_ADDRESS, 0, FALSE);
  if (!NT_SUCCESS(status)) return Report(resultCode, BTDISPLAY_RESULT_ERASE_SELECT_FAILED, status);
  status = ChipWordCommand(b, timeoutMs, BTDISPLAY_CHIP_ERASE, 1, TRUE);
  if (!NT_SUCCESS(status)) *resultCode = BTDISPLAY_RESULT_ERASE_FAILED;
  return status;
}

// Every attempt connects anew and each failed one disconnects. The link is disconnected again at
// the end, even after success. With attempts 0 only that final disconnection runs, and both the
// status and the result code stay success.
NTSTATUS BTDisplayQNEraseNVDSWithRetryDelays(WDFDEVICE device, ULONG uartFreqMHz, ULONG initialBaud, ULONG targetBaud,
                                             ULONG attempts, ULONG timeoutMs, ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  *resultCode = BTDISPLAY_RESULT_SUCCESS;
  if (!context->BasicCaps.HasDisplayModule)
    return Report(resultCode, BTDISPLAY_RESULT_NO_DISPLAY_MODULE, STATUS_INVALID_DEVICE_REQUEST);
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG attempt = 1; attempt <= attempts; ++attempt) {
    status = BTDisplayQNEraseNVDS(device, uartFreqMHz, initialBaud, targetBaud, TRUE, timeoutMs, resultCode);
    if (NT_SUCCESS(status)) break;
    if (DeviceGone(status)) {
      *resultCode = BTDISPLAY_RESULT_DEVICE_GONE;
      break;
    }
    BTDisplayQNDisconnectFromTopboard(device);
  }
  BTDisplayQNDisconnectFromTopboard(device);
  return status;
}

// Example: with NvdsWriteBlock 256, lengths 4, 8 up to 256 pass, while 0, 6 and 260 are rejected
// before any traffic.
NTSTATUS BTDisplayQNWriteData(WDFDEVICE device, ULONG uartFreqMHz, ULONG initialBaud, ULONG targetBaud, ULONG timeoutMs,
                              ULONG postDelayMs, const UCHAR* data, ULONG length, ULONG* bytesWritten,
                              ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  *bytesWritten = 0;
  *resultCode = BTDISPLAY_RESULT_SUCCESS;
  if (!context->BasicCaps.HasDisplayModule)
    return Report(resultCode, BTDISPLAY_RESULT_NO_DISPLAY_MODULE, STATUS_INVALID_DEVICE_REQUEST);
  if (data == nullptr || length == 0 || length > Aux(context).NvdsWriteBlock || length % 4 != 0)
    return Report(resultCode, BTDISPLAY_RESULT_BAD_ARGUMENT, STATUS_INVALID_DEVICE_REQUEST);
  FineTimer fineTimer;
  LinkBuffers b(device);
  NTSTATUS status = b.Take();
  if (!NT_SUCCESS(status)) return Report(resultCode, BTDISPLAY_RESULT_NO_MEMORY, status);
  ULONG received = 0;
  // No address travels with the block: BTDisplayQNWriteNVDS sets address 0 once and then sends its
  // blocks in order.
  status =
      BTDisplayQNSendCommandAndReadResponse(device, timeoutMs, BTDISPLAY_CHIP_WRITE_BLOCK, data, length, FALSE, FALSE,
                                            0, TRUE, b.Tx, b.Size, b.Rx, b.Size, &received, b.Expected, b.Size);
  if (NT_SUCCESS(status)) {
    *bytesWritten = length;
    SleepMs(postDelayMs);
    return status;
  }
  // The caller's next block finds the link up again.
  *resultCode = BTDISPLAY_RESULT_BLOCK_WRITE_FAILED;
  // Reconnecting happens only if disconnecting succeeded; the connect's own result is not checked,
  // and the block's failure status is what returns.
  if (NT_SUCCESS(BTDisplayQNDisconnectFromTopboard(device))) ConnectWith(b, uartFreqMHz, initialBaud, targetBaud);
  return status;
}

// Needs the link up and the store erased, as BTDisplayQNEraseNVDS leaves them. It sets program
// mode and address 0, then sends the image in blocks of NvdsWriteBlock bytes, waiting blockDelayMs
// after each block.
NTSTATUS BTDisplayQNWriteNVDS(WDFDEVICE device, ULONG uartFreqMHz, ULONG initialBaud, ULONG targetBaud,
                              ULONG failDelayMs, ULONG blockDelayMs, ULONG blockPostDelayMs, const UCHAR* image,
                              ULONG length, ULONG* bytesWritten, ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  const AUX_STATE& aux = Aux(context);
  *bytesWritten = 0;
  *resultCode = BTDISPLAY_RESULT_SUCCESS;
  if (!context->BasicCaps.HasDisplayModule)
    return Report(resultCode, BTDISPLAY_RESULT_NO_DISPLAY_MODULE, STATUS_INVALID_DEVICE_REQUEST);
  if (image == nullptr || length != aux.NvdsSize)
    return Report(resultCode, BTDISPLAY_RESULT_BAD_ARGUMENT, STATUS_INVALID_PARAMETER);
  FineTimer fineTimer;
  LinkBuffers b(device);
  NTSTATUS status = b.Take();
  if (!NT_SUCCESS(status)) return Report(resultCode, BTDISPLAY_RESULT_NO_MEMORY, status);
  if (!GeometryUsable(aux) || aux.NvdsWriteBlock == 0)
    return Report(resultCode, BTDISPLAY_RESULT_BAD_ARGUMENT, STATUS_INVALID_DEVICE_STATE);
  status = ChipWordCommand(b, BTDISPLAY_COMMAND_TIMEOUT_MS, BTDISPLAY_CHIP_PROGRAM_MODE, 1, FALSE);
  if (!NT_SUCCESS(status)) return Report(resultCode, BTDISPLAY_RESULT_WRITE_MODE_FAILED, status);
  status = ChipWordCommand(b, BTDISPLAY_COMMAND_TIMEOUT_MS, BTDISPLAY_CHIP_SET_ADDRESS, 0, FALSE);
  if (!NT_SUCCESS(status)) return Report(resultCode, BTDISPLAY_RESULT_WRITE_SELECT_FAILED, status);
  // Example: NvdsSize 2560 with NvdsWriteBlock 1024 gives blocks of 1024, 1024 and 512 bytes at
  // offsets 0, 1024 and 2048.
  const ULONG block = aux.NvdsWriteBlock < length ? aux.NvdsWriteBlock : length;
  for (ULONG offset = 0; offset < length; offset += block) {
    const ULONG n = length - offset < block ? length - offset : block;
    ULONG written = 0;
    status = BTDisplayQNWriteData(device, uartFreqMHz, initialBaud, targetBaud, BTDISPLAY_BLOCK_WRITE_TIMEOUT_MS,
                                  blockPostDelayMs, image + offset, n, &written, resultCode);
    // A failed block stops the whole write after failDelayMs. BTDisplayQNWriteData has already
    // tried to reconnect, but the write does not resume here; the caller's next attempt erases
    // again.
    if (!NT_SUCCESS(status) || *resultCode != BTDISPLAY_RESULT_SUCCESS) {
      SleepMs(failDelayMs);
      TraceBridgeRoom(device);
      return status;
    }
    // bytesWritten counts only blocks that were accepted in full.
    if (written < n) return Report(resultCode, BTDISPLAY_RESULT_BLOCK_WRITE_FAILED, STATUS_UNSUCCESSFUL);
    *bytesWritten += written;
    SleepMs(blockDelayMs);
  }
  return STATUS_SUCCESS;
}

// Each attempt erases the store, then writes the whole image. erased records that some erase
// succeeded, so the caller can tell that a failure may have left the store blank.
NTSTATUS btdisplay::WriteNvdsWithAttempts(WDFDEVICE device, ULONG uartFreqMHz, ULONG initialBaud, ULONG targetBaud,
                                          BOOLEAN connect, BOOLEAN disconnect, ULONG attempts, ULONG retryDelayMs,
                                          ULONG blockDelayMs, ULONG blockPostDelayMs, const UCHAR* image, ULONG length,
                                          ULONG* bytesWritten, ULONG* resultCode, bool* erased) {
  PFDO_DATA context = FdoGetData(device);
  const AUX_STATE& aux = Aux(context);
  *bytesWritten = 0;
  *resultCode = BTDISPLAY_RESULT_SUCCESS;
  *erased = false;
  if (!context->BasicCaps.HasDisplayModule)
    return Report(resultCode, BTDISPLAY_RESULT_NO_DISPLAY_MODULE, STATUS_INVALID_DEVICE_REQUEST);
  if (!GeometryUsable(aux)) return Report(resultCode, BTDISPLAY_RESULT_BAD_GEOMETRY, STATUS_INVALID_DEVICE_STATE);
  // A longer buffer is accepted, but only its first NvdsSize bytes are written.
  if (image == nullptr || length < aux.NvdsSize)
    return Report(resultCode, BTDISPLAY_RESULT_BAD_ARGUMENT, STATUS_INVALID_DEVICE_STATE);
  BOOLEAN connectNext = connect;
  bool written = false;
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG attempt = 1; attempt <= attempts && !written; ++attempt) {
    *bytesWritten = 0;
    // The first attempt connects only when connect was given; after a failure, the next one
    // connects if the disconnection succeeded.
    status = BTDisplayQNEraseNVDS(device, uartFreqMHz, initialBaud, targetBaud, connectNext,
                                  BTDISPLAY_STORE_ERASE_TIMEOUT_MS, resultCode);
    if (DeviceGone(status)) {
      *resultCode = BTDISPLAY_RESULT_DEVICE_GONE;
      break;
    }
    if (!NT_SUCCESS(status)) {
      SleepMs(retryDelayMs);
      if (NT_SUCCESS(BTDisplayQNDisconnectFromTopboard(device))) connectNext = TRUE;
      continue;
    }
    *erased = true;
    status = BTDisplayQNWriteNVDS(device, uartFreqMHz, initialBaud, targetBaud, retryDelayMs, blockDelayMs,
                                  blockPostDelayMs, image, aux.NvdsSize, bytesWritten, resultCode);
    if (DeviceGone(status)) {
      *resultCode = BTDISPLAY_RESULT_DEVICE_GONE;
      break;
    }
    if (NT_SUCCESS(status) && *resultCode == BTDISPLAY_RESULT_SUCCESS) {
      // A write with a success status but fewer than NvdsSize bytes is retried after retryDelayMs
      // without disconnecting, so the next erase uses the link as it stands.
      written = *bytesWritten == aux.NvdsSize;
      if (!written) {
        *bytesWritten = 0;
        *resultCode = BTDISPLAY_RESULT_BLOCK_WRITE_FAILED;
        SleepMs(retryDelayMs);
      }
      continue;
    }
    *bytesWritten = 0;
    SleepMs(retryDelayMs);
    if (NT_SUCCESS(BTDisplayQNDisconnectFromTopboard(device))) connectNext = TRUE;
  }
  // A device that has gone away also lands here: the status becomes STATUS_UNSUCCESSFUL, while the
  // result code stays BTDISPLAY_RESULT_DEVICE_GONE.
  if (!written) {
    status = STATUS_UNSUCCESSFUL;
    // No attempt succeeded: never report that as success.
    if (*resultCode == BTDISPLAY_RESULT_SUCCESS) *resultCode = BTDISPLAY_RESULT_BLOCK_WRITE_FAILED;
  }
  if (disconnect) BTDisplayQNDisconnectFromTopboard(device);
  return status;
}

NTSTATUS BTDisplayQNWriteNVDSWithRetryDelays(WDFDEVICE device, ULONG uartFreqMHz, ULONG initialBaud, ULONG targetBaud,
                                             BOOLEAN connect, BOOLEAN disconnect, ULONG attempts, ULONG retryDelayMs,
                                             ULONG blockDelayMs, ULONG blockPostDelayMs, const UCHAR* image,
                                             ULONG length, ULONG* bytesWritten, ULONG* resultCode) {
  // The erased flag is dropped here, so a caller of this wrapper cannot tell whether a failure
  // left the store blank.
  bool erased = false;
  return WriteNvdsWithAttempts(device, uartFreqMHz, initialBaud, targetBaud, connect, disconnect, attempts,
                               retryDelayMs, blockDelayMs, blockPostDelayMs, image, length, bytesWritten, resultCode,
                               &erased);
}
