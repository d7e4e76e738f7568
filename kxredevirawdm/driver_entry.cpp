// Driver entry and unload: the service's registry path and its Parameters
// key, and the dispatch table.
#include "power.h"
#include "redevira.h"
#include "trace.h"

// A NUL-terminated copy of the service's registry path, held from DriverEntry until unload. It is
// all zero when absent.
UNICODE_STRING SavedRegistryPath;
// The registry path with "\Parameters" appended, in paged pool and shared with the rest of the
// driver. It is all zero when absent.
UNICODE_STRING RedevIraParametersPath;

namespace {

// "\Parameters" (11 characters), its NUL and one spare character.
constexpr USHORT kParametersExtraBytes = 26;

// Frees whichever of the two buffers exists and zeroes both strings. It is therefore usable after
// a partial failure in DriverEntry as well as at unload.
void FreeRegistryPaths() {
  if (SavedRegistryPath.Buffer != nullptr) ExFreePoolWithTag(SavedRegistryPath.Buffer, REDEVIRA_POOL_TAG);
  if (RedevIraParametersPath.Buffer != nullptr) ExFreePoolWithTag(RedevIraParametersPath.Buffer, REDEVIRA_POOL_TAG);
  RtlZeroMemory(&SavedRegistryPath, sizeof SavedRegistryPath);
  RtlZeroMemory(&RedevIraParametersPath, sizeof RedevIraParametersPath);
}

// A copy of the registry path, NUL-terminated.
NTSTATUS SaveRegistryPath(PCUNICODE_STRING registryPath) {
  // One extra WCHAR for the terminator. DriverEntry's length check keeps this sum within a USHORT.
  const USHORT bytes = static_cast<USHORT>(registryPath->Length + sizeof(WCHAR));
  SavedRegistryPath.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, REDEVIRA_POOL_TAG));
  if (SavedRegistryPath.Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  SavedRegistryPath.Length = 0;
  SavedRegistryPath.MaximumLength = bytes;
  RtlCopyUnicodeString(&SavedRegistryPath, registryPath);
  // The NUL goes at index Length/2, inside the extra character reserved above.
  SavedRegistryPath.Buffer[SavedRegistryPath.Length / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

// The registry path followed by "\Parameters", NUL-terminated.
NTSTATUS BuildParametersPath(PCUNICODE_STRING registryPath) {
  // Example: a 100-byte registry path gives a 126-byte buffer. After the append Length is 122, and
  // the NUL needs 124 bytes, which is within MaximumLength.
  const USHORT bytes = static_cast<USHORT>(registryPath->Length + kParametersExtraBytes);
  RedevIraParametersPath.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, REDEVIRA_POOL_TAG));
  if (RedevIraParametersPath.Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Zero-filled so the spare bytes after the terminator are zero too.
  RtlZeroMemory(RedevIraParametersPath.Buffer, bytes);
  RedevIraParametersPath.Length = 0;
  RedevIraParametersPath.MaximumLength = bytes;
  RtlCopyUnicodeString(&RedevIraParametersPath, registryPath);
  NTSTATUS status = RtlAppendUnicodeToString(&RedevIraParametersPath, REDEVIRA_TEXT("\\Parameters"));
  // A failed append, or no room left for the terminator, is reported as a lack of resources.
  if (!NT_SUCCESS(status) || RedevIraParametersPath.Length + sizeof(WCHAR) > RedevIraParametersPath.MaximumLength)
    return STATUS_INSUFFICIENT_RESOURCES;
  RedevIraParametersPath.Buffer[RedevIraParametersPath.Length / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  RedevIraTraceStart();
  // Both globals start zeroed so that FreeRegistryPaths frees only what this call allocated.
  RtlZeroMemory(&SavedRegistryPath, sizeof SavedRegistryPath);
  RtlZeroMemory(&RedevIraParametersPath, sizeof RedevIraParametersPath);
  // Both copies must fit a counted string's 16-bit lengths.
  NTSTATUS status = RegistryPath->Length <= MAXUSHORT - kParametersExtraBytes ? SaveRegistryPath(RegistryPath)
                                                                                : STATUS_INSUFFICIENT_RESOURCES;
  // The Parameters path is built only after the plain copy succeeded. Either failure falls through
  // to the cleanup below.
  if (NT_SUCCESS(status)) status = BuildParametersPath(RegistryPath);
  if (!NT_SUCCESS(status)) {
    RedevIraTraceError("registry paths: status %x", static_cast<unsigned>(status));
    // Tracing is stopped and both paths are freed here. The unload routine is not called when
    // DriverEntry fails.
    RedevIraTraceStop();
    FreeRegistryPaths();
    return status;
  }
  // The dispatch table is filled only on success. Major functions other than PnP, power and system
  // control keep the I/O manager's default handler.
  DriverObject->DriverExtension->AddDevice = RedevIraAddDevice;
  DriverObject->DriverUnload = RedevIraUnload;
  DriverObject->MajorFunction[IRP_MJ_PNP] = RedevIraDispatchPnp;
  DriverObject->MajorFunction[IRP_MJ_POWER] = RedevIraDispatchPower;
  DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = RedevIraSystemControl;
  return STATUS_SUCCESS;
}

void RedevIraUnload(PDRIVER_OBJECT) {
  RedevIraTraceInfo("unload");
  RedevIraTraceStop();
  FreeRegistryPaths();
}

// System-control (WMI) requests go down unchanged; this driver provides no WMI data.
NTSTATUS RedevIraSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  // The current stack location is skipped rather than copied because no completion routine is set.
  // The lower driver sees the same parameters.
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(RedevIraExtensionOf(DeviceObject)->LowerDeviceObject, Irp);
}
