// The two DWORD settings under the service's Parameters key. A key that
// cannot be opened, or a value that is missing or cannot be read, leaves the
// current value; this is only traced.
#include <stddef.h>

#include "redevira.h"
#include "trace.h"

namespace {

// At most this many data bytes are read; a longer value does not fit the
// buffer and cannot be read.
constexpr ULONG kMaximumDataBytes = 8;

// Reads the first 4 data bytes of `name` and the value's data length.
// False when the value could not be read (or has fewer than 4 bytes).
bool ReadSetting(PCWSTR name, ULONG* value, ULONG* dataLength) {
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &RedevIraParametersPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE key = nullptr;
  NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
  if (!NT_SUCCESS(status)) {
    RedevIraTraceInfo("parameters key not opened: status %x", static_cast<unsigned>(status));
    return false;
  }
  constexpr ULONG kBufferBytes = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + kMaximumDataBytes;
  ULONG buffer[(kBufferBytes + sizeof(ULONG) - 1) / sizeof(ULONG)];
  auto* information = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  ULONG resultLength = 0;
  status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, information, kBufferBytes, &resultLength);
  ZwClose(key);
  if (!NT_SUCCESS(status)) {
    RedevIraTraceInfo("setting not read: status %x", static_cast<unsigned>(status));
    return false;
  }
  *dataLength = information->DataLength;
  if (information->DataLength < sizeof(ULONG)) return false;
  RtlCopyMemory(value, information->Data, sizeof(ULONG));
  return true;
}

}  // namespace

void RedevIraReadNoCommandSetting(PRedevIraExtension Extension) {
  ULONG value = 0;
  ULONG length = 0;
  if (ReadSetting(REDEVIRA_TEXT("NoDevIraimalCommand"), &value, &length) && length == sizeof(ULONG))
    Extension->NoDevIraimalCommand = value;
  RedevIraTraceInfo("NoDevIraimalCommand %u", static_cast<unsigned>(Extension->NoDevIraimalCommand));
}

void RedevIraReadDeviceCodeSetting(PRedevIraExtension Extension) {
  ULONG value = 0;
  ULONG length = 0;
  if (ReadSetting(REDEVIRA_TEXT("WorkItemDeviceCodeToSend"), &value, &length))
    Extension->DeviceCodeToSend = static_cast<USHORT>(value & 0xFFFF);
  RedevIraTraceInfo("device code %u", static_cast<unsigned>(Extension->DeviceCodeToSend));
}
