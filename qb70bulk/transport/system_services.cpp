// Writing a buffer to a file, and registering and removing a device interface.
#include "core/trace.h"
#include "usb_requests.h"

// Opens the file at path for writing, creating it or cutting an existing one to zero length, and
// writes length bytes from data in one call. Returns the open's failure status if the open fails,
// otherwise the write's status.
NTSTATUS WriteDataToFile(PCUNICODE_STRING path, const void* data, ULONG length) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(path), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             nullptr, nullptr);
  HANDLE file = nullptr;
  IO_STATUS_BLOCK ioStatus{};
  // SYNCHRONIZE together with FILE_SYNCHRONOUS_IO_NONALERT makes ZwWriteFile wait until the write
  // finishes, so no event or APC is passed. Other openers may only read while the handle is open.
  NTSTATUS status = ZwCreateFile(&file, FILE_GENERIC_WRITE | SYNCHRONIZE, &attributes, &ioStatus, nullptr,
                                 FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OVERWRITE_IF,
                                 FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "file not opened for writing: 0x%x", status);
    return status;
  }
  status = ZwWriteFile(file, nullptr, nullptr, nullptr, &ioStatus, const_cast<void*>(data), length, nullptr, nullptr);
  // The handle is closed whether or not the write succeeded. A failure to close does not change
  // the returned status.
  ZwClose(file);
  return status;
}

NTSTATUS RegisterAndEnableGUID(WDFDEVICE device, const GUID* interfaceClass, PUNICODE_STRING symbolicLink,
                               volatile LONG* enabled) {
  PFDO_DATA context = FdoGetData(device);
  // The interface is registered on the physical device object, and its link name is placed in
  // symbolicLink. It is enabled only if registration succeeds, and enabled becomes 1 only when
  // both steps succeed.
  NTSTATUS status = IoRegisterDeviceInterface(context->PhysicalDeviceObject, interfaceClass, nullptr, symbolicLink);
  if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(symbolicLink, TRUE);
  if (NT_SUCCESS(status)) {
    InterlockedExchange(enabled, 1);
    return status;
  }
  // If either step fails, the link string is freed and zeroed and enabled is cleared. A later
  // DisableAndFreeInterfaceSymblink then finds Buffer null and frees nothing twice.
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "interface not registered and enabled: 0x%x", status);
  if (symbolicLink->Buffer != nullptr) RtlFreeUnicodeString(symbolicLink);
  *symbolicLink = UNICODE_STRING{};
  InterlockedExchange(enabled, 0);
  return status;
}

NTSTATUS DisableAndFreeInterfaceSymblink(WDFDEVICE, PUNICODE_STRING symbolicLink) {
  // The link string is freed and zeroed even when disabling fails. Only the disable status is
  // returned.
  const NTSTATUS status = IoSetDeviceInterfaceState(symbolicLink, FALSE);
  if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "interface not disabled: 0x%x", status);
  if (symbolicLink->Buffer != nullptr) RtlFreeUnicodeString(symbolicLink);
  *symbolicLink = UNICODE_STRING{};
  return status;
}
