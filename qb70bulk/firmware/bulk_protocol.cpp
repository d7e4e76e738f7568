/*
 * Sends bootloader-protocol commands over the bulk-out pipe and takes each answer from one shared
 * answer slot that the reader fills. RunCommand is the common path: it builds a zeroed packet in a
 * bulk buffer, arms the slot, sends the whole buffer through FirmwareSendBulk, waits in
 * GetBulkData and retries up to QB70_COMMAND_ATTEMPTS times. EnterBootloader and ExitBootloader
 * set and clear the shared InBootloader flag. Flash writes require that flag, and it decides how
 * answers are acknowledged. WriteData routes to the flash or EEPROM writer, while ReadData and
 * QueryBootloaderVersion copy data out of the answer.
 */
#include "bulk_protocol.h"

#include "core/trace.h"
#include "transport/continuous_reader.h"

namespace {

// Entering gets longer send and answer times than the other commands; the version query waits
// least for its answer.
constexpr ULONG kEnterSendMs = 1000;
constexpr ULONG kEnterAnswerMs = 1000;
constexpr ULONG kCommandSendMs = 50;
constexpr ULONG kCommandAnswerMs = 250;
constexpr ULONG kVersionAnswerMs = 50;
constexpr ULONG kCommandHeader = 4;  // 0xFF, code, two address (or address and count) bytes

// EnterBootloader sets this flag and ExitBootloader clears it.
bool InBootloader(PFDO_DATA context) { return ReadShared(&context->InBootloader) != 0; }

// Every command here except the version query refuses a device that lacks either capability.
bool BootloaderCapable(const BASIC_CAPS& caps) {
  return caps.BootloaderCommandsSupported != 0 && caps.MemoryCommandsSupported != 0;
}

USHORT Le16(const UCHAR* bytes) { return static_cast<USHORT>(bytes[0] | (bytes[1] << 8)); }

// How an answer acknowledges: in the bootloader only an ack byte does;
// outside it any answer does. Flash writes accept only the first.
enum class AckRule { BootloaderOrAny, BootloaderOnly };

// Outside the bootloader the answer's content is not looked at, and BootloaderOnly then refuses
// every answer.
bool Acknowledged(PFDO_DATA context, const UCHAR* answer, AckRule rule) {
  if (InBootloader(context)) return answer[0] == QB70_ANSWER_ACK;
  return rule == AckRule::BootloaderOrAny;
}

// The frame every answered command shares: one bulk buffer for the packet
// and its answer, up to 20 attempts without pause. `build` fills the
// (zeroed) packet; `sent` sees the bytes written by each successful send;
// `acknowledged` takes the outputs from the answer.
template <typename Build, typename Sent, typename OnAck>
NTSTATUS RunCommand(WDFDEVICE device, ULONG sendMs, ULONG answerMs, AckRule rule, Build build, Sent sent,
                    OnAck acknowledged) {
  PFDO_DATA context = FdoGetData(device);
  UCHAR* buffer = nullptr;
  NTSTATUS status = AllocateBulkBuffer(device, &buffer);
  if (!NT_SUCCESS(status)) return status;
  // The whole bulk buffer is sent on each attempt, however much of it the command fills.
  const ULONG packetSize = context->BulkBufferSize;
  for (ULONG attempt = 1; attempt <= QB70_COMMAND_ATTEMPTS; ++attempt) {
    // Zeroed on every attempt because the previous answer was read into the same buffer. build
    // runs again too, so any outputs it sets describe the last attempt.
    RtlZeroMemory(buffer, packetSize);
    build(buffer);
    // Armed before the send, so an answer that arrives as the write completes already finds the
    // slot wanted.
    ArmBulkAnswer(context);
    ULONG written = 0;
    status = FirmwareSendBulk(device, buffer, packetSize, sendMs, &written);
    if (!NT_SUCCESS(status)) {
      InterlockedExchange(&context->AnswerWanted, 0);  // nothing was asked
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_PROTOCOL, "command 0x%02x attempt %u: send 0x%x", buffer[1], attempt,
                  status);
      continue;
    }
    sent(written);
    // Preset so that a missing or unacknowledged answer leaves a failure as the status returned
    // after the last attempt.
    status = STATUS_UNSUCCESSFUL;
    // The answer, MaxPacket bytes of it, overwrites the packet in the same buffer.
    if (NT_SUCCESS(GetBulkData(device, answerMs, context->BasicCaps.MaxPacket, buffer, nullptr)) &&
        Acknowledged(context, buffer, rule)) {
      acknowledged(static_cast<const UCHAR*>(buffer));
      FreeBulkBuffer(device, buffer);
      return STATUS_SUCCESS;
    }
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_PROTOCOL, "command attempt %u not acknowledged", attempt);
  }
  // After the last attempt the status is either that of the last failed send or
  // STATUS_UNSUCCESSFUL.
  FreeBulkBuffer(device, buffer);
  return status;
}

// Interleaved writes: data bytes in groups, each followed by pad bytes (left
// zero); no data byte goes to a slot at or beyond MaxPayload.
struct Packing {
  ULONG taken = 0;    // data bytes placed
  ULONG slots = 0;    // packet slots used
  ULONG padding = 0;  // pad bytes of this packet
};
// Positions count from 1, and every (groupData + 1)th position becomes groupPad untouched slots.
// With groupData 3, groupPad 1 and 7 bytes, data goes to slots 0–2, pad to slot 3, data to 4–6,
// pad to 7 and data to 8, giving taken 7, slots 9 and padding 2. Pad slots are zero only because
// RunCommand zeroes the packet. Data that does not fit is left behind, and taken tells how much
// went.
Packing PackInterleaved(const UCHAR* data, ULONG length, ULONG groupData, ULONG groupPad, ULONG maxPayload,
                        UCHAR* slots) {
  Packing p;
  for (ULONG position = 1; p.taken < length && p.slots < maxPayload; ++position) {
    if (position % (groupData + 1) != 0) {
      slots[p.slots++] = data[p.taken++];
    } else {
      p.slots += groupPad;
      p.padding += groupPad;
    }
  }
  return p;
}

// Walks the same positions as PackInterleaved, so slots packed with the same group sizes come back
// as the original bytes, with the pad skipped.
Packing UnpackInterleaved(const UCHAR* slots, ULONG maxPayload, ULONG length, ULONG groupData, ULONG groupPad,
                          UCHAR* out) {
  Packing p;
  for (ULONG position = 1; p.taken < length && p.slots < maxPayload; ++position) {
    if (position % (groupData + 1) != 0) {
      out[p.taken++] = slots[p.slots++];
    } else {
      p.slots += groupPad;
      p.padding += groupPad;
    }
  }
  return p;
}

// Clamps a negative count to 0, as when fewer bytes were written than the header and pad take.
ULONG PositiveDifference(LONG64 value) { return value > 0 ? static_cast<ULONG>(value) : 0; }

// Bytes of an answer that can carry data: never more than the answer holds.
ULONG DataRoom(const PFDO_DATA context, ULONG maxPayload) {
  // MaxPacket 64 and maxPayload 128 give 60; a MaxPacket of 4 or less gives 0.
  const ULONG room = context->BasicCaps.MaxPacket > kCommandHeader ? context->BasicCaps.MaxPacket - kCommandHeader : 0;
  return maxPayload < room ? maxPayload : room;
}

}  // namespace

// The event is cleared before the slot is wanted. In the other order an answer could arrive and
// signal between the two steps, and the clear would wipe that signal.
void ArmBulkAnswer(PFDO_DATA context) {
  KeClearEvent(&context->AnswerEvent);
  InterlockedExchange(&context->AnswerWanted, 1);
}

// The packet is written synchronously with a relative timeout. The written count is reported even
// when the write fails, and bytesWritten may be null.
NTSTATUS FirmwareSendBulk(WDFDEVICE device, const void* packet, ULONG length, ULONG timeoutMs, ULONG* bytesWritten) {
  PFDO_DATA context = FdoGetData(device);
  if (context->BulkOutPipe == nullptr) return STATUS_INVALID_DEVICE_STATE;
  WDF_MEMORY_DESCRIPTOR descriptor;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, const_cast<void*>(packet), length);
  WDF_REQUEST_SEND_OPTIONS options;
  WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
  WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(timeoutMs));
  ULONG written = 0;
  const NTSTATUS status = WdfUsbTargetPipeWriteSynchronously(context->BulkOutPipe, nullptr, &options, &descriptor,
                                                             &written);
  if (bytesWritten != nullptr) *bytesWritten = written;
  return status;
}

NTSTATUS WaitForBulkAnswer(WDFDEVICE device, UCHAR* buffer, ULONG length, ULONG timeoutMs, ULONG64* answerLength) {
  PFDO_DATA context = FdoGetData(device);
  const ULONG maxPacket = context->BasicCaps.MaxPacket;
  // length bytes are copied out of the slot whatever AnswerLength says, so MaxPacket bounds it.
  if (length > maxPacket) return STATUS_INVALID_PARAMETER;
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
  // Any result other than STATUS_SUCCESS, a timeout included, goes to the claim below.
  if (KeWaitForSingleObject(&context->AnswerEvent, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
    // Give up the slot, so a late answer is not taken by the next command.
    if (InterlockedExchange(&context->AnswerWanted, 0) != 0) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_PROTOCOL, "no answer within %u ms", timeoutMs);
      return STATUS_UNSUCCESSFUL;
    }
    // The reader claimed the slot first: its completion is storing that
    // answer and always signals once it has. It counts as in time.
    KeWaitForSingleObject(&context->AnswerEvent, Executive, KernelMode, FALSE, nullptr);
  }
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&context->AnswerLock, &handle);
  // A final stop of the reader takes the slot's buffer away.
  const bool answered = context->AnswerBuffer != nullptr;
  if (answered) {
    RtlCopyMemory(buffer, context->AnswerBuffer, length);
    if (answerLength != nullptr) *answerLength = context->AnswerLength;
  }
  KeReleaseInStackQueuedSpinLock(&handle);
  return answered ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

// Refused unless the device answers over bulk. Its argument order, timeout before length, differs
// from that of WaitForBulkAnswer.
NTSTATUS GetBulkData(WDFDEVICE device, ULONG timeoutMs, ULONG length, UCHAR* buffer, ULONG64* answerLength) {
  if (FdoGetData(device)->BasicCaps.BulkAnswersSupported == 0) return STATUS_INVALID_DEVICE_REQUEST;
  return WaitForBulkAnswer(device, buffer, length, timeoutMs, answerLength);
}

// Entering does nothing when the flag is already set. Because the flag is clear when the command
// goes out, any answer counts as acknowledgement, and the flag is set only after one arrives.
NTSTATUS EnterBootloader(WDFDEVICE device) {
  PFDO_DATA context = FdoGetData(device);
  if (InBootloader(context)) return STATUS_SUCCESS;
  if (!BootloaderCapable(context->BasicCaps)) return STATUS_INVALID_DEVICE_REQUEST;
  const NTSTATUS status = RunCommand(
      device, kEnterSendMs, kEnterAnswerMs, AckRule::BootloaderOrAny,
      [](UCHAR* packet) {
        packet[0] = QB70_COMMAND_MARK;
        packet[1] = QB70_COMMAND_ENTER_BOOTLOADER;
      },
      [](ULONG) {}, [](const UCHAR*) {});
  if (NT_SUCCESS(status)) InterlockedExchange(&context->InBootloader, 1);
  return status;
}

NTSTATUS ExitBootloader(WDFDEVICE device) {
  PFDO_DATA context = FdoGetData(device);
  // Refused when the flag is clear, so exit is sent only while the flag says the device is in the
  // bootloader.
  if (!InBootloader(context)) return STATUS_UNSUCCESSFUL;
  if (!BootloaderCapable(context->BasicCaps)) return STATUS_INVALID_DEVICE_REQUEST;
  UCHAR* buffer = nullptr;
  NTSTATUS status = AllocateBulkBuffer(device, &buffer);
  if (!NT_SUCCESS(status)) return status;
  buffer[0] = QB70_COMMAND_MARK;
  buffer[1] = QB70_COMMAND_EXIT_BOOTLOADER;
  // Sent the full number of times whatever each send returns: the device
  // may miss some while it leaves.
  for (ULONG i = 0; i < QB70_COMMAND_ATTEMPTS; ++i) {
    // No answer is armed or awaited. Every successful send clears the flag, but the returned
    // status is that of the last send, so a final failed send hides earlier successes.
    status = FirmwareSendBulk(device, buffer, context->BulkBufferSize, kCommandSendMs, nullptr);
    if (NT_SUCCESS(status)) InterlockedExchange(&context->InBootloader, 0);
  }
  FreeBulkBuffer(device, buffer);
  return status;
}

// Space 3 goes to the flash writer. A refusal here sets bytesSent to 0 but leaves padCount and
// echo as they were.
NTSTATUS WriteData(WDFDEVICE device, ULONG memoryType, USHORT address, const UCHAR* data, ULONG length,
                   BOOLEAN interleaved, ULONG* bytesSent, ULONG* padCount, USHORT* echo) {
  PFDO_DATA context = FdoGetData(device);
  if (context->BasicCaps.MemoryCommandsSupported == 0) {
    *bytesSent = 0;
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  switch (memoryType) {
    case QB70_MEMORY_FLASH:
    case QB70_MEMORY_SPACE3:
      return WriteFlashBlock(device, memoryType, address, data, length, interleaved, bytesSent, padCount, echo);
    case QB70_MEMORY_EEPROM:
      return WriteEEPROMData(device, address, data, length, interleaved, bytesSent, padCount, echo);
    default:
      *bytesSent = 0;
      return STATUS_INVALID_PARAMETER;
  }
}

// Needs the bootloader flag. Checks run in this order: geometry present, interleave groups set,
// address inside the range, end inside it, alignment, length within the payload limit, and then
// room in the packet.
NTSTATUS WriteFlashBlock(WDFDEVICE device, ULONG memoryType, USHORT address, const UCHAR* data, ULONG length,
                         BOOLEAN interleaved, ULONG* bytesSent, ULONG* padCount, USHORT* echo) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  *bytesSent = 0;
  if (!InBootloader(context)) return STATUS_INVALID_DEVICE_STATE;
  if (!BootloaderCapable(caps)) return STATUS_INVALID_DEVICE_REQUEST;
  *padCount = 0;
  *echo = 0;
  ULONG lower, high, alignMask, headerSize, maxPayload;
  bool interleave = false;
  if (memoryType == QB70_MEMORY_FLASH) {
    lower = caps.FlashWriteLow;
    high = caps.FlashHigh;
    alignMask = caps.FlashWriteAlignMask;
    headerSize = caps.FlashHeaderSize;
    maxPayload = caps.FlashMaxPayload;
    // Only flash can interleave; Space 3 always writes its bytes as given.
    interleave = interleaved && caps.WriteInterleave;
  } else if (memoryType == QB70_MEMORY_SPACE3) {
    lower = caps.Space3Low;
    high = caps.Space3High;
    alignMask = caps.Space3WriteAlignMask;
    headerSize = caps.Space3HeaderSize;
    maxPayload = caps.Space3MaxPayload;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG unit = caps.FlashAddressUnit;
  if (unit == 0) return STATUS_INVALID_DEVICE_STATE;
  if (interleave && (caps.WriteGroupData == 0 || caps.WriteGroupPad == 0)) return STATUS_INVALID_DEVICE_STATE;
  if (address < lower || address > high) return STATUS_INVALID_ADDRESS;
  // Addresses count in units: with unit 2, address 0x0FF0 and 64 bytes, the end 0x1010 must not
  // pass high + 1. length / unit rounds down.
  if (address + length / unit > high + 1) return STATUS_INVALID_ADDRESS;
  if ((address & alignMask) != 0) return STATUS_INVALID_ADDRESS;
  if (length > maxPayload) return STATUS_INVALID_PARAMETER;

  const ULONG room = context->BulkBufferSize > kCommandHeader ? context->BulkBufferSize - kCommandHeader : 0;
  // The data must fit one packet behind its header, whatever the payload
  // limit of the records says.
  if (!interleave && length > room) return STATUS_INVALID_PARAMETER;
  // pad is captured by reference so the sent callback subtracts the pad of the attempt just sent.
  // Because the whole buffer is sent, a complete write reports BulkBufferSize − headerSize − pad
  // bytes whatever length was: a 64-byte buffer with header 4 and no pad gives 60. Answer bytes
  // 2–3 become echo, low byte first.
  ULONG pad = 0;
  return RunCommand(
      device, kCommandSendMs, kCommandAnswerMs, AckRule::BootloaderOnly,
      [&](UCHAR* packet) {
        packet[0] = QB70_COMMAND_MARK;
        packet[1] = QB70_COMMAND_WRITE_FLASH;
        packet[2] = static_cast<UCHAR>(address & 0xFF);
        packet[3] = static_cast<UCHAR>(address >> 8);
        if (interleave) {
          // The packed area is limited to the smaller of maxPayload and the packet room; bytes
          // that do not fit are not sent.
          pad = PackInterleaved(data, length, caps.WriteGroupData, caps.WriteGroupPad,
                                maxPayload < room ? maxPayload : room, packet + kCommandHeader)
                    .padding;
        } else {
          RtlCopyMemory(packet + kCommandHeader, data, length);
        }
        *padCount = pad;
      },
      [&](ULONG written) {
        *bytesSent = PositiveDifference(static_cast<LONG64>(written) - headerSize - (interleaved ? pad : 0));
      },
      [&](const UCHAR* answer) { *echo = Le16(answer + 2); });
}

// Unlike flash writes, this does not require the bootloader flag, and outside the bootloader any
// answer acknowledges it. The packet carries only the low byte of the address and an 8-bit count
// of units.
NTSTATUS WriteEEPROMData(WDFDEVICE device, USHORT address, const UCHAR* data, ULONG length, BOOLEAN interleaved,
                         ULONG* bytesSent, ULONG* padCount, USHORT* echo) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  *bytesSent = 0;
  if (!BootloaderCapable(caps) || caps.EepromPresent == 0) return STATUS_INVALID_DEVICE_REQUEST;
  *padCount = 0;
  *echo = 0;
  const ULONG unit = caps.EepromAddressUnit;
  const bool interleave = interleaved && caps.WriteInterleave;
  if (unit == 0) return STATUS_INVALID_DEVICE_STATE;
  if (interleave && (caps.WriteGroupData == 0 || caps.WriteGroupPad == 0)) return STATUS_INVALID_DEVICE_STATE;
  if (address < caps.EepromLow || address > caps.EepromHigh) return STATUS_INVALID_ADDRESS;
  if (address + length / unit > caps.EepromHigh + 1) return STATUS_INVALID_ADDRESS;
  if (length > caps.EepromMaxPayload) return STATUS_INVALID_PARAMETER;

  const ULONG room = context->BulkBufferSize > kCommandHeader ? context->BulkBufferSize - kCommandHeader : 0;
  if (!interleave && length > room) return STATUS_INVALID_PARAMETER;
  const ULONG maxPayload = caps.EepromMaxPayload < room ? caps.EepromMaxPayload : room;
  // Stays zero unless interleaving, so padCount is 0 for plain writes. Being captured, it lets the
  // sent callback see the last attempt's packing.
  Packing packing;
  // A plain write reports written − EepromHeaderSize − (EepromMaxPayload − length): written 64,
  // header 4, limit 60 and length 20 give 20. The echo ORs the high byte of the requested address
  // into answer bytes 2–3, since only the low byte was sent.
  return RunCommand(
      device, kCommandSendMs, kCommandAnswerMs, AckRule::BootloaderOrAny,
      [&](UCHAR* packet) {
        packet[0] = QB70_COMMAND_MARK;
        packet[1] = QB70_COMMAND_WRITE_EEPROM;
        packet[2] = static_cast<UCHAR>(address & 0xFF);
        ULONG count;
        if (interleave) {
          packing = PackInterleaved(data, length, caps.WriteGroupData, caps.WriteGroupPad, maxPayload,
                                    packet + kCommandHeader);
          // The count is in units, rounded up over data and pad: taken 7, padding 2 and unit 2
          // give 5.
          count = (packing.padding + packing.taken + unit - 1) / unit;
        } else {
          RtlCopyMemory(packet + kCommandHeader, data, length);
          // Rounds down. When unit is not 1, a count whose low byte is 0 (0 when length is under
          // one unit, or 256) is sent as 1.
          count = unit == 1 ? length : length / unit;
          if (unit != 1 && (count & 0xFF) == 0) count = 1;
        }
        packet[3] = static_cast<UCHAR>(count & 0xFF);
        *padCount = packing.padding;
      },
      [&](ULONG written) {
        *bytesSent = interleave ? packing.taken
                                : PositiveDifference(static_cast<LONG64>(written) - caps.EepromHeaderSize -
                                                     (static_cast<LONG64>(caps.EepromMaxPayload) - length));
      },
      [&](const UCHAR* answer) { *echo = static_cast<USHORT>((address & 0xFF00) | Le16(answer + 2)); });
}

// Flash and EEPROM ranges count in address units and need ReadAlignMask alignment. Space 3 is
// checked in plain bytes with no alignment. The packet carries only the address, and what is taken
// from the answer is bounded by both length and room.
NTSTATUS ReadData(WDFDEVICE device, ULONG memoryType, USHORT address, UCHAR* destination, ULONG length,
                  BOOLEAN interleaved, ULONG* bytesRead, ULONG* padCount, USHORT* echo) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  *bytesRead = 0;
  if (!BootloaderCapable(caps)) return STATUS_INVALID_DEVICE_REQUEST;
  *padCount = 0;
  *echo = 0;
  ULONG maxPayload;
  bool interleave = false;
  if (memoryType == QB70_MEMORY_FLASH || memoryType == QB70_MEMORY_EEPROM) {
    const bool flash = memoryType == QB70_MEMORY_FLASH;
    if (!flash && caps.EepromPresent == 0) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG unit = flash ? caps.FlashAddressUnit : caps.EepromAddressUnit;
    const ULONG lower = flash ? caps.FlashReadLow : caps.EepromLow;
    const ULONG high = flash ? caps.FlashHigh : caps.EepromHigh;
    maxPayload = flash ? caps.FlashMaxPayload : caps.EepromMaxPayload;
    interleave = interleaved && caps.ReadInterleave;
    if (unit == 0) return STATUS_INVALID_DEVICE_STATE;
    if (interleave && (caps.ReadGroupData == 0 || caps.ReadGroupPad == 0)) return STATUS_INVALID_DEVICE_STATE;
    if ((address & caps.ReadAlignMask) != 0) return STATUS_INVALID_ADDRESS;
    if (address < lower || address > high) return STATUS_INVALID_ADDRESS;
    if (address + length / unit > high + 1) return STATUS_INVALID_ADDRESS;
    if (length > maxPayload) return STATUS_INVALID_PARAMETER;
  } else if (memoryType == QB70_MEMORY_SPACE3) {
    if (caps.Space3Present == 0) return STATUS_INVALID_DEVICE_REQUEST;
    if (address < caps.Space3Low || address > caps.Space3High || address + length > caps.Space3High + 1)
      return STATUS_INVALID_ADDRESS;
    maxPayload = caps.Space3MaxPayload;
    if (length > maxPayload) return STATUS_INVALID_PARAMETER;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  // Zeroed first, so any bytes the answer does not fill read as 0.
  RtlZeroMemory(destination, length);
  // With MaxPacket 64, length 100 and a payload limit of 128, room is 60, so only 60 bytes are
  // read and bytesRead tells the caller.
  const ULONG room = DataRoom(context, maxPayload);
  return RunCommand(
      device, kCommandSendMs, kCommandAnswerMs, AckRule::BootloaderOrAny,
      [&](UCHAR* packet) {
        packet[0] = QB70_COMMAND_MARK;
        packet[1] = QB70_COMMAND_READ;
        packet[2] = static_cast<UCHAR>(address & 0xFF);
        packet[3] = static_cast<UCHAR>(address >> 8);
      },
      [](ULONG) {},
      [&](const UCHAR* answer) {
        *echo = Le16(answer + 2);
        if (interleave) {
          const Packing p = UnpackInterleaved(answer + kCommandHeader, room, length, caps.ReadGroupData,
                                              caps.ReadGroupPad, destination);
          *bytesRead = p.taken;
          *padCount = p.padding;
        } else {
          const ULONG n = length < room ? length : room;
          RtlCopyMemory(destination, answer + kCommandHeader, n);
          *bytesRead = n;
        }
      });
}

// The first MaxPacket bytes of the answer are copied whole, so answer must hold at least that
// many.
NTSTATUS QueryBootloaderVersion(WDFDEVICE device, UCHAR* answer) {
  PFDO_DATA context = FdoGetData(device);
  return RunCommand(
      device, kCommandSendMs, kVersionAnswerMs, AckRule::BootloaderOrAny,
      [](UCHAR* packet) {
        packet[0] = QB70_COMMAND_MARK;
        packet[1] = QB70_COMMAND_BOOTLOADER_VERSION;
      },
      [](ULONG) {}, [&](const UCHAR* reply) { RtlCopyMemory(answer, reply, context->BasicCaps.MaxPacket); });
}
