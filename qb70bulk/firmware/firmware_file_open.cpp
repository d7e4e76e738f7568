// Opening the file an update request names. This runs in the requester's
// own thread (the in-caller-context step of the request), so the path is
// resolved and the access checked as the requester: a user who cannot read
// a file cannot have the driver read it either. The kernel handle then
// travels with the request to the queue that runs the update.
#include "core/trace.h"
#include "firmware_file.h"
#include "platform/io.h"

void OpenFirmwareFileForRequester(QB70_UPDATE_REQUEST* request, QB70_FIRMWARE_FILE* file) {
  file->Handle = nullptr;
  request->Path[QB70_FIRMWARE_PATH_UNITS] = 0;
  USHORT units = 0;
  while (units < QB70_FIRMWARE_PATH_UNITS && request->Path[units] != 0) ++units;
  UNICODE_STRING name;
  name.Buffer = request->Path;
  name.Length = static_cast<USHORT>(units * sizeof(WCHAR));
  name.MaximumLength = static_cast<USHORT>((QB70_FIRMWARE_PATH_UNITS + 1) * sizeof(WCHAR));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK,
                             nullptr, nullptr);
  IO_STATUS_BLOCK ioStatus{};
  file->OpenStatus = IoCreateFile(&file->Handle, FILE_GENERIC_READ, &attributes, &ioStatus, nullptr,
                                  FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                                  FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0,
                                  CreateFileTypeNone, nullptr, IO_FORCE_ACCESS_CHECK);
  if (!NT_SUCCESS(file->OpenStatus)) {
    file->Handle = nullptr;
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_PROTOCOL, "firmware file not opened: 0x%x", file->OpenStatus);
  }
}

void CloseFirmwareFile(QB70_FIRMWARE_FILE* file) {
  if (file->Handle != nullptr) ZwClose(file->Handle);
  file->Handle = nullptr;
}
