/*
 * Writes an NVDS image to a file on the C: drive whose name joins the operation name with the
 * local date and time. It does so only when the device's NvdsDumpFilesAllowed setting is nonzero.
 * A failure either to build the name or to write the file ends in one warning trace and nothing
 * else.
 */
#include "nvds_dump.h"

#include "core/trace.h"
#include "platform/time_fields.h"
#include "transport/usb_requests.h"

namespace {
constexpr SIZE_T kNameChars = 256;  // a 512-byte name buffer
}  // namespace

void DumpNvdsImage(WDFDEVICE device, PCWSTR operation, const UCHAR* image, ULONG length) {
  // A request's flag alone never makes the kernel write a file.
  if (FdoGetData(device)->NvdsDumpFilesAllowed == 0 || image == nullptr || length == 0) return;
  LARGE_INTEGER system, local;
  KeQuerySystemTime(&system);
  ExSystemTimeToLocalTime(&system, &local);
  TIME_FIELDS t{};
  RtlTimeToTimeFields(&local, &t);
  WCHAR name[kNameChars];
  // The name has a resolution of one second, so two dumps of the same operation within one second
  // get the same name.
  NTSTATUS status =
      RtlStringCchPrintfW(name, kNameChars, u"\\GLOBAL??\\C:\\NVDS_%ws_Op_%u_%u_%u_%u_%u_%u.bin", operation,
                          static_cast<ULONG>(t.Year), static_cast<ULONG>(t.Month), static_cast<ULONG>(t.Day),
                          static_cast<ULONG>(t.Hour), static_cast<ULONG>(t.Minute), static_cast<ULONG>(t.Second));
  if (NT_SUCCESS(status)) {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, name);
    status = WriteDataToFile(&path, image, length);
  }
  if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "NVDS dump not written: 0x%x", status);
}
