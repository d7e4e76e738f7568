// Registry, object names, device properties, device interfaces and the error log.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kxsim/driver_loader.h"
#include "kxsim/system.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform_assert.h"

namespace {

// Serves the registry, object, device-property, device-interface, error-log and file calls from
// the current System's registry, file table, device nodes and event log. ZwClose covers both file
// and registry handles and asks the file table first. ObReferenceObjectByHandle hands out key
// objects that hold the key's name; they are counted so tests can check that each one was
// dereferenced. Each error-log entry has a hidden prefix giving its object and size. The write
// path uses that size to bound its parsing, then turns the entry into an event-log record and
// frees it.
kxsim::System& Sys() { return kxsim::System::Current(); }

std::u16string_view View(const UNICODE_STRING* s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  // Length counts bytes, so halving gives UTF-16 units; a null string or buffer gives an empty
  // view.
  return std::u16string_view(s->Buffer, s->Length / 2);
}

// Shared by ZwOpenKey and ZwCreateKey: the name is resolved relative to RootDirectory, and create
// decides whether a missing key may be made; disposition is passed through and may be null.
NTSTATUS OpenOrCreate(HANDLE* keyHandle, POBJECT_ATTRIBUTES attributes, bool create, ULONG* disposition) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "registry used above passive level");
  if (keyHandle == nullptr || attributes == nullptr || attributes->ObjectName == nullptr)
    return STATUS_INVALID_PARAMETER;
  *keyHandle = nullptr;
  return Sys().registry.OpenSubKey(attributes->RootDirectory, View(attributes->ObjectName), create, keyHandle,
                                   disposition);
}

// What ObReferenceObjectByHandle hands out for a key: its name, kept until dereferenced.
struct KeyObject {
  // Checked by ObQueryNameString and ObDereferenceObject to reject pointers that are not key
  // objects; set to zero just before the object is deleted.
  uint32_t magic;
  std::u16string name;
};
constexpr uint32_t kKeyObjectMagic = 0x4B65794F;
// Counts live key objects: raised on each reference, lowered on each dereference, read by
// OutstandingObjectReferences.
std::atomic<long> gObjectReferences{0};

}  // namespace

NTSTATUS ZwOpenKey(HANDLE* keyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES objectAttributes) {
  return OpenOrCreate(keyHandle, objectAttributes, false, nullptr);
}

NTSTATUS ZwCreateKey(HANDLE* keyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES objectAttributes, ULONG, PUNICODE_STRING,
                     ULONG, ULONG* disposition) {
  return OpenOrCreate(keyHandle, objectAttributes, true, disposition);
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID keyValueInformation, ULONG length, ULONG* resultLength) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "registry used above passive level");
  // Only the partial-information layout is served; every other class returns
  // STATUS_NOT_IMPLEMENTED.
  if (infoClass != KeyValuePartialInformation) return STATUS_NOT_IMPLEMENTED;
  if (keyValueInformation == nullptr && length != 0) return STATUS_INVALID_PARAMETER;
  return Sys().registry.QueryPartial(keyHandle, View(valueName), keyValueInformation, length, resultLength);
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG, ULONG type, PVOID data, ULONG dataSize) {
  return Sys().registry.Set(keyHandle, View(valueName), type, data, dataSize);
}

NTSTATUS ZwClose(HANDLE handle) {
  // A handle is offered to the file table first; only a handle it does not own is closed as a
  // registry key, and a handle neither owns fails the assertion.
  if (Sys().files.Close(handle)) return STATUS_SUCCESS;
  const NTSTATUS status = Sys().registry.Close(handle);
  KX_PLATFORM_ASSERT(status == STATUS_SUCCESS, "ZwClose of a handle that is not open");
  return status;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType, ACCESS_MASK,
                                 HANDLE* devInstRegKey) {
  // Only the device-instance key is served, and only for a device with a Sim node, which supplies
  // the hardware key path.
  if (deviceObject == nullptr || deviceObject->Sim == nullptr || devInstKeyType != PLUGPLAY_REGKEY_DEVICE)
    return STATUS_INVALID_PARAMETER;
  *devInstRegKey = nullptr;
  return Sys().registry.OpenKey(kxsim::Utf16(deviceObject->Sim->HardwareKeyPath()), true, devInstRegKey, nullptr);
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, PVOID, KPROCESSOR_MODE, PVOID* object, PVOID) {
  *object = nullptr;
  if (!Sys().registry.IsOpenHandle(handle)) return STATUS_INVALID_HANDLE;
  *object = new KeyObject{kKeyObjectMagic, Sys().registry.KeyName(handle)};
  ++gObjectReferences;
  return STATUS_SUCCESS;
}

NTSTATUS ObQueryNameString(PVOID object, POBJECT_NAME_INFORMATION objectNameInfo, ULONG length, ULONG* returnLength) {
  auto* key = static_cast<KeyObject*>(object);
  KX_PLATFORM_ASSERT(key != nullptr && key->magic == kKeyObjectMagic, "ObQueryNameString on an unknown object");
  const ULONG nameBytes = static_cast<ULONG>(key->name.size() * 2);
  // Room for the header, the name and a terminating null: a 10-unit name needs
  // sizeof(OBJECT_NAME_INFORMATION) + 20 + 2 bytes.
  const ULONG required = static_cast<ULONG>(sizeof(OBJECT_NAME_INFORMATION)) + nameBytes + 2;
  // The required size is reported even when the buffer is too small, so a caller can retry with
  // enough room.
  if (returnLength != nullptr) *returnLength = required;
  if (length < required) return STATUS_INFO_LENGTH_MISMATCH;
  // The text is laid directly after the header in the caller's buffer, and Name points into that
  // same buffer.
  auto* text = reinterpret_cast<PWSTR>(reinterpret_cast<char*>(objectNameInfo) + sizeof(OBJECT_NAME_INFORMATION));
  std::memcpy(text, key->name.data(), nameBytes);
  text[nameBytes / 2] = 0;
  objectNameInfo->Name.Buffer = text;
  objectNameInfo->Name.Length = static_cast<USHORT>(nameBytes);
  objectNameInfo->Name.MaximumLength = static_cast<USHORT>(nameBytes + 2);
  return STATUS_SUCCESS;
}

void ObDereferenceObject(PVOID object) {
  // Callback objects are offered to the callback directory first; anything it does not claim must
  // be a key object.
  if (Sys().callbacks.Dereference(object)) return;
  auto* key = static_cast<KeyObject*>(object);
  KX_PLATFORM_ASSERT(key != nullptr && key->magic == kKeyObjectMagic, "ObDereferenceObject on an unknown object");
  key->magic = 0;
  delete key;
  --gObjectReferences;
}

namespace kxsim {
long OutstandingObjectReferences() { return gObjectReferences.load(); }
}  // namespace kxsim

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                             PVOID propertyBuffer, ULONG* resultLength) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "device property read above passive level");
  // Zeroed first, so every early failure reports zero bytes.
  if (resultLength != nullptr) *resultLength = 0;
  if (deviceObject == nullptr || deviceObject->Sim == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  if (deviceProperty != DevicePropertyHardwareID) return STATUS_INVALID_PARAMETER;
  const kxsim::DeviceNode& node = *deviceObject->Sim;
  // A nonzero status stored on the node becomes the query's result, so a device can be set up to
  // fail this query.
  if (node.hardwareIdStatus != 0) return node.hardwareIdStatus;
  // hardwareIds.size() is used directly as the byte count: 40 bytes against a 32-byte buffer gives
  // STATUS_BUFFER_TOO_SMALL with resultLength 40.
  const ULONG size = static_cast<ULONG>(node.hardwareIds.size());
  if (resultLength != nullptr) *resultLength = size;
  if (bufferLength < size) return STATUS_BUFFER_TOO_SMALL;
  if (size > 0) std::memcpy(propertyBuffer, node.hardwareIds.data(), size);
  return STATUS_SUCCESS;
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName) {
  if (physicalDeviceObject == nullptr || physicalDeviceObject->Sim == nullptr || interfaceClassGuid == nullptr)
    return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string link;
  // The System builds the symbolic link name from this node, the class GUID and the reference
  // string; an absent reference string is passed as empty.
  NTSTATUS status = Sys().RegisterInterface(physicalDeviceObject->Sim, *interfaceClassGuid,
                                            std::u16string(View(referenceString)), &link);
  if (!NT_SUCCESS(status)) return status;
  const size_t bytes = link.size() * 2;
  // The link is copied into a pool buffer with a terminating null, for the caller to release with
  // RtlFreeUnicodeString.
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + 2, MakePoolTag('I', 'o', 'L', 'k')));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, link.data(), bytes);
  buffer[link.size()] = 0;
  symbolicLinkName->Buffer = buffer;
  symbolicLinkName->Length = static_cast<USHORT>(bytes);
  symbolicLinkName->MaximumLength = static_cast<USHORT>(bytes + 2);
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
  return Sys().SetInterfaceState(View(symbolicLinkName), enable != 0);
}

void RtlFreeUnicodeString(PUNICODE_STRING string) {
  // Frees through ExFreePool, which matches pool buffers such as those from
  // IoRegisterDeviceInterface, then leaves an empty string so a second call does nothing.
  if (string->Buffer != nullptr) ExFreePool(string->Buffer);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

// ---------------------------------------------------------------- error log

namespace {
// Hidden in front of every entry: the object it was allocated for and its size.
struct EntryPrefix {
  // The driver or device the entry reports for; size is the entry size requested, used to bound
  // parsing when the entry is written.
  PVOID ioObject;
  size_t size;
};

std::string SourceName(PVOID ioObject, std::string* driver) {
  // Driver and device objects both begin with a SHORT type, which decides how the source and
  // driver names are found.
  const SHORT type = *static_cast<SHORT*>(ioObject);
  if (type == IO_TYPE_DRIVER) {
    auto* d = static_cast<PDRIVER_OBJECT>(ioObject);
    *driver = d->Sim != nullptr ? d->Sim->serviceName : std::string();
    // For a driver object, the source is its own service name, or empty when it has no Sim.
    return *driver;
  }
  KX_PLATFORM_ASSERT(type == IO_TYPE_DEVICE, "error-log entry for an object that is neither driver nor device");
  auto* device = static_cast<PDEVICE_OBJECT>(ioObject);
  *driver = device->DriverObject != nullptr && device->DriverObject->Sim != nullptr
                ? device->DriverObject->Sim->serviceName
                : std::string();
  // For a device, the source is its log name, empty if none was set, and driver gets the owning
  // driver's service name.
  return device->NameForLog != nullptr ? device->NameForLog : std::string();
}
}  // namespace

PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL, "error-log entry allocated above dispatch level");
  // A null object, or a size outside the range from one packet header up to
  // ERROR_LOG_MAXIMUM_SIZE, gets no entry.
  if (ioObject == nullptr || entrySize > ERROR_LOG_MAXIMUM_SIZE || entrySize < sizeof(IO_ERROR_LOG_PACKET))
    return nullptr;
  // The System can make this allocation fail on demand, returning nullptr like a real failure.
  if (Sys().TakeErrorLogFailure()) return nullptr;
  auto* raw = static_cast<uint8_t*>(std::malloc(sizeof(EntryPrefix) + entrySize));
  // The prefix sits in front of the entry the caller sees; free and write step back by
  // sizeof(EntryPrefix) to find it.
  new (raw) EntryPrefix{ioObject, entrySize};
  uint8_t* entry = raw + sizeof(EntryPrefix);
  std::memset(entry, 0xA5, entrySize);  // not zeroed, as on the platform
  // The System tracks each live entry, so freeing or writing one twice, or one never allocated,
  // fails the assertion there.
  Sys().ErrorLogEntryAllocated(entry);
  return entry;
}

void IoFreeErrorLogEntry(PVOID elEntry) {
  KX_PLATFORM_ASSERT(Sys().ErrorLogEntryReleased(elEntry), "error-log entry freed that is not allocated");
  // The malloc'd block starts at the prefix, so the pointer steps back to it before free.
  std::free(static_cast<uint8_t*>(elEntry) - sizeof(EntryPrefix));
}

void IoWriteErrorLogEntry(PVOID elEntry) {
  KX_PLATFORM_ASSERT(Sys().ErrorLogEntryReleased(elEntry), "error-log entry written that is not allocated");
  auto* prefix = reinterpret_cast<EntryPrefix*>(static_cast<uint8_t*>(elEntry) - sizeof(EntryPrefix));
  const auto* packet = static_cast<const IO_ERROR_LOG_PACKET*>(elEntry);
  const auto* bytes = static_cast<const uint8_t*>(elEntry);
  kxsim::EventLogEntry entry;
  entry.source = SourceName(prefix->ioObject, &entry.driver);
  entry.messageId = static_cast<uint32_t>(packet->ErrorCode);
  entry.packetSize = prefix->size;
  // Dump data must end inside the size requested at allocation.
  KX_PLATFORM_ASSERT(offsetof(IO_ERROR_LOG_PACKET, DumpData) + packet->DumpDataSize <= prefix->size,
                     "error-log dump data runs past the entry");
  // DumpDataSize counts bytes and only whole words are read: a size of 10 yields two words, and
  // the last two bytes are dropped.
  for (size_t i = 0; i + 4 <= packet->DumpDataSize; i += 4) {
    uint32_t word;
    std::memcpy(&word, bytes + offsetof(IO_ERROR_LOG_PACKET, DumpData) + i, 4);
    entry.dumpData.push_back(word);
  }
  // Insertion strings are null-terminated UTF-16, packed back to back from StringOffset; each unit
  // is bounds-checked against the entry size before it is read.
  size_t offset = packet->StringOffset;
  for (int s = 0; s < packet->NumberOfStrings; ++s) {
    std::u16string text;
    for (;; offset += 2) {
      KX_PLATFORM_ASSERT(offset + 2 <= prefix->size, "error-log insertion string runs past the entry");
      char16_t unit;
      std::memcpy(&unit, bytes + offset, 2);
      if (unit == 0) break;
      text += unit;
    }
    // Steps past the terminator to the start of the next string.
    offset += 2;
    entry.strings.push_back(std::move(text));
  }
  Sys().eventLog.Append(std::move(entry));
  // Writing consumes the entry: it is freed here, so the caller must not free it as well.
  std::free(prefix);
}

namespace {
NTSTATUS CreateFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                    PIO_STATUS_BLOCK ioStatusBlock, ULONG createDisposition, bool forceAccessCheck) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "file opened above passive level");
  if (fileHandle == nullptr || objectAttributes == nullptr || objectAttributes->ObjectName == nullptr)
    return STATUS_INVALID_PARAMETER;
  *fileHandle = nullptr;
  ULONG_PTR information = 0;
  kxsim::FileOpenRequest request;
  request.disposition = createDisposition;
  // Write access is judged from the generic-write bits minus SYNCHRONIZE and one more bit, so a
  // mask holding only those bits counts as a read.
  request.write = (desiredAccess & (FILE_GENERIC_WRITE & ~SYNCHRONIZE & ~0x00020000u)) != 0;
  // Access is checked when the caller forces it, either through IoCreateFile's option or through
  // the attribute flag.
  request.checkAccess = forceAccessCheck || (objectAttributes->Attributes & OBJ_FORCE_ACCESS_CHECK) != 0;
  request.kernelHandle = (objectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0;
  const NTSTATUS status = Sys().files.Open(View(objectAttributes->ObjectName), request, fileHandle, &information);
  // The status block gets the status and whatever the file table set in information, or zero if it
  // set nothing.
  if (ioStatusBlock != nullptr) *ioStatusBlock = IO_STATUS_BLOCK{status, information};
  return status;
}
}  // namespace

NTSTATUS ZwCreateFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                      PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER, ULONG, ULONG, ULONG createDisposition, ULONG,
                      PVOID, ULONG) {
  return CreateFile(fileHandle, desiredAccess, objectAttributes, ioStatusBlock, createDisposition, false);
}

NTSTATUS IoCreateFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                      PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER, ULONG, ULONG, ULONG disposition, ULONG, PVOID,
                      ULONG, CREATE_FILE_TYPE createFileType, PVOID internalParameters, ULONG options) {
  // Only plain file creation is supported; other create types or internal parameters are refused.
  if (createFileType != CreateFileTypeNone || internalParameters != nullptr) return STATUS_INVALID_PARAMETER;
  return CreateFile(fileHandle, desiredAccess, objectAttributes, ioStatusBlock, disposition,
                    (options & IO_FORCE_ACCESS_CHECK) != 0);
}

NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock, PVOID fileInformation,
                                ULONG length, FILE_INFORMATION_CLASS fileInformationClass) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "file queried above passive level");
  if (fileInformationClass != FileStandardInformation) return STATUS_NOT_IMPLEMENTED;
  if (length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  uint64_t size = 0;
  const NTSTATUS status = Sys().files.QuerySize(fileHandle, &size);
  if (NT_SUCCESS(status)) {
    FILE_STANDARD_INFORMATION info{};
    // Allocation size rounds up to a multiple of 4096 bytes: a 5000-byte file reports 8192, and an
    // empty one reports 0.
    info.AllocationSize.QuadPart = static_cast<LONGLONG>((size + 4095) / 4096 * 4096);
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    info.NumberOfLinks = 1;
    // The buffer is written only on success; on failure the caller's buffer is left as it was.
    std::memcpy(fileInformation, &info, sizeof info);
  }
  if (ioStatusBlock != nullptr)
    *ioStatusBlock = IO_STATUS_BLOCK{status, NT_SUCCESS(status) ? sizeof(FILE_STANDARD_INFORMATION) : 0};
  return status;
}

NTSTATUS ZwWriteFile(HANDLE fileHandle, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer,
                     ULONG length, PLARGE_INTEGER byteOffset, ULONG*) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "file written above passive level");
  ULONG_PTR written = 0;
  const NTSTATUS status =
      Sys().files.Write(fileHandle, buffer, length, byteOffset != nullptr ? &byteOffset->QuadPart : nullptr, &written);
  if (ioStatusBlock != nullptr) *ioStatusBlock = IO_STATUS_BLOCK{status, written};
  return status;
}

NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer,
                    ULONG length, PLARGE_INTEGER byteOffset, ULONG*) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "file read above passive level");
  ULONG_PTR read = 0;
  const NTSTATUS status =
      Sys().files.Read(fileHandle, buffer, length, byteOffset != nullptr ? &byteOffset->QuadPart : nullptr, &read);
  if (ioStatusBlock != nullptr) *ioStatusBlock = IO_STATUS_BLOCK{status, read};
  return status;
}
