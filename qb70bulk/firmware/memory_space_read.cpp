/*
 * Reads a vendor-protocol product's flash back as one image from its memory-packet stream.
 * ReadVortanDeviceMemorySpace takes the long-operation count and TargetedMutex, selects the
 * microcontroller when there are several, checks the layout, and allocates the image and an
 * address table. ReadStream then clears and arms the targeted capture, sends request 71, waits for
 * the expected packet count and places each captured packet by its address. A stream that ends at
 * 2048 packets on product 6 switches the shared capability record to the 64 KB part before
 * placing. Completeness is judged by the sum of the received addresses and by each packet's table
 * slot. On every exit the capture is disarmed and drained, the microcontroller is released, and
 * the mutex and count are given back.
 */
#include "memory_space_read.h"

#include "core/trace.h"
#include "device_info.h"
#include "platform/time_fields.h"
#include "transport/continuous_reader.h"
#include "transport/usb_requests.h"
#include "vendor_flash.h"

namespace {

// Upper bound both for the pipe's MaxPacket and for a packet's data size in CheckStreamLayout.
constexpr ULONG kMaxCaptureBytes = 512;
// Applies only to the vendor request. The wait between packets uses the context's
// TimeoutWaitReadDeviceMemorySpace.
constexpr ULONG kStreamRequestTimeoutMs = 500;
// Request 71 with this many (zero) data bytes streams the extra area too.
constexpr ULONG kExtraAreaRequestBytes = 8;
// Product 6 also exists with 64 KB of flash: its stream ends after 2048
// packets, and from then on the driver treats it as that part.
constexpr ULONG kSmallFlashProduct = 6;
constexpr ULONG kSmallFlashPackets = 2048;
constexpr ULONG kSmallFlashHigh = 0xFFFF;
constexpr ULONG kLargeFlashHigh = 0x1FFFF;
constexpr SIZE_T kDumpNameChars = 256;  // a 512-byte name buffer

// One read of the stream and what it has gathered so far.
struct STREAM_READ {
  QB70_MCU_FLASH Flash;
  ULONG64 ImageBytes;
  // ImageBytes / CaptureDataSize: the count WaitForStream waits for.
  ULONG Packets;
  ULONG64 ExpectedSum;  // of the addresses every packet should carry
  // Sum of the addresses of the packets placed, compared with ExpectedSum.
  ULONG64 ReceivedSum;
  // Pool memory owned by the read until it is handed to the caller on success.
  UCHAR* Image;
  ULONG* Table;         // the address placed at each packet's offset
  // Null when no dump was requested or the file could not be created; ReadVortanDeviceMemorySpace
  // closes it.
  HANDLE Dump;
};

ULONG64 ImageBytesOf(ULONG productType, const QB70_MCU_FLASH& f) {
  // For product 6 with the 128 KB top, the size is only ReadLow through High instead of
  // Qb70DeviceImageBytes: ReadLow 0 gives 0x20000 bytes.
  if (productType == kSmallFlashProduct && f.High == kLargeFlashHigh)
    return static_cast<ULONG64>(f.High) - f.ReadLow + 1;
  return Qb70DeviceImageBytes(f);
}

ULONG64 AddressSum(const STREAM_READ& r) {
  ULONG64 sum = 0;
  // For example, ReadLow 0x1000, 64-byte data and 3 packets give 0x1000 + 0x1040 + 0x1080 =
  // 0x30C0.
  for (ULONG i = 0; i < r.Packets; ++i) sum += r.Flash.ReadLow + static_cast<ULONG64>(i) * r.Flash.CaptureDataSize;
  return sum;
}

// What the record must say before a stream can be read into an image.
NTSTATUS CheckStreamLayout(const BASIC_CAPS& caps, const STREAM_READ& r) {
  // ReadVortanDeviceMemorySpace has already refused a null DeviceLayout.
  const DEVICE_LAYOUT& layout = *caps.DeviceLayout;
  const QB70_MCU_FLASH& f = r.Flash;
  if (layout.CaptureReadsSupported == 0 || f.CaptureDataSize == 0 || caps.MaxPacket > kMaxCaptureBytes ||
      f.CaptureDataSize > kMaxCaptureBytes || layout.CaptureCode == 0 || layout.CaptureCode2 == 0 ||
      (f.HighAddressByte && f.CaptureDataSize + 2 >= kMaxCaptureBytes))
    return STATUS_INVALID_DEVICE_STATE;
  // A packet of the layout must fit what the pipe delivers.
  if (Qb70CapturePacketBytes(f) > caps.MaxPacket) return STATUS_INVALID_DEVICE_STATE;
  // A nonzero whole number of packets that fits the ULONG imageSize it is later cast to.
  if (r.ImageBytes == 0 || r.ImageBytes % f.CaptureDataSize != 0 || r.ImageBytes > 0xFFFFFFFFull)
    return STATUS_INVALID_DEVICE_STATE;
  return STATUS_SUCCESS;
}

// The diagnostic file of the addresses, in the order the packets were taken.
HANDLE OpenAddressDump() {
  // The name carries the local time to the second. Two reads in the same second reuse one name,
  // and FILE_OVERWRITE_IF truncates the earlier file.
  LARGE_INTEGER system, local;
  KeQuerySystemTime(&system);
  ExSystemTimeToLocalTime(&system, &local);
  TIME_FIELDS t{};
  RtlTimeToTimeFields(&local, &t);
  WCHAR name[kDumpNameChars];
  NTSTATUS status = RtlStringCchPrintfW(
      name, kDumpNameChars, u"\\GLOBAL??\\C:\\PartialDumpElemFile_Num_%u_%u_%u_%u_%u_%u.bin",
      static_cast<ULONG>(t.Year), static_cast<ULONG>(t.Month), static_cast<ULONG>(t.Day), static_cast<ULONG>(t.Hour),
      static_cast<ULONG>(t.Minute), static_cast<ULONG>(t.Second));
  HANDLE file = nullptr;
  if (NT_SUCCESS(status)) {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    // The synchronous open lets ZwWriteFile run without an event or offset.
    status = ZwCreateFile(&file, FILE_GENERIC_WRITE | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                          FILE_SHARE_READ, FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  }
  // A failed format or create leaves the dump off; the stream read goes on without it.
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_PROTOCOL, "address dump file not created: 0x%x", status);
    return nullptr;
  }
  return file;
}

void DumpAddress(HANDLE file, ULONG address) {
  UCHAR bytes[4];
  // Each address is appended as four little-endian bytes.
  for (ULONG i = 0; i < 4; ++i) bytes[i] = static_cast<UCHAR>(address >> (8 * i));
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = ZwWriteFile(file, nullptr, nullptr, nullptr, &io, bytes, sizeof bytes, nullptr, nullptr);
  // A failed write is only traced and does not affect the read.
  if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_WARNING, TRACE_PROTOCOL, "address dump write: 0x%x", status);
}

// Waits while packets keep arriving; true when a wait timed out.
bool WaitForStream(PFDO_DATA context, ULONG packets) {
  // Ends only on the exact count, and each wait restarts the timeout. A trickling stream is waited
  // for, and a count that passes the target ends only by timeout.
  while (static_cast<ULONG>(ReadShared(&context->FilledCount)) != packets)
    if (!Qb70WaitMs(&context->TargetedDataEvent, context->TimeoutWaitReadDeviceMemorySpace)) return true;
  return false;
}

// A product-6 unit whose stream ended after 2048 packets has 64 KB of flash:
// the record says so from now on.
NTSTATUS SwitchToSmallFlash(PFDO_DATA context, STREAM_READ* r, ULONG* imageSize) {
  // These changes stay in the shared record for every later operation, not only this read.
  context->BasicCaps.DeviceLayout->HighAddressByte = 0;
  context->BasicCaps.FlashHigh = kSmallFlashHigh;
  r->Flash.HighAddressByte = FALSE;
  r->Flash.High = kSmallFlashHigh;
  // With ReadLow 0 this is 0x10000 bytes, which is 2048 packets of 32 data bytes. Image and Table
  // keep their larger allocations; only the first Packets slots are used.
  r->ImageBytes = static_cast<ULONG64>(kSmallFlashHigh) + 1 - r->Flash.ReadLow;
  *imageSize = static_cast<ULONG>(r->ImageBytes);
  r->Packets = static_cast<ULONG>(r->ImageBytes / r->Flash.CaptureDataSize);
  if (r->Packets == 0 || r->ImageBytes % r->Flash.CaptureDataSize != 0) return STATUS_INVALID_DEVICE_STATE;
  r->ExpectedSum = AddressSum(*r);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PROTOCOL, "flash stream of a 64 KB part");
  return STATUS_SUCCESS;
}

// Places one captured packet in the image.
NTSTATUS PlacePacket(const DEVICE_LAYOUT& layout, STREAM_READ* r, const BULK_BUFFER_ENTRY& entry, bool first,
                     ULONG* bytesReceived, BOOLEAN* firstCodeIsCode2) {
  const QB70_MCU_FLASH& f = r->Flash;
  const UCHAR* packet = entry.Buffer;
  // Anything shorter than the layout's packet fails the whole placement.
  if (entry.ReceivedLength < Qb70CapturePacketBytes(f)) return STATUS_UNSUCCESSFUL;
  if (packet[0] != layout.CaptureCode && packet[0] != layout.CaptureCode2) return STATUS_UNSUCCESSFUL;
  if (first) *firstCodeIsCode2 = packet[0] == layout.CaptureCode2 ? TRUE : FALSE;
  const ULONG address = Qb70CaptureAddress(f, packet);
  if (r->Dump != nullptr) DumpAddress(r->Dump, address);
  // Unsigned: an address below ReadLow wraps to a large offset and fails the next test. ImageBytes
  // is at least one packet, so the right side there cannot wrap.
  const ULONG offset = address - f.ReadLow;
  if (offset > r->ImageBytes - f.CaptureDataSize) return STATUS_UNSUCCESSFUL;
  r->ReceivedSum += address;
  RtlCopyMemory(r->Image + offset, packet + Qb70CaptureDataOffset(f), f.CaptureDataSize);
  *bytesReceived += f.CaptureDataSize;
  // A misaligned offset fails the read after its data was copied; the table needs a whole-packet
  // slot.
  if (offset % f.CaptureDataSize != 0) return STATUS_UNSUCCESSFUL;
  r->Table[offset / f.CaptureDataSize] = address;
  return STATUS_SUCCESS;
}

NTSTATUS PlaceCapturedPackets(PFDO_DATA context, STREAM_READ* r, ULONG* bytesReceived, BOOLEAN* firstCodeIsCode2) {
  const DEVICE_LAYOUT& layout = *context->BasicCaps.DeviceLayout;
  bool first = true;
  // Drains every filled entry. Each entry is returned to the ready list before a failure is
  // reported.
  while (BULK_BUFFER_ENTRY* entry = TakeFilledEntry(context)) {
    NTSTATUS status = STATUS_SUCCESS;
    // An entry without a buffer is returned unplaced and does not count as the first packet.
    if (entry->Buffer != nullptr) {
      status = PlacePacket(layout, r, *entry, first, bytesReceived, firstCodeIsCode2);
      first = false;
    }
    ReturnReadyEntry(context, entry);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_PROTOCOL, "flash stream: a packet of another code, place or length");
      return status;
    }
  }
  return STATUS_SUCCESS;
}

// Every address once and in order: the sum of the addresses, then each
// packet's place.
bool StreamComplete(const STREAM_READ& r) {
  if (r.ReceivedSum != r.ExpectedSum) return false;
  for (ULONG i = 0; i < r.Packets; ++i)
    if (r.Table[i] != r.Flash.ReadLow + i * r.Flash.CaptureDataSize) return false;
  return true;
}

// From the stream request to the image; the caller has set up `r`.
NTSTATUS ReadStream(WDFDEVICE device, PFDO_DATA context, STREAM_READ* r, BOOLEAN allowIncomplete, ULONG* imageSize,
                    ULONG* bytesReceived, BOOLEAN* firstCodeIsCode2) {
  const BASIC_CAPS& caps = context->BasicCaps;
  const DEVICE_LAYOUT& layout = *caps.DeviceLayout;
  // Disarm, drop any stale filled buffers, then rearm, so only packets that arrive after this
  // point are counted.
  SetTargetedCapture(context, static_cast<LONG>(layout.CaptureCode), static_cast<LONG>(layout.CaptureCode2), 0);
  TransferAllFilledTargetedBulkBuffersToReadyList(device);
  SetTargetedCapture(context, static_cast<LONG>(layout.CaptureCode), static_cast<LONG>(layout.CaptureCode2), 1);

  UCHAR extraAreaRequest[kExtraAreaRequestBytes] = {};
  // With an extra area, the request carries the eight zero bytes that ask for it.
  const bool withExtra = Qb70ExtraAreaBytes(r->Flash) != 0;
  NTSTATUS status = FirmwareSendVendorRequest(device, 0, QB70_REQUEST_MEMORY_PACKET, 0, 0, kStreamRequestTimeoutMs,
                                              withExtra ? extraAreaRequest : nullptr,
                                              withExtra ? kExtraAreaRequestBytes : 0);
  if (!NT_SUCCESS(status)) return status;
  // Opened after the request is sent, so a failed request creates no file.
  if (context->SavePartialAddressDumpRequestsToFile != 0) r->Dump = OpenAddressDump();

  const bool timedOut = WaitForStream(context, r->Packets);
  // The fallback applies only when the wait timed out at exactly 2048 packets.
  if (context->ProductType == kSmallFlashProduct && timedOut &&
      static_cast<ULONG>(ReadShared(&context->FilledCount)) == kSmallFlashPackets) {
    status = SwitchToSmallFlash(context, r, imageSize);
    if (!NT_SUCCESS(status)) return status;
  }
  const auto captured = static_cast<ULONG>(ReadShared(&context->FilledCount));
  // With allowIncomplete a short or surplus count is only traced, and whatever arrived is placed.
  if (captured != r->Packets) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_PROTOCOL, "flash stream: %u of %u packets", captured, r->Packets);
    if (!allowIncomplete) return STATUS_UNSUCCESSFUL;
  }
  status = PlaceCapturedPackets(context, r, bytesReceived, firstCodeIsCode2);
  if (!NT_SUCCESS(status)) return status;
  // allowIncomplete also skips the address check; bytes not placed keep SerialFillByte.
  if (!allowIncomplete && !StreamComplete(*r)) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS BeginVendorLongOperation(WDFDEVICE device, bool checkMode, ULONG* mode) {
  PFDO_DATA context = FdoGetData(device);
  *mode = 0;
  Qb70LockMutex(&context->BulkModeMutex);
  NTSTATUS status = STATUS_SUCCESS;
  // Products that cannot leave bulk mode skip the query.
  if (checkMode && context->BasicCaps.SerialModeSupported) {
    status = GetBulkMode(device, FALSE, mode);
    if (NT_SUCCESS(status) && *mode != 0) status = STATUS_INVALID_DEVICE_REQUEST;
  }
  // Counted only on success, so a failed begin needs no end.
  if (NT_SUCCESS(status)) InterlockedIncrement(&context->LongOperationCount);
  Qb70UnlockMutex(&context->BulkModeMutex);
  return status;
}

void EndVendorLongOperation(WDFDEVICE device) {
  PFDO_DATA context = FdoGetData(device);
  Qb70LockMutex(&context->BulkModeMutex);
  InterlockedDecrement(&context->LongOperationCount);
  Qb70UnlockMutex(&context->BulkModeMutex);
}

NTSTATUS ReadVortanDeviceMemorySpace(WDFDEVICE device, ULONG mcuIndex, ULONG /*reserved*/, BOOLEAN allowIncomplete,
                                     UCHAR** image, ULONG* imageSize, ULONG* bytesReceived,
                                     BOOLEAN* firstCodeIsCode2) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  ULONG received = 0;
  // Optional; it is still set at the end even when the read fails.
  if (bytesReceived != nullptr) *bytesReceived = 0;
  if (!caps.VortanProtocol || imageSize == nullptr || firstCodeIsCode2 == nullptr || caps.DeviceLayout == nullptr)
    return STATUS_INVALID_DEVICE_REQUEST;
  *firstCodeIsCode2 = FALSE;
  if (image != nullptr) *image = nullptr;
  *imageSize = 0;
  ULONG mode = 0;
  // Nothing is held yet, so a failure returns at once.
  NTSTATUS status = BeginVendorLongOperation(device, true, &mode);
  if (!NT_SUCCESS(status)) return status;

  // Keeps the targeted capture to this read from the arming until the final drain.
  Qb70LockMutex(&context->TargetedMutex);
  STREAM_READ r{};
  bool selected = false;
  do {
    if (caps.ExtraMcuCount != 0) {
      ULONG previous = 0;
      // Valid indices run from 0 to ExtraMcuCount inclusive.
      if (mcuIndex > caps.ExtraMcuCount) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      status = SetCurrentMCUAndAddRef(device, mcuIndex, &previous);
      if (!NT_SUCCESS(status)) break;
      selected = true;
    }
    if (!Qb70McuFlashOf(caps, mcuIndex, &r.Flash)) {
      status = STATUS_INVALID_DEVICE_STATE;
      break;
    }
    r.ImageBytes = ImageBytesOf(context->ProductType, r.Flash);
    status = CheckStreamLayout(caps, r);
    if (!NT_SUCCESS(status)) break;
    *imageSize = static_cast<ULONG>(r.ImageBytes);
    // A size query ends here and sends nothing; the cleanup still disarms and drains the capture.
    if (image == nullptr) break;

    r.Packets = static_cast<ULONG>(r.ImageBytes / r.Flash.CaptureDataSize);
    // Above the limit the image stays null and is reported as insufficient resources.
    if (r.Packets <= QB70_MAX_STREAM_PACKETS)
      r.Image = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, r.ImageBytes, QB70_POOL_TAG));
    if (r.Image == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    // Bytes that never arrive read SerialFillByte.
    RtlFillMemory(r.Image, r.ImageBytes, caps.SerialFillByte);
    r.Table = static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPoolNx, r.Packets * sizeof(ULONG), QB70_POOL_TAG));
    if (r.Table == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    RtlZeroMemory(r.Table, r.Packets * sizeof(ULONG));
    r.ExpectedSum = AddressSum(r);
    // ReadStream can shrink imageSize when it switches to the 64 KB part.
    status = ReadStream(device, context, &r, allowIncomplete, imageSize, &received, firstCodeIsCode2);
  } while (false);

  if (r.Dump != nullptr) ZwClose(r.Dump);
  // The capture takes nothing again, neither code left behind.
  SetTargetedCapture(context, 0, 0, 0);
  TransferAllFilledTargetedBulkBuffersToReadyList(device);
  // Releases only the reference this read took.
  if (selected) ReleaseCurrentMCU(device, mcuIndex);
  Qb70UnlockMutex(&context->TargetedMutex);
  // A successful size query has no image to hand over.
  if (NT_SUCCESS(status) && image != nullptr) {
    *image = r.Image;
  } else if (!NT_SUCCESS(status)) {
    if (r.Image != nullptr) ExFreePoolWithTag(r.Image, QB70_POOL_TAG);
    *imageSize = 0;
  }
  if (r.Table != nullptr) ExFreePoolWithTag(r.Table, QB70_POOL_TAG);
  if (bytesReceived != nullptr) *bytesReceived = received;
  EndVendorLongOperation(device);
  return status;
}
