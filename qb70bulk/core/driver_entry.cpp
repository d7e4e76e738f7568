// Driver entry, the driver-wide state and its helpers.
#include "driver.h"
#include "trace.h"

// Driver-wide state used by every device: the CRC table, the copied registry paths and the counted
// timer-resolution request.
QB70_DRIVER_STATE Qb70Driver;

namespace {

constexpr WCHAR kParametersSuffix[] = u"\\Parameters";
// The 11-unit suffix takes 22 bytes, its NUL 2 more, and 2 bytes are spare.
constexpr USHORT kParametersExtraBytes = 26;  // room for the suffix and its NUL

// Entry i is the MSB-first CRC of the single byte i under polynomial 0x1021. For i = 1, the value
// 0x100 reaches 0x8000 after 7 shifts, and the eighth gives 0x10000 ^ 0x1021, stored as 0x1021.
void FillCrc16Table() {
  for (ULONG i = 0; i < 256; ++i) {
    ULONG value = i << 8;
    for (int bit = 0; bit < 8; ++bit) value = (value & 0x8000) ? (value << 1) ^ 0x1021 : value << 1;
    Qb70Driver.Crc16Table[i] = static_cast<USHORT>(value);
  }
}

// Resets both strings to empty after freeing them, so a second call finds null buffers and frees
// nothing twice.
void FreeDriverStrings() {
  if (Qb70Driver.DriverRegistryPath.Buffer != nullptr)
    ExFreePoolWithTag(Qb70Driver.DriverRegistryPath.Buffer, QB70_POOL_TAG);
  if (Qb70Driver.ParametersKeyPath.Buffer != nullptr)
    ExFreePoolWithTag(Qb70Driver.ParametersKeyPath.Buffer, QB70_POOL_TAG);
  Qb70Driver.DriverRegistryPath = UNICODE_STRING{};
  Qb70Driver.ParametersKeyPath = UNICODE_STRING{};
}

// Allocates 2 bytes more than Length and zeroes them, so the copy ends in a NUL that Length does
// not count.
NTSTATUS CopyRegistryPath(PCUNICODE_STRING registryPath) {
  const USHORT bytes = registryPath->Length;
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + 2u, QB70_POOL_TAG));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(buffer, bytes + 2u);
  RtlCopyMemory(buffer, registryPath->Buffer, bytes);
  Qb70Driver.DriverRegistryPath = UNICODE_STRING{bytes, static_cast<USHORT>(bytes + 2), buffer};
  return STATUS_SUCCESS;
}

NTSTATUS BuildParametersKeyPath() {
  const ULONG capacity = Qb70Driver.DriverRegistryPath.Length + kParametersExtraBytes;
  // MaximumLength is a USHORT, so a larger capacity could not be described.
  if (capacity > 0xFFFF) return STATUS_INSUFFICIENT_RESOURCES;
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, capacity, QB70_POOL_TAG));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(buffer, capacity);
  Qb70Driver.ParametersKeyPath = UNICODE_STRING{0, static_cast<USHORT>(capacity), buffer};
  RtlCopyUnicodeString(&Qb70Driver.ParametersKeyPath, &Qb70Driver.DriverRegistryPath);
  // Also fails when no room is left after the appended text for the NUL that the zeroed buffer
  // supplies.
  if (!NT_SUCCESS(RtlAppendUnicodeToString(&Qb70Driver.ParametersKeyPath, kParametersSuffix)) ||
      Qb70Driver.ParametersKeyPath.Length + 2u > Qb70Driver.ParametersKeyPath.MaximumLength)
    return STATUS_INSUFFICIENT_RESOURCES;
  return STATUS_SUCCESS;
}

}  // namespace

// Tracing starts first so that later failures can be traced. The state is reset and the CRC table
// built before any device can be added.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  Qb70TraceStart();
  Qb70Driver = QB70_DRIVER_STATE{};
  // ExSetTimerResolution counts in 100-ns units, so 1 asks for the finest resolution the system
  // grants.
  Qb70Driver.RequestedResolution = 1;
  FillCrc16Table();

  NTSTATUS status = CopyRegistryPath(registryPath);
  if (NT_SUCCESS(status)) status = BuildParametersKeyPath();
  // WdfDriverCreate has not run yet, so no clean-up callback exists and the strings must be freed
  // here.
  if (!NT_SUCCESS(status)) {
    FreeDriverStrings();
    Qb70TraceStop();
    return status;
  }

  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, QB70BulkDeviceEvtAdd);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.EvtCleanupCallback = QB70BulkDriverEvtContextCleanup;
  status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, nullptr);
  if (!NT_SUCCESS(status)) {
    // The driver is unloaded without its clean-up running: free the strings here.
    FreeDriverStrings();
    Qb70TraceStop();
  }
  return status;
}

void QB70BulkDriverEvtContextCleanup(WDFOBJECT) {
  FreeDriverStrings();
  Qb70TraceStop();
}

// Table-driven, one byte per step. An empty input returns 0, and the single byte 0x01 returns
// table[0 ^ 1] = 0x1021.
USHORT Crc16(const UCHAR* bytes, SIZE_T count) {
  USHORT crc = 0;
  for (SIZE_T i = 0; i < count; ++i)
    crc = static_cast<USHORT>((crc << 8) ^ Qb70Driver.Crc16Table[((crc >> 8) ^ bytes[i]) & 0xFF]);
  return crc;
}

void AcquireTimerResolution() {
  // Only the first user, which moves the count from 0 to 1, sets the resolution; later users only
  // add to the count.
  if (InterlockedIncrement(&Qb70Driver.TimerResolutionUsers) == 1 && Qb70Driver.RequestedResolution != 0) {
    ExSetTimerResolution(Qb70Driver.RequestedResolution, TRUE);
    Qb70Driver.RequestedResolution = 1;
  }
}

// Only the last release, which brings the count back to 0, withdraws the request.
void ReleaseTimerResolution() {
  if (InterlockedDecrement(&Qb70Driver.TimerResolutionUsers) == 0 && Qb70Driver.RequestedResolution != 0)
    ExSetTimerResolution(0, FALSE);
}
