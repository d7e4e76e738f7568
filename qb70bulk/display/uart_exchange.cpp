// Talking to the chip over the link: the paced sender, the frame exchange
// through the targeted capture, and the chip's command frames.
#include "core/driver.h"
#include "core/trace.h"
#include "display_util.h"
#include "firmware/bulk_protocol.h"
#include "topboard_link.h"

using namespace btdisplay;

namespace {

constexpr ULONG kRoomPollLimitMs = 500;

// Both values change inside TargetedLock, so code that reads them under that lock sees the code
// and the flag from the same call.
void SetUartCapture(PFDO_DATA context, LONG code, LONG enabled) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&context->TargetedLock, &handle);
  InterlockedExchange(&context->TargetedCode, code);
  InterlockedExchange(&context->TargetedCaptureEnabled, enabled);
  KeReleaseInStackQueuedSpinLock(&handle);
}

// Polls the bridge until it has room for `packetLength` bytes, for at most
// the poll limit; `room` tells whether it came. Fails with a failing request.
NTSTATUS WaitForRoom(WDFDEVICE device, const AUX_STATE& aux, ULONG packetLength, bool* room) {
  *room = false;
  // The first query comes before any sleep. The limit is checked only after a sleep, so once it
  // has passed the call returns success with room still false.
  const ULONGLONG start = NowMs();
  for (;;) {
    ULONG free = 0;
    const NTSTATUS status = BTDisplayQNGetNumBytesInUARTBuffer(device, &free);
    if (!NT_SUCCESS(status)) return status;
    if (free >= packetLength) {
      *room = true;
      return STATUS_SUCCESS;
    }
    SleepMs(HalfPollMs(aux));
    if (ElapsedMs(start) >= kRoomPollLimitMs) return STATUS_SUCCESS;
  }
}

// Appends the UART bytes of every captured packet to rx, in order. Returns
// true when collection is over: enough bytes arrived, or more than rx holds.
bool TakeCapturedPackets(PFDO_DATA context, UCHAR* rx, ULONG rxSize, ULONG expectedLength, ULONG* receivedLength,
                         bool* overflow) {
  // Entries that do not start with the UART packet code are still taken off FilledList and handed
  // back to ReadyList unread.
  const UCHAR code = static_cast<UCHAR>(Aux(context).UartPacketCode);
  bool over = false;
  while (!over) {
    BULK_BUFFER_ENTRY* entry = TakeHeadEntry(&context->FilledList, &context->FilledListLock, &context->FilledCount);
    if (entry == nullptr) break;
    const ULONG length = static_cast<ULONG>(entry->ReceivedLength);
    // The code byte is dropped, so a 20-byte entry adds 19 bytes, and an entry needs two bytes to
    // carry any UART byte at all.
    if (entry->Buffer != nullptr && length >= 2 && entry->Buffer[0] == code) {
      const ULONG bytes = length - 1;
      if (*receivedLength + bytes > rxSize) {
        *overflow = true;  // nothing copied; the count still tells how much came
      } else {
        RtlCopyMemory(rx + *receivedLength, entry->Buffer + 1, bytes);
      }
      *receivedLength += bytes;
      // With expectedLength 6, two matching 4-byte entries add 3 bytes each and the second stops
      // the loop; filled entries after it stay queued.
      over = *overflow || *receivedLength >= expectedLength;
    }
    AppendTailEntry(&context->ReadyList, &context->ReadyListLock, &context->ReadyCount, entry);
  }
  return over;
}

bool AnswerMatches(const UCHAR* rx, const UCHAR* expected, const UCHAR* mask, ULONG count) {
  for (ULONG i = 0; i < count; ++i)
    if ((rx[i] & mask[i]) != (expected[i] & mask[i])) return false;
  return true;
}

}  // namespace

// bytesWritten counts data bytes only, never added envelope bytes. If BTDISPLAY_PACKET_DATA were
// 60 and length 100, the packets would be bytes 0–59 as given, then the envelope byte followed by
// bytes 60–99.
NTSTATUS BTDisplayQNSendDataRespectingBaudRate(WDFDEVICE device, ULONG timeoutMs, const UCHAR* data, ULONG length,
                                               ULONG* bytesWritten) {
  PFDO_DATA context = FdoGetData(device);
  const AUX_STATE& aux = Aux(context);
  *bytesWritten = 0;
  UCHAR* packet = nullptr;
  NTSTATUS status = AllocateBulkBuffer(device, &packet);
  if (!NT_SUCCESS(status)) return status;
  ULONG remaining = length;
  const ULONGLONG start = NowMs();
  // A timeout can end the loop while status is still success; the final comparison then turns the
  // short count into a failure.
  while (remaining > 0 && ElapsedMs(start) < timeoutMs) {
    // The first packet is the caller's bytes as they are (they begin with
    // the envelope byte); every later one gets an envelope byte of its own.
    const ULONG chunk = remaining < BTDISPLAY_PACKET_DATA ? remaining : BTDISPLAY_PACKET_DATA;
    const bool first = remaining == length;
    ULONG packetLength = 0;
    if (!first) packet[packetLength++] = static_cast<UCHAR>(aux.UartPacketCode);
    RtlCopyMemory(packet + packetLength, data + (length - remaining), chunk);
    packetLength += chunk;

    bool room = false;
    status = WaitForRoom(device, aux, packetLength, &room);
    if (!NT_SUCCESS(status)) break;
    if (!room) continue;  // build the same packet again
    ULONG written = 0;
    status = FirmwareSendBulk(device, packet, packetLength, timeoutMs, &written);
    if (NT_SUCCESS(status) && written < packetLength) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) break;
    *bytesWritten += chunk;
    remaining -= chunk;
  }
  FreeBulkBuffer(device, packet);
  if (!NT_SUCCESS(status)) return status;
  return *bytesWritten == length ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Holds TargetedMutex for the whole exchange: flush old captures, turn capture on, send, gather
// UART bytes until expectedLength arrive or time runs out, compare under mask, turn capture off
// and flush again.
NTSTATUS BTDisplayQNSendCommandAndAwaitResponseOverBulk(WDFDEVICE device, ULONG timeoutMs, const UCHAR* frame,
                                                        ULONG frameLength, UCHAR* rx, ULONG rxSize,
                                                        ULONG expectedLength, ULONG* receivedLength,
                                                        const UCHAR* expected, ULONG expectedCount, const UCHAR* mask,
                                                        ULONG maskSize) {
  PFDO_DATA context = FdoGetData(device);
  const AUX_STATE& aux = Aux(context);
  *receivedLength = 0;
  // The whole expected answer must fit rx: it is compared there.
  if (frameLength == 0 || expectedLength == 0 || expectedCount == 0 || expectedCount > expectedLength ||
      expectedLength > rxSize)
    return STATUS_INVALID_PARAMETER;
  // Time spent waiting for the mutex and sending the frame counts against timeoutMs.
  const ULONGLONG start = NowMs();

  // From here on the reader keeps every UART packet for this exchange.
  LockMutex(&context->TargetedMutex);
  // Capture is off while old filled buffers go back to ReadyList, so nothing from before this
  // exchange is read as its answer. It is turned on again before the send so that no answer byte
  // is missed.
  SetUartCapture(context, static_cast<LONG>(aux.UartPacketCode), 0);
  TransferAllFilledTargetedBulkBuffersToReadyList(device);
  SetUartCapture(context, static_cast<LONG>(aux.UartPacketCode), 1);

  NTSTATUS status;
  // A frame under one packet goes out as one write unless every write must check free space.
  // Otherwise the paced sender is used, and its status already tells whether all bytes went.
  if (frameLength < BTDISPLAY_PACKET_DATA && aux.CheckUartFreeSpaceAllWrites == 0) {
    status = FirmwareSendBulk(device, frame, frameLength, timeoutMs, nullptr);
  } else {
    ULONG written = 0;
    status = BTDisplayQNSendDataRespectingBaudRate(device, timeoutMs, frame, frameLength, &written);
  }

  if (NT_SUCCESS(status)) {
    bool overflow = false;
    bool complete = false;
    LARGE_INTEGER wait;
    // Relative time in 100 ns units: a 5 ms half poll gives -50000.
    wait.QuadPart = -static_cast<LONGLONG>(HalfPollMs(aux)) * 10000;
    // Packets are taken after every wait, whether it was signalled or timed out. A timeoutMs of 0
    // takes none, so the exchange then fails for lack of bytes.
    while (!complete && timeoutMs != 0 && ElapsedMs(start) < timeoutMs) {
      KeWaitForSingleObject(&context->TargetedDataEvent, Executive, KernelMode, FALSE, &wait);
      complete = TakeCapturedPackets(context, rx, rxSize, expectedLength, receivedLength, &overflow);
    }
    const ULONG compared = expectedCount < maskSize ? expectedCount : maskSize;
    // Too few bytes or a masked mismatch is a plain failure. A matching answer with extra bytes,
    // an overflow of rx included, gives STATUS_INVALID_DEVICE_STATE: for example expectedLength 4
    // with 5 matching bytes.
    if (*receivedLength < expectedLength || !AnswerMatches(rx, expected, mask, compared))
      status = STATUS_UNSUCCESSFUL;
    else if (*receivedLength > expectedLength)
      status = STATUS_INVALID_DEVICE_STATE;
    else
      status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status))
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "chip answer: %u of %u bytes, first 0x%02x", *receivedLength,
                  expectedLength, rx[0]);
  }

  // Also reached after a failed send, so the next exchange starts with capture off and nothing
  // left queued.
  SetUartCapture(context, 0, 0);
  TransferAllFilledTargetedBulkBuffersToReadyList(device);
  UnlockMutex(&context->TargetedMutex);
  return status;
}

// tx gets the envelope byte, start byte, command, 24-bit little-endian payload length, payload and
// a CRC-16 stored low byte first. expected and mask get the answer prefix.
NTSTATUS BTDisplayQNSendCommandAndReadResponse(WDFDEVICE device, ULONG timeoutMs, UCHAR command, const UCHAR* payload,
                                               ULONG payloadLength, BOOLEAN expectEcho, BOOLEAN expectCommand,
                                               ULONG responseLength, BOOLEAN expectDone, UCHAR* tx, ULONG txSize,
                                               UCHAR* rx, ULONG rxSize, ULONG* receivedLength, UCHAR* expected,
                                               ULONG expectedSize) {
  *receivedLength = 0;
  RtlZeroMemory(tx, txSize);
  RtlZeroMemory(rx, rxSize);
  RtlZeroMemory(expected, expectedSize);
  // expectedSize must hold up to four prefix bytes; the frame reaches index 7 + payloadLength.
  if (payloadLength > BTDISPLAY_MAX_PAYLOAD || payloadLength + BTDISPLAY_FRAME_OVERHEAD > txSize ||
      (payloadLength != 0 && payload == nullptr) || expectedSize < 4)
    return STATUS_INVALID_PARAMETER;
  auto* mask = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, rxSize, QB70_POOL_TAG));
  if (mask == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(mask, rxSize);

  // The envelope byte starts the frame because the paced sender sends its first packet as given.
  tx[0] = static_cast<UCHAR>(Aux(FdoGetData(device)).UartPacketCode);
  tx[1] = BTDISPLAY_FRAME_START;
  tx[2] = command;
  tx[3] = static_cast<UCHAR>(payloadLength);
  tx[4] = static_cast<UCHAR>(payloadLength >> 8);
  tx[5] = static_cast<UCHAR>(payloadLength >> 16);
  if (payloadLength != 0) RtlCopyMemory(tx + 6, payload, payloadLength);
  // The CRC covers the command, the three length bytes and the payload (payloadLength + 4 bytes),
  // not the envelope or start byte. A payloadLength of 300 gives length bytes 0x2C, 0x01, 0x00.
  const USHORT crc = Crc16(tx + 2, payloadLength + 4);
  tx[6 + payloadLength] = static_cast<UCHAR>(crc);
  tx[7 + payloadLength] = static_cast<UCHAR>(crc >> 8);

  ULONG count = 0;
  // Prefix order: ack, then the start echo, the command echo and the done byte as asked. With all
  // flags set, count is 4.
  expected[count++] = BTDISPLAY_CHIP_ACK;
  if (expectEcho) expected[count++] = BTDISPLAY_FRAME_START;
  if (expectCommand) expected[count++] = command;
  if (expectDone) expected[count++] = BTDISPLAY_CHIP_DONE;
  for (ULONG i = 0; i < count && i < rxSize; ++i) mask[i] = 0xFF;
  ULONG expectedLength = count;
  // A response frame: start, command, 24-bit length, payload, CRC.
  if (responseLength != 0 && expectEcho && expectCommand) expectedLength += responseLength + 5;

  const NTSTATUS status = BTDisplayQNSendCommandAndAwaitResponseOverBulk(
      device, timeoutMs, tx, payloadLength + BTDISPLAY_FRAME_OVERHEAD, rx, rxSize, expectedLength, receivedLength,
      expected, count, mask, rxSize);
  ExFreePoolWithTag(mask, QB70_POOL_TAG);
  return status;
}
