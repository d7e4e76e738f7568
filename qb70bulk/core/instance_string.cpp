// The device's instance string, cut from the full name of its hardware key.
#include "driver.h"
#include "trace.h"

namespace {

// Finds the last `c` in text[from, to); returns `to` when there is none.
SIZE_T FindLastBefore(const WCHAR* text, SIZE_T from, SIZE_T to, WCHAR c) {
  for (SIZE_T i = to; i > from; --i)
    if (text[i - 1] == c) return i - 1;
  return to;
}

// The key name ends "...\<device id>\<instance id>\<key name>". The result is
// the instance id without its last two "&" fields; both "&" must lie inside the
// instance id itself (the device id's "&" do not count).
PWCHAR InstanceStringFromKeyName(const WCHAR* name, SIZE_T units, ULONG* size) {
  const SIZE_T keyStart = FindLastBefore(name, 0, units, u'\\');
  if (keyStart == units) return nullptr;
  const SIZE_T segmentStart = FindLastBefore(name, 0, keyStart, u'\\');
  if (segmentStart == keyStart) return nullptr;
  const SIZE_T lastAmp = FindLastBefore(name, segmentStart + 1, keyStart, u'&');
  if (lastAmp == keyStart) return nullptr;
  const SIZE_T cut = FindLastBefore(name, segmentStart + 1, lastAmp, u'&');
  if (cut == lastAmp) return nullptr;

  const SIZE_T length = cut - (segmentStart + 1);
  WCHAR text[QB70_INSTANCE_STRING_UNITS + 1];
  if (length > QB70_INSTANCE_STRING_UNITS) return nullptr;
  RtlCopyMemory(text, name + segmentStart + 1, length * sizeof(WCHAR));
  text[length] = 0;
  return AllocateInstanceStringCopy(text, size);
}

}  // namespace

PWCHAR AllocateInstanceStringCopy(PCWSTR string, ULONG* size) {
  *size = 0;
  SIZE_T characters = 0;
  while (string[characters] != 0) ++characters;
  const ULONG bytes = static_cast<ULONG>((characters + 1) * 2 + 6);
  auto* copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, QB70_POOL_TAG));
  if (copy == nullptr) return nullptr;
  RtlZeroMemory(copy, bytes);
  RtlCopyMemory(copy, string, characters * sizeof(WCHAR));
  *size = bytes;
  return copy;
}

PWCHAR qb70utils_QueryInstanceString(PDEVICE_OBJECT physicalDeviceObject, ULONG* size) {
  *size = 0;
  HANDLE key = nullptr;
  NTSTATUS status = IoOpenDeviceRegistryKey(physicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "hardware key not opened: 0x%x", status);
    return nullptr;
  }
  PWCHAR result = nullptr;
  PVOID object = nullptr;
  status = ObReferenceObjectByHandle(key, KEY_READ, nullptr, KernelMode, &object, nullptr);
  if (NT_SUCCESS(status)) {
    ULONG needed = 0;
    status = ObQueryNameString(object, nullptr, 0, &needed);
    auto* info = needed > 0 ? static_cast<POBJECT_NAME_INFORMATION>(
                                  ExAllocatePoolWithTag(PagedPool, needed, QB70_POOL_TAG))
                            : nullptr;
    if (info != nullptr) {
      status = ObQueryNameString(object, info, needed, &needed);
      if (NT_SUCCESS(status))
        result = InstanceStringFromKeyName(info->Name.Buffer, info->Name.Length / sizeof(WCHAR), size);
      ExFreePoolWithTag(info, QB70_POOL_TAG);
    }
    ObDereferenceObject(object);
  }
  ZwClose(key);
  return result;
}
