/*
 * Sends the vendor control requests that open a flash write, close it and restart the device,
 * tracing their outcome, and checks that a write's range lies in the writable flash before it is
 * opened.
 */
#include "vendor_write.h"

#include "core/trace.h"
#include "transport/usb_requests.h"

namespace {
// The reach of a 16-bit address: 64 KB.
constexpr ULONG64 kNarrowAddressSpace = 0x10000;
}  // namespace

NTSTATUS Qb70OpenFlashWrite(WDFDEVICE device, ULONG address, bool highBits, ULONG timeoutMs) {
  const auto value = static_cast<USHORT>(address & 0xFFFF);
  // For example, 0x12340 with highBits goes out as value 0x2340 and index 1; without highBits the
  // index is 0 and bits 16..31 are dropped.
  const auto index = static_cast<USHORT>(highBits ? address >> 16 : 0);
  const NTSTATUS status =
      FirmwareSendVendorRequest(device, 0, QB70_REQUEST_OPEN_WRITE, value, index, timeoutMs, nullptr, 0);
  if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_PROTOCOL, "write at 0x%x not opened: 0x%x", address, status);
  return status;
}

NTSTATUS Qb70CloseFlashWrite(WDFDEVICE device) {
  const NTSTATUS status = FirmwareSendVendorRequest(device, 0, QB70_REQUEST_CLOSE_WRITE, 0, 0,
                                                    QB70_CLOSE_WRITE_TIMEOUT_MS, nullptr, 0);
  if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_PROTOCOL, "write not closed: 0x%x", status);
  return status;
}

void Qb70RestartDevice(WDFDEVICE device) {
  const NTSTATUS status =
      FirmwareSendVendorRequest(device, 0, QB70_REQUEST_RESTART, 0, 0, QB70_CLOSE_WRITE_TIMEOUT_MS, nullptr, 0);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PROTOCOL, "restart request: 0x%x", status);
}

NTSTATUS Qb70CheckWriteWindow(const QB70_MCU_FLASH& f, ULONG address, ULONG64 length) {
  if (address < f.WriteLow || address < f.ReadLow) return STATUS_INVALID_PARAMETER;
  const ULONG64 end = static_cast<ULONG64>(address) + length;
  // Since address is at least ReadLow, end - ReadLow cannot wrap; with ReadLow 0, High 0xFFFF and
  // no extra area the limit is 0x10000, so 0x100 bytes at 0xFF00 pass and 0x101 fail.
  if (end - f.ReadLow > Qb70DeviceImageBytes(f)) return STATUS_INVALID_PARAMETER;
  // end is exclusive, so a narrow part may still write up to and including 0xFFFF.
  if (!Qb70WideWriteAddress(f) && end > kNarrowAddressSpace) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}
