// The display firmware update: checks, then up to five passes of loader
// preparation, image, version tag and the two finishing commands; one
// event-log entry at the end.
#include "display_update.h"

#include "core/event_log.h"
#include "core/settings.h"
#include "core/trace.h"
#include "detection.h"
#include "display_update_internal.h"
#include "nvds.h"
#include "nvds_internal.h"

using namespace btdisplay;

namespace {

constexpr ULONG kFinishTimeoutMs = 100;
constexpr UCHAR kCheckImage = 0x47;
constexpr UCHAR kStartApplication = 0x4A;

// The version tag's write, as the update asks for it.
constexpr ULONG kTagReadAttempts = 10;
constexpr ULONG kTagDelayMs = 100;
constexpr ULONG kTagWriteAttempts = 10;
constexpr ULONG kTagBlockPostDelayMs = 10;

// What the event-log entry reports besides the result code, and the link
// speed to put back after a lowered pass.
struct UpdateProgress {
  ULONG Pass = 0;      // the pass that succeeded, or the number of passes run
  ULONG Position = 0;  // image bytes written in the last pass
  bool Lowered = false;
  ULONG TargetBaudBefore = 0;
};

// The four settings read at every update. A value that is missing (or a key
// that cannot be opened) leaves what is there.
ULONG ReadUpdateSettings(WDFDEVICE device, AUX_STATE& aux) {
  ULONG writeRetry = BTDISPLAY_UPDATE_DEFAULT_WRITE_RETRY;
  ReadRegistryDWORDValueInDeviceParameterKey(device, u"BTInitialConnectSpeed", &aux.InitialBaud);
  ReadRegistryDWORDValueInDeviceParameterKey(device, u"BTUpdateConnectSpeed", &aux.TargetBaud);
  ReadRegistryDWORDValueInDeviceParameterKey(device, u"uartfreq", &aux.UartFreqMHz);
  ReadRegistryDWORDValueInDeviceParameterKey(device, u"numWriteRetry", &writeRetry);
  return writeRetry;
}

// Writes the image's version into NVDS tag 100 over the link that is up,
// with `attempts` attempts. True on the first success, which also records
// the version (its low 16 bits, as detection reads it) in AuxState.
bool WriteVersionTag(WDFDEVICE device, BTDisplayQNTagWriteParams* record, ULONG version, ULONG attempts,
                     ULONG* resultCode) {
  AUX_STATE& aux = Aux(FdoGetData(device));
  for (ULONG attempt = 1; attempt <= attempts; ++attempt) {
    RtlZeroMemory(record, sizeof *record);
    record->Op.UartFreqMHz = aux.UartFreqMHz;
    record->Op.InitialBaud = aux.InitialBaud;
    record->Op.TargetBaud = aux.TargetBaud;
    record->Op.Attempts = kTagReadAttempts;
    record->Op.RetryDelayMs = kTagDelayMs;
    record->Op.PostDelayMs = kTagDelayMs;
    record->Tag = BTDISPLAY_FIRMWARE_VERSION_TAG;
    RtlCopyMemory(record->Data, &version, sizeof version);
    record->DataLength = sizeof version;
    record->WriteAttempts = kTagWriteAttempts;
    record->WriteRetryDelayMs = kTagDelayMs;
    record->WriteBlockPostDelayMs = kTagBlockPostDelayMs;
    ULONG written = 0;
    USHORT crc = 0;
    const NTSTATUS status =
        BTDisplayQNWriteTaggedDataToNVDS(device, record, FALSE, FALSE, FALSE, FALSE, &written, resultCode, &crc);
    if (NT_SUCCESS(status) && *resultCode == BTDISPLAY_RESULT_SUCCESS) {
      aux.DisplayFirmwareVersion = version & 0xFFFF;
      return true;
    }
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "update: version tag, attempt %u: 0x%x, 0x%x", attempt, status,
                *resultCode);
  }
  return false;
}

// The loader's last two commands: check the image (0x47, answered 0x01 0x03)
// and hand over to it (0x4A, answered 0x01).
ULONG FinishLoading(LinkBuffers& b) {
  ULONG received = 0;
  NTSTATUS status =
      BTDisplayQNSendCommandAndReadResponse(b.Device, kFinishTimeoutMs, kCheckImage, nullptr, 0, FALSE, FALSE, 0, TRUE,
                                            b.Tx, b.Size, b.Rx, b.Size, &received, b.Expected, b.Size);
  if (!NT_SUCCESS(status)) return BTDISPLAY_RESULT_IMAGE_CHECK_FAILED;
  status =
      BTDisplayQNSendCommandAndReadResponse(b.Device, kFinishTimeoutMs, kStartApplication, nullptr, 0, FALSE, FALSE, 0,
                                            FALSE, b.Tx, b.Size, b.Rx, b.Size, &received, b.Expected, b.Size);
  return NT_SUCCESS(status) ? BTDISPLAY_RESULT_SUCCESS : BTDISPLAY_RESULT_START_FAILED;
}

// One pass: loader, image, version tag, finish. Returns the result code.
ULONG RunPass(UpdatePass& pass, BTDisplayQNTagWriteParams* record, ULONG tagAttempts) {
  WDFDEVICE device = pass.Buffers.Device;
  const AUX_STATE& aux = Aux(FdoGetData(device));
  ULONG result = BTDISPLAY_RESULT_SUCCESS;
  if (!NT_SUCCESS(PrepareLoader(pass, BTDISPLAY_UPDATE_ERASE_SECTORS, aux.DisplayAppAddress,
                                FdoGetData(device)->BasicCaps.FlashWriteLow, &result)))
    return result;
  result = WriteDisplayImage(pass);
  if (result != BTDISPLAY_RESULT_SUCCESS) return result;
  if (tagAttempts != 0 && !WriteVersionTag(device, record, pass.Image.Version, tagAttempts, &result)) {
    BTDisplayQNDisconnectFromTopboard(device);
    return result;
  }
  result = FinishLoading(pass.Buffers);
  if (result != BTDISPLAY_RESULT_SUCCESS) BTDisplayQNDisconnectFromTopboard(device);
  return result;
}

// Everything between the entry's bookkeeping and the event: checks, then the
// passes.
ULONG UpdateModule(WDFDEVICE device, const QB70_UPDATE_REQUEST* request, const QB70_FIRMWARE_FILE* file,
                   UpdateProgress* progress) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  AUX_STATE& aux = Aux(context);
  NTSTATUS status = STATUS_SUCCESS;
  if (ModuleAbsent(device, &status)) return BTDISPLAY_RESULT_MODULE_ABSENT;
  if (aux.Detected == 0) BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(device);
  if (aux.Detected == 0) return BTDISPLAY_RESULT_NO_CHIP;
  if (!caps.HasDisplayModule || !aux.DisplayUpdateEnabled) return BTDISPLAY_RESULT_NO_DISPLAY_MODULE;

  LinkBuffers buffers(device);
  if (!NT_SUCCESS(buffers.Take())) return BTDISPLAY_RESULT_NO_MEMORY;
  auto* record = static_cast<BTDisplayQNTagWriteParams*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(BTDisplayQNTagWriteParams), QB70_POOL_TAG));
  if (record == nullptr) return BTDISPLAY_RESULT_NO_MEMORY;
  const ULONG writeRetry = ReadUpdateSettings(device, aux);
  DisplayImage image;
  ULONG result = GeometryUsable(aux) ? LoadDisplayImage(device, file, &image) : BTDISPLAY_RESULT_BAD_GEOMETRY;
  if (result == BTDISPLAY_RESULT_SUCCESS && request->VerifyOnly == 0) {
    // Every block gets at least one attempt, whatever the setting says.
    UpdatePass pass{buffers, image, writeRetry != 0 ? writeRetry : 1, FALSE};
    for (progress->Pass = 0; progress->Pass < BTDISPLAY_UPDATE_PASSES; ++progress->Pass) {
      if (progress->Pass == BTDISPLAY_UPDATE_FIRST_LOWERED_PASS) {
        progress->Lowered = true;
        progress->TargetBaudBefore = aux.TargetBaud;
      }
      pass.LowerBaud = progress->Pass >= BTDISPLAY_UPDATE_FIRST_LOWERED_PASS;
      pass.Position = 0;
      result = RunPass(pass, record, writeRetry);
      progress->Position = pass.Position;
      if (result == BTDISPLAY_RESULT_SUCCESS) break;
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "update: pass %u failed: 0x%x at image offset 0x%x",
                  progress->Pass, result, pass.Position);
    }
  }
  FreeDisplayImage(&image);
  ExFreePoolWithTag(record, QB70_POOL_TAG);
  return result;
}

void LogUpdate(PFDO_DATA context, ULONG resultCode, const UpdateProgress& progress) {
  WCHAR text[QB70_LOG_TEXT_CHARS];
  if (!NT_SUCCESS(RtlStringCchPrintfW(text, QB70_LOG_TEXT_CHARS, u"Code:%lx status:%lx, iter:%u, numBytesWr:%u",
                                      resultCode, 0u, progress.Pass, progress.Position)))
    return;
  qb70utils_LogEvent(context->FunctionalDeviceObject,
                     resultCode == BTDISPLAY_RESULT_SUCCESS ? MSG_BULK_UPDATE_SUCCEEDED : MSG_UPDATE_FAILED, text);
}

}  // namespace

NTSTATUS BTDisplayQNUpdateDeviceFirmware(WDFDEVICE device, const QB70_UPDATE_REQUEST* request,
                                         const QB70_FIRMWARE_FILE* file, ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  *resultCode = BTDISPLAY_RESULT_SUCCESS;
  if (context->BasicCaps.AuxState == nullptr) {  // no display link on this product at all
    *resultCode = BTDISPLAY_RESULT_NO_DISPLAY_MODULE;
    LogUpdate(context, *resultCode, UpdateProgress{});
    return STATUS_SUCCESS;
  }
  AUX_STATE& aux = Aux(context);
  FineTimer fineTimer;
  InterlockedIncrement(&context->LongOperationCount);

  UpdateProgress progress;
  *resultCode = UpdateModule(device, request, file, &progress);

  LogUpdate(context, *resultCode, progress);
  if (*resultCode == BTDISPLAY_RESULT_SUCCESS && request->VerifyOnly == 0)
    InterlockedIncrement(&context->SuccessfulUpdateCount);
  BTDisplayQNDisconnectFromTopboard(device);
  if (progress.Lowered) aux.TargetBaud = progress.TargetBaudBefore;
  InterlockedDecrement(&context->LongOperationCount);
  return STATUS_SUCCESS;
}
