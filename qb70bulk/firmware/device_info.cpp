/*
 * Reads and sets device identity data: firmware and bootloader versions, serial numbers and
 * checksums. It also manages shared selection state, namely the current microcontroller, the bulk
 * mode and the unlock handshake. Each public routine picks a route from the flags in BasicCaps and
 * the optional DeviceLayout record. A route is either bulk_protocol's ReadData, WriteData and
 * QueryBootloaderVersion, single vendor requests, or a targeted capture of one bulk IN packet from
 * the continuous reader. Routines that need the layout return STATUS_INVALID_DEVICE_STATE while it
 * is null. Shared state sits behind kernel mutexes in the device context, so the routines that
 * take them block while waiting.
 */
#include "device_info.h"

#include "bulk_protocol.h"
#include "core/build_constants.h"
#include "core/trace.h"
#include "transport/continuous_reader.h"
#include "transport/usb_requests.h"

namespace {

// Bounds each wait on TargetedDataEvent in the capture loop, not the whole capture. A wake with
// FilledCount still zero starts another full wait, so the total can pass 1000 ms.
constexpr ULONG kCaptureWaitMs = 1000;
// Upper bound for both the layout's CaptureDataSize and the device's MaxPacket. A larger value
// rejects the capture before any capture state is touched.
constexpr ULONG kMaxCaptureBytes = 512;
// Delay after a successful set-bulk-mode request, taken before BulkMode records the new mode.
constexpr ULONG kBulkModeSettleMs = 50;
// Sent as the value of the memory-packet request whose answer the capture waits for.
constexpr USHORT kMemoryPacketValue = 32;

// The memory-layout record; null while the device has no records (before
// its preparation built them, after its release freed them).
const DEVICE_LAYOUT* LayoutOf(PFDO_DATA context) { return context->BasicCaps.DeviceLayout; }

// Assembles a 16-bit value low byte first: bytes {0x34, 0x12} give 0x1234.
USHORT Le16(const UCHAR* bytes) { return static_cast<USHORT>(bytes[0] | (bytes[1] << 8)); }

// Device-to-host request: the answer is written to buffer, up to length bytes. Every vendor
// request in this file uses the same timeout.
NTSTATUS VendorIn(WDFDEVICE device, UCHAR request, USHORT value, USHORT index, void* buffer, ULONG length) {
  return FirmwareSendVendorRequest(device, 1, request, value, index, QB70_VENDOR_REQUEST_TIMEOUT_MS, buffer, length);
}

// Request with no data stage; value and index carry everything sent.
NTSTATUS VendorOut(WDFDEVICE device, UCHAR request, USHORT value, USHORT index) {
  return FirmwareSendVendorRequest(device, 0, request, value, index, QB70_VENDOR_REQUEST_TIMEOUT_MS, nullptr, 0);
}

// Reads one 16-bit value with a vendor request (answers arrive low byte
// first, or are swapped into that order by the request routine).
NTSTATUS VendorWord(WDFDEVICE device, UCHAR request, USHORT value, USHORT index, USHORT* word) {
  UCHAR answer[2] = {};
  const NTSTATUS status = VendorIn(device, request, value, index, answer, sizeof answer);
  // On failure *word keeps whatever the caller put there.
  if (NT_SUCCESS(status)) *word = Le16(answer);
  return status;
}

// With no extra microcontrollers the index is always 0, whatever the caller passed. Otherwise it
// is passed through, cut to 16 bits.
USHORT McuIndexOf(PFDO_DATA context, ULONG mcuIndex) {
  return context->BasicCaps.ExtraMcuCount == 0 ? 0 : static_cast<USHORT>(mcuIndex);
}

// The mutex waits below block, and blocking is allowed only at PASSIVE_LEVEL. Callers that check
// this return STATUS_INVALID_DEVICE_REQUEST instead.
bool MayWait() { return KeGetCurrentIrql() == PASSIVE_LEVEL; }

// Waits with no timeout.
void Lock(PKMUTEX mutex) { KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr); }
void Unlock(PKMUTEX mutex) { KeReleaseMutex(mutex, FALSE); }

// Three 16-bit words w1, w2, w3 make a serial: w1 | low(w2) << 16 | low(w3) << 24.
ULONG SerialFromWords(USHORT w1, USHORT w2, USHORT w3) {
  // High bytes of w2 and w3 are dropped. For example w1 0x1234, w2 0xAB56 and w3 0x00CD give
  // 0xCD561234.
  return static_cast<ULONG>(w1) | (static_cast<ULONG>(w2 & 0xFF) << 16) | (static_cast<ULONG>(w3 & 0xFF) << 24);
}

// Caller holds TargetedMutex and resets the capture afterward. The layout checks come first, so a
// rejected layout never arms anything or sends a request.
NTSTATUS CaptureBootloaderVersion(WDFDEVICE device, PFDO_DATA context, ULONG* version) {
  const DEVICE_LAYOUT* found = LayoutOf(context);
  if (found == nullptr) return STATUS_INVALID_DEVICE_STATE;
  const DEVICE_LAYOUT& layout = *found;
  if (!layout.BootloaderVersionByCapture) return STATUS_INVALID_DEVICE_REQUEST;
  if (layout.BootloaderVersionAddress == 0 || layout.CaptureReadsSupported == 0 || layout.CaptureDataSize == 0 ||
      layout.CaptureDataSize > kMaxCaptureBytes || context->BasicCaps.MaxPacket > kMaxCaptureBytes ||
      layout.CaptureCode == 0 || layout.CaptureCode2 == 0)
    return STATUS_INVALID_DEVICE_STATE;

  // The capture is set with the last argument 0, filled buffers are moved to the ready list, and
  // then it is set with 1. Packets already waiting are cleared out before the request, so they
  // can't be taken as the answer.
  SetTargetedCapture(context, static_cast<LONG>(layout.CaptureCode), static_cast<LONG>(layout.CaptureCode2), 0);
  TransferAllFilledTargetedBulkBuffersToReadyList(device);
  SetTargetedCapture(context, static_cast<LONG>(layout.CaptureCode), static_cast<LONG>(layout.CaptureCode2), 1);

  // The capture must be set before this request, since the answer can arrive as soon as it is
  // sent. The index carries the layout's version address cut to 16 bits.
  NTSTATUS status = FirmwareSendVendorRequest(device, 0, QB70_REQUEST_MEMORY_PACKET, kMemoryPacketValue,
                                              static_cast<USHORT>(layout.BootloaderVersionAddress),
                                              QB70_VENDOR_REQUEST_TIMEOUT_MS, nullptr, 0);
  if (!NT_SUCCESS(status)) return status;
  LARGE_INTEGER timeout;
  // Negative means relative time in 100 ns units: 1000 ms gives -10,000,000.
  timeout.QuadPart = -static_cast<LONGLONG>(kCaptureWaitMs) * 10000;
  // Stops once a packet is counted or a wait ends other than with STATUS_SUCCESS, for example on
  // timeout.
  while (ReadShared(&context->FilledCount) == 0 &&
         KeWaitForSingleObject(&context->TargetedDataEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) {
  }
  // Exactly one captured packet is needed. Zero (timeout) or several both fail, and the leftovers
  // are moved on by the caller's transfer.
  if (ReadShared(&context->FilledCount) != 1) return STATUS_UNSUCCESSFUL;

  BULK_BUFFER_ENTRY* entry = TakeFilledEntry(context);
  if (entry == nullptr) return STATUS_UNSUCCESSFUL;
  // The version starts at byte 8 for wide capture addresses, else byte 3. The packet must then
  // hold offset + 4 bytes: 12 or 7.
  const ULONG offset = layout.WideCaptureAddress ? 8 : 3;
  // A packet whose first byte matches neither capture code is rejected as a bad device state, even
  // though it was captured.
  const UCHAR code = entry->Buffer != nullptr ? entry->Buffer[0] : 0;
  // A packet too short to hold the version counts as no packet.
  if (entry->Buffer == nullptr || entry->ReceivedLength < offset + 4 ||
      (code != layout.CaptureCode && code != layout.CaptureCode2)) {
    status = STATUS_INVALID_DEVICE_STATE;
  } else {
    const UCHAR* d = entry->Buffer + offset;
    *version = (static_cast<ULONG>(d[0]) << 24) | (static_cast<ULONG>(d[1]) << 16) | (static_cast<ULONG>(d[2]) << 8) | d[3];
    status = STATUS_SUCCESS;
  }
  // Once taken, the entry goes back on both the accepted and the rejected path.
  ReturnReadyEntry(context, entry);
  return status;
}

// version fills only the low 16 bits, so with an answer and the identity flag the mask leaves just
// answer bytes 6 and 7, low first. For example 0x05 0x02 gives 0x0205, which is also kept as
// IdentityWord.
void StoreBootloaderVersion(PFDO_DATA context, USHORT version, const UCHAR* answer) {
  context->BootloaderVersion = version;
  if (answer != nullptr && context->BasicCaps.BootloaderReportsIdentity) {
    context->BootloaderVersion = (context->BootloaderVersion & 0xFFFF0000) | Le16(answer + 6);
    context->BasicCaps.IdentityWord = context->BootloaderVersion;
  }
}

}  // namespace

// Three routes. Devices without vendor info commands read two flash bytes (memory type 2) through
// the bootloader protocol. Otherwise a nonzero layout location reads device memory, or a vendor
// request is used. A layout with neither gives success with version 0.
NTSTATUS GetFirmwareVersion(WDFDEVICE device, ULONG mcuIndex, ULONG* version) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  *version = 0;
  if (!caps.VendorInfoCommands) {
    UCHAR bytes[2] = {};
    ULONG read = 0, pad = 0;
    USHORT echo = 0;
    // On failure the bytes stay zero, so *version becomes 0 and the read's status is returned
    // unchanged.
    const NTSTATUS status =
        ReadData(device, 2, caps.FirmwareVersionAddress, bytes, sizeof bytes, TRUE, &read, &pad, &echo);
    // The first stored byte is the high byte unless the product stores the
    // version little-endian.
    const USHORT value = caps.FirmwareVersionLittleEndian ? Le16(bytes) : static_cast<USHORT>((bytes[0] << 8) | bytes[1]);
    *version = value;
    return status;
  }
  const DEVICE_LAYOUT* layout = LayoutOf(context);
  if (layout == nullptr) return STATUS_INVALID_DEVICE_STATE;
  // A nonzero location takes priority over the request route.
  if (layout->FirmwareVersionLocation != 0) return GetFirmwareVersionVortanDevice(device, version);
  if (layout->FirmwareVersionByRequest) {
    USHORT word = 0;
    const NTSTATUS status = VendorWord(device, QB70_REQUEST_FIRMWARE_VERSION, 0, McuIndexOf(context, mcuIndex), &word);
    if (NT_SUCCESS(status)) *version = word;
    return status;
  }
  return STATUS_SUCCESS;
}

// Reads the version as a 32-bit value from the layout's FirmwareVersionLocation. A zero location
// means the layout gives none.
NTSTATUS GetFirmwareVersionVortanDevice(WDFDEVICE device, ULONG* version) {
  PFDO_DATA context = FdoGetData(device);
  const DEVICE_LAYOUT* layout = LayoutOf(context);
  if (layout == nullptr) return STATUS_INVALID_DEVICE_STATE;
  const ULONG64 location = layout->FirmwareVersionLocation;
  if (location == 0) return STATUS_INVALID_DEVICE_REQUEST;
  return ReadVortanDWORDFromMem(device, static_cast<ULONG>(location), version);
}

// Only for layouts whose memory reads are two bytes wide. The upper 16 address bits select the
// index for both words. Result is low word | low byte of high word << 16, so the top byte is
// always zero: low 0x5678 and high 0xAB12 give 0x125678.
NTSTATUS ReadVortanDWORDFromMem(WDFDEVICE device, ULONG address, ULONG* value) {
  PFDO_DATA context = FdoGetData(device);
  *value = 0;
  const DEVICE_LAYOUT* layout = LayoutOf(context);
  if (layout == nullptr) return STATUS_INVALID_DEVICE_STATE;
  if (layout->MemoryReadWidth != 2) return STATUS_UNSUCCESSFUL;
  const USHORT index = static_cast<USHORT>(address >> 16);
  USHORT low = 0, high = 0;
  NTSTATUS status = VendorWord(device, QB70_REQUEST_READ_MEMORY, static_cast<USHORT>(address & 0xFFFF), index, &low);
  if (!NT_SUCCESS(status)) return status;
  // The second half is 2 bytes on in the low 16 bits only: no carry into the index.
  status = VendorWord(device, QB70_REQUEST_READ_MEMORY, static_cast<USHORT>((address + 2) & 0xFFFF), index, &high);
  if (!NT_SUCCESS(status)) return status;
  *value = static_cast<ULONG>(low) | (static_cast<ULONG>(high & 0xFF) << 16);
  return STATUS_SUCCESS;
}

// The bootloader command route takes byte 4 of the 0x3D answer. The other routes need capture
// reads and bulk answers, and then use a vendor request or a targeted capture. Each success also
// updates the context's BootloaderVersion.
NTSTATUS GetBootloaderVersion(WDFDEVICE device, ULONG mcuIndex, USHORT* version) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  if (caps.BootloaderCommandsSupported && caps.MemoryCommandsSupported) {
    UCHAR* answer = nullptr;
    // The answer buffer comes from AllocateBulkBuffer and is freed whether or not the query
    // succeeded.
    NTSTATUS status = AllocateBulkBuffer(device, &answer);
    if (!NT_SUCCESS(status)) return status;
    status = QueryBootloaderVersion(device, answer);
    if (NT_SUCCESS(status)) {
      *version = answer[4];
      StoreBootloaderVersion(context, answer[4], answer);
    }
    FreeBulkBuffer(device, answer);
    return status;
  }
  const DEVICE_LAYOUT* found = LayoutOf(context);
  if (found == nullptr) return STATUS_INVALID_DEVICE_STATE;
  const DEVICE_LAYOUT& layout = *found;
  // This check also gates the vendor-request route, not just the capture.
  if (layout.CaptureReadsSupported == 0 || !caps.BulkAnswersSupported) return STATUS_INVALID_DEVICE_REQUEST;
  if (layout.BootloaderVersionByRequest) {
    USHORT word = 0;
    const NTSTATUS status =
        VendorWord(device, QB70_REQUEST_BOOTLOADER_VERSION, 0, McuIndexOf(context, mcuIndex), &word);
    if (NT_SUCCESS(status)) {
      *version = word;
      StoreBootloaderVersion(context, word, nullptr);
    }
    return status;
  }
  // A failed capture is not an error: the caller gets STATUS_SUCCESS with the unreadable marker,
  // which is stored as well. The cast keeps only the low 16 bits of the captured value.
  ULONG captured = 0;
  *version = NT_SUCCESS(ReadVortanDeviceBootLoaderVersion(device, &captured)) ? static_cast<USHORT>(captured)
                                                                              : QB70_BOOTLOADER_VERSION_UNREADABLE;
  StoreBootloaderVersion(context, *version, nullptr);
  return STATUS_SUCCESS;
}

NTSTATUS ReadVortanDeviceBootLoaderVersion(WDFDEVICE device, ULONG* version) {
  PFDO_DATA context = FdoGetData(device);
  // TargetedMutex keeps each setup, wait and reset of the targeted capture in one piece. Without
  // it a second caller could rearm or clear the capture mid-wait.
  Lock(&context->TargetedMutex);
  const NTSTATUS status = CaptureBootloaderVersion(device, context, version);
  // The capture goes back to taking nothing, both codes cleared.
  SetTargetedCapture(context, 0, 0, 0);
  // A packet captured after the wait ended, late or extra, is moved to the ready list before the
  // mutex is released.
  TransferAllFilledTargetedBulkBuffersToReadyList(device);
  Unlock(&context->TargetedMutex);
  return status;
}

// The bootloader command route reads four bytes of memory. The vendor route is refused without
// vendor info commands and gives the unreadable marker for a too-old main bootloader. Otherwise it
// reads three simulated-EEPROM words, or falls back to device memory.
NTSTATUS GetSerialNumber(WDFDEVICE device, ULONG* serial) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  *serial = 0;
  if (!caps.SerialNumberSupported) return STATUS_INVALID_DEVICE_REQUEST;
  if (caps.BootloaderCommandsSupported) {
    ULONG read = 0, pad = 0;
    USHORT echo = 0;
    // Four bytes go straight into the ULONG, in the order they are read from device memory.
    return ReadData(device, caps.SerialMemoryType, caps.SerialAddress, reinterpret_cast<UCHAR*>(serial), 4, TRUE,
                    &read, &pad, &echo);
  }
  if (!caps.VendorInfoCommands) return STATUS_INVALID_DEVICE_REQUEST;
  const DEVICE_LAYOUT* found = LayoutOf(context);
  if (found == nullptr) return STATUS_INVALID_DEVICE_STATE;
  const DEVICE_LAYOUT& layout = *found;
  // A main bootloader older than the layout's minimum returns success with the unreadable marker,
  // and nothing is read.
  if (caps.MainBootloaderVersion < layout.SerialMinBootloaderVersion) {
    *serial = QB70_SERIAL_UNREADABLE;
    return STATUS_SUCCESS;
  }
  if (layout.SerialInSimulatedEeprom) {
    const USHORT base = static_cast<USHORT>(layout.SerialLocation & 0xFFFF);
    const USHORT index = static_cast<USHORT>(layout.SimulatedEepromIndex);
    USHORT words[3] = {};
    // Words at base, base+2 and base+4. Any failed read returns its status with *serial still 0.
    for (USHORT i = 0; i < 3; ++i) {
      const NTSTATUS status =
          ReadSimulatedEEPROMFromDevice(device, static_cast<USHORT>(base + 2 * i), index, &words[i]);
      if (!NT_SUCCESS(status)) return status;
    }
    *serial = SerialFromWords(words[0], words[1], words[2]);
    return STATUS_SUCCESS;
  }
  // A failure here is hidden: the caller gets the unreadable marker and STATUS_SUCCESS.
  if (!NT_SUCCESS(GetSerialNumberVortanDevice(device, serial))) *serial = QB70_SERIAL_UNREADABLE;
  return STATUS_SUCCESS;
}

// SerialLocation packs the word offset in its low 16 bits and the request index in its high 16
// bits. Zero means the layout has no serial location.
NTSTATUS GetSerialNumberVortanDevice(WDFDEVICE device, ULONG* serial) {
  PFDO_DATA context = FdoGetData(device);
  *serial = 0;
  const DEVICE_LAYOUT* found = LayoutOf(context);
  if (found == nullptr) return STATUS_INVALID_DEVICE_STATE;
  const DEVICE_LAYOUT& layout = *found;
  if (layout.SerialLocation == 0) return STATUS_INVALID_DEVICE_REQUEST;
  if (layout.MemoryReadWidth != 2) return STATUS_UNSUCCESSFUL;
  const USHORT base = static_cast<USHORT>(layout.SerialLocation & 0xFFFF);
  const USHORT index = static_cast<USHORT>(layout.SerialLocation >> 16);
  USHORT words[3] = {};
  for (USHORT i = 0; i < 3; ++i) {
    const NTSTATUS status =
        VendorWord(device, QB70_REQUEST_READ_MEMORY, static_cast<USHORT>(base + 2 * i), index, &words[i]);
    if (!NT_SUCCESS(status)) return status;
  }
  *serial = SerialFromWords(words[0], words[1], words[2]);
  return STATUS_SUCCESS;
}

// SerialLength is sent as the request value and is also the read length. Lengths over 8 are
// refused so the read stays inside the 64-bit result.
NTSTATUS GetSerialNumberLongLong(WDFDEVICE device, ULONG64* serial) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  if (!caps.SerialNumberSupported || !caps.LongSerialByRequest) return STATUS_INVALID_DEVICE_REQUEST;
  if (caps.SerialLength > 8) return STATUS_INVALID_DEVICE_STATE;
  *serial = 0;  // a serial shorter than 8 bytes leaves the rest zero
  return VendorIn(device, QB70_REQUEST_SERIAL, static_cast<USHORT>(caps.SerialLength), 0, serial, caps.SerialLength);
}

// Requires memory command support and writes the four bytes of serial in their in-memory order. A
// write that reports fewer than 4 bytes sent fails even though WriteData succeeded.
NTSTATUS SetSerialNumber(WDFDEVICE device, ULONG serial) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  if (!caps.SerialNumberSupported || !caps.MemoryCommandsSupported) return STATUS_INVALID_DEVICE_REQUEST;
  ULONG sent = 0, pad = 0;
  USHORT echo = 0;
  const NTSTATUS status = WriteData(device, caps.SerialMemoryType, caps.SerialAddress,
                                    reinterpret_cast<const UCHAR*>(&serial), 4, TRUE, &sent, &pad, &echo);
  if (!NT_SUCCESS(status)) return status;
  return sent == 4 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// value is the word offset. Requests are serialized under SimulatedEepromMutex and refused unless
// the layout puts the serial in simulated EEPROM.
NTSTATUS ReadSimulatedEEPROMFromDevice(WDFDEVICE device, USHORT value, USHORT index, USHORT* word) {
  PFDO_DATA context = FdoGetData(device);
  const DEVICE_LAYOUT* layout = LayoutOf(context);
  if (layout == nullptr) return STATUS_INVALID_DEVICE_STATE;
  if (layout->SerialInSimulatedEeprom == 0) return STATUS_INVALID_DEVICE_REQUEST;
  Lock(&context->SimulatedEepromMutex);
  const NTSTATUS status = VendorWord(device, QB70_REQUEST_SIMULATED_EEPROM, value, index, word);
  Unlock(&context->SimulatedEepromMutex);
  return status;
}

// Devices on the Vortan protocol are refused here. Devices without a stored checksum get
// STATUS_NOT_IMPLEMENTED.
NTSTATUS GetChecksum(WDFDEVICE device, ULONG* checksum) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  *checksum = 0;  // a 3-byte checksum leaves the high byte zero
  if (caps.VortanProtocol) return STATUS_INVALID_DEVICE_REQUEST;
  if (!caps.ChecksumStored) return STATUS_NOT_IMPLEMENTED;
  ULONG read = 0, pad = 0;
  USHORT echo = 0;
  // Capped so the read never passes the ULONG: ChecksumLength 6 reads 4 bytes, 3 reads 3.
  const ULONG length = caps.ChecksumLength < 4 ? caps.ChecksumLength : 4;
  return ReadData(device, caps.ChecksumMemoryType, static_cast<USHORT>(caps.ChecksumAddress),
                  reinterpret_cast<UCHAR*>(checksum), length, TRUE, &read, &pad, &echo);
}

// A two-byte read width uses the two-word read, so the top byte is zero. A width of 4 uses one
// 4-byte request at the split address. Any other width is refused.
NTSTATUS GetChecksumVortanDevice(WDFDEVICE device, ULONG* checksum) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  *checksum = 0;
  if (!caps.VortanProtocol || caps.ChecksumAddress == 0) return STATUS_INVALID_DEVICE_REQUEST;
  const DEVICE_LAYOUT* layout = LayoutOf(context);
  if (layout == nullptr) return STATUS_INVALID_DEVICE_STATE;
  const ULONG width = layout->MemoryReadWidth;
  if (width == 2) return ReadVortanDWORDFromMem(device, caps.ChecksumAddress, checksum);
  if (width == 4)
    return VendorIn(device, QB70_REQUEST_READ_MEMORY, static_cast<USHORT>(caps.ChecksumAddress & 0xFFFF),
                    static_cast<USHORT>(caps.ChecksumAddress >> 16), checksum, 4);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// No layout, or no handshake required, counts as unlocked. Otherwise TRUE only after
// SendDeviceUnlockRequest saw the expected answer; nothing here clears the flag.
BOOLEAN DidReceiveDeviceUnlockCode(WDFDEVICE device) {
  PFDO_DATA context = FdoGetData(device);
  const DEVICE_LAYOUT* layout = context->BasicCaps.DeviceLayout;
  if (layout == nullptr || layout->UnlockHandshakeRequired == 0) return TRUE;
  return context->UnlockRequestAnswered != 0 ? TRUE : FALSE;
}

// Acts only when NoUpdateHandshake is nonzero and the layout needs the handshake. Only a
// successful request with the expected answer sets the flag; the outcome is otherwise just traced.
void SendDeviceUnlockRequest(WDFDEVICE device) {
  PFDO_DATA context = FdoGetData(device);
  const DEVICE_LAYOUT* layout = context->BasicCaps.DeviceLayout;
  if (context->NoUpdateHandshake == 0 || layout == nullptr || layout->UnlockHandshakeRequired == 0) return;
  USHORT answer = 0;
  const NTSTATUS status = VendorWord(device, QB70_REQUEST_UNLOCK, 0, 0, &answer);
  if (NT_SUCCESS(status) && answer == QB70_UNLOCK_ANSWER) context->UnlockRequestAnswered = 1;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PROTOCOL, "unlock request: 0x%x answer 0x%04x", status, answer);
}

// Reference-counted selection; valid indices run 0 through ExtraMcuCount. If the same MCU is
// already held, the count goes up and no request is sent. If another MCU is held, the call is
// refused. If none is held, a select request is sent, and on success PreviousMcu remembers the old
// one. *previousMcu stays 255 on any failure.
NTSTATUS SetCurrentMCUAndAddRef(WDFDEVICE device, ULONG mcuIndex, ULONG* previousMcu) {
  if (!MayWait()) return STATUS_INVALID_DEVICE_REQUEST;
  PFDO_DATA context = FdoGetData(device);
  *previousMcu = 255;
  const ULONG extra = context->BasicCaps.ExtraMcuCount;
  if (extra == 0) return STATUS_UNSUCCESSFUL;
  if (mcuIndex > extra) return STATUS_INVALID_PARAMETER;
  Lock(&context->CurrentMcuMutex);
  NTSTATUS status = STATUS_SUCCESS;
  if (context->CurrentMcuReferenceCount >= 1 && context->CurrentMcu == mcuIndex) {
    ++context->CurrentMcuReferenceCount;
    *previousMcu = context->PreviousMcu;
  } else if (context->CurrentMcuReferenceCount != 0) {
    status = STATUS_INVALID_DEVICE_STATE;  // another microcontroller is held
  } else {
    status = VendorOut(device, QB70_REQUEST_SELECT_MCU, 0, static_cast<USHORT>(mcuIndex));
    if (NT_SUCCESS(status)) {
      context->PreviousMcu = context->CurrentMcu;
      context->CurrentMcu = mcuIndex;
      ++context->CurrentMcuReferenceCount;
      *previousMcu = context->PreviousMcu;
    }
  }
  Unlock(&context->CurrentMcuMutex);
  return status;
}

// Each successful SetCurrentMCUAndAddRef needs one release with the same index. For example,
// holding 2 twice from 0 means the first release only lowers the count to 1, and the second
// selects 0 again.
NTSTATUS ReleaseCurrentMCU(WDFDEVICE device, ULONG mcuIndex) {
  if (!MayWait()) return STATUS_INVALID_DEVICE_REQUEST;
  PFDO_DATA context = FdoGetData(device);
  const ULONG extra = context->BasicCaps.ExtraMcuCount;
  if (extra == 0) return STATUS_UNSUCCESSFUL;
  if (mcuIndex > extra) return STATUS_INVALID_PARAMETER;
  Lock(&context->CurrentMcuMutex);
  NTSTATUS status = STATUS_SUCCESS;
  if (mcuIndex != context->CurrentMcu) {
    // Wrong index: nothing changes.
    status = STATUS_INVALID_ACCOUNT_NAME;
  } else {
    if (context->CurrentMcuReferenceCount >= 1) --context->CurrentMcuReferenceCount;
    if (context->CurrentMcuReferenceCount == 0 && context->PreviousMcu != context->CurrentMcu) {
      // If this request fails, the count stays 0 but CurrentMcu still names the released MCU, and
      // the status is returned.
      status = VendorOut(device, QB70_REQUEST_SELECT_MCU, 0, static_cast<USHORT>(context->PreviousMcu));
      if (NT_SUCCESS(status)) context->CurrentMcu = context->PreviousMcu;
    }
    if (context->CurrentMcuReferenceCount < 0) context->CurrentMcuReferenceCount = 0;
  }
  Unlock(&context->CurrentMcuMutex);
  return status;
}

// Without serial mode support the mode is always 0. With fromDevice the device is asked, and only
// answers 0 or 1 update the cache; otherwise the cached value is returned.
NTSTATUS GetBulkMode(WDFDEVICE device, BOOLEAN fromDevice, ULONG* mode) {
  if (!MayWait()) return STATUS_INVALID_DEVICE_REQUEST;
  PFDO_DATA context = FdoGetData(device);
  if (!context->BasicCaps.SerialModeSupported) {
    *mode = 0;
    return STATUS_SUCCESS;
  }
  Lock(&context->BulkModeMutex);
  NTSTATUS status = STATUS_SUCCESS;
  if (fromDevice) {
    USHORT answer = 0;
    status = VendorWord(device, QB70_REQUEST_GET_BULK_MODE, 0, 0, &answer);
    // Only the two modes are believed; anything else changes nothing.
    if (NT_SUCCESS(status) && answer <= 1) {
      context->BulkMode = answer;
      *mode = answer;
    }
  } else {
    *mode = context->BulkMode;
  }
  Unlock(&context->BulkModeMutex);
  return status;
}

// BulkMode changes only after the request succeeds and the settle delay ends, both under
// BulkModeMutex. GetBulkMode takes the same mutex, so it never sees a mode that is still settling.
NTSTATUS SetBulkMode(WDFDEVICE device, ULONG mode) {
  if (!MayWait()) return STATUS_INVALID_DEVICE_REQUEST;
  PFDO_DATA context = FdoGetData(device);
  if (!context->BasicCaps.SerialModeSupported) return STATUS_INVALID_DEVICE_REQUEST;
  if (mode > 1) return STATUS_INVALID_PARAMETER;
  Lock(&context->BulkModeMutex);
  NTSTATUS status;
  AUX_STATE* aux = context->BasicCaps.AuxState;
  // Compare-exchange with 0 and 0 reads Connected atomically without changing it.
  const bool linked = aux != nullptr && InterlockedCompareExchange(&aux->Connected, 0, 0) != 0;
  // Refused while connected or while any long operation is counted.
  if (linked || ReadShared(&context->LongOperationCount) != 0) {
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else {
    status = VendorOut(device, QB70_REQUEST_SET_BULK_MODE, static_cast<USHORT>(mode), 0);
    if (NT_SUCCESS(status)) {
      LARGE_INTEGER settle;
      settle.QuadPart = -static_cast<LONGLONG>(kBulkModeSettleMs) * 10000;
      KeDelayExecutionThread(KernelMode, FALSE, &settle);
      context->BulkMode = mode;
    }
  }
  Unlock(&context->BulkModeMutex);
  return status;
}

// Reads 4 bytes into usbId and caches them in DfuRomUsbId only on success. When the layout
// refuses, *usbId is not touched.
NTSTATUS QueryDFURomDeviceUsbVidPid(WDFDEVICE device, ULONG* usbId) {
  PFDO_DATA context = FdoGetData(device);
  const DEVICE_LAYOUT* layout = context->BasicCaps.DeviceLayout;
  if (layout == nullptr || !layout->DfuRomQuerySupported) return STATUS_INVALID_DEVICE_REQUEST;
  *usbId = 0;
  const NTSTATUS status = VendorIn(device, QB70_REQUEST_DFU_ROM_ID, 0, 0, usbId, 4);
  if (NT_SUCCESS(status)) context->DfuRomUsbId = *usbId;
  return status;
}
