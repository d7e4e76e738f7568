// The display module's control codes: the NVDS store whole and by tag, the
// module's link values, and the bulk/serial switch stress test. Each code
// checks its buffers, makes sure the module answers as fitted, fills in the
// link parameters the request left out (detecting the module first when
// that never happened), calls one NVDS or link operation and packs what it
// reports. They all run on the sequential queue, one at a time per device.
#include "display/detection.h"
#include "display/display_util.h"
#include "display/nvds.h"
#include "driver.h"
#include "ioctl_display_records.h"
#include "ioctl_table.h"
#include "product_identity.h"
#include "trace.h"

using namespace btdisplay;

namespace {

// Timing fields a request gets whenever its link parameters were filled in.
constexpr ULONG kDefaultAttempts = 5;
constexpr ULONG kDefaultRetryDelayMs = 100;
constexpr ULONG kDefaultBlockPostDelayMs = 10;
constexpr ULONG kDefaultEraseTimeoutMs = 100;
// No request may hold the device's queue with more attempts than this.
constexpr ULONG kMaxAttempts = BTDISPLAY_MAX_TAGGED_ATTEMPTS;
constexpr ULONG kBoardRevisionProductType = 19;  // the display product's sibling board

enum class LinkState {
  Ready,        // the module answers as fitted and the request has link parameters
  Absent,       // the bridge reports no module fitted
  NotDetected,  // no link parameters could be found
};

// The request's record keeps every field when it names all three link
// parameters; otherwise they, and its timing fields, are replaced.
bool KeepsFields(const ULONG* link) { return link[0] != 0 && link[1] != 0 && link[2] != 0; }

// Presence check, then link parameters (`link`: UartFreqMHz, InitialBaud,
// TargetBaud). `defaulted` tells the caller to reset the timing fields.
LinkState PrepareLink(WDFDEVICE device, ULONG* link, bool* defaulted) {
  *defaulted = false;
  NTSTATUS presence = STATUS_SUCCESS;
  if (ModuleAbsent(device, &presence)) return LinkState::Absent;
  const AUX_STATE& aux = Aux(FdoGetData(device));
  if (BTDisplayQNApplyDetectedUARTParams(device, link) == 0) return LinkState::Ready;
  *defaulted = true;
  if (aux.Detected == 0) {
    const NTSTATUS status = BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IOCTL, "display detection on demand: 0x%x", status);
    if (aux.Detected == 0) return LinkState::NotDetected;
    BTDisplayQNApplyDetectedUARTParams(device, link);
  }
  // Detected, yet nothing to talk with: as good as not detected.
  return KeepsFields(link) ? LinkState::Ready : LinkState::NotDetected;
}

ULONG ResultOf(LinkState state) {
  return state == LinkState::Absent ? BTDISPLAY_RESULT_MODULE_ABSENT : BTDISPLAY_RESULT_NO_CHIP;
}

// What every code that answers with a result code checks before its
// operation: the attempt bound (`attempts`: the largest of the request's
// counts; a request without link parameters gets the default counts), then
// presence and link parameters. False when the request ends here, with the
// status to complete it with and the result code for its answer.
bool Admitted(WDFDEVICE device, ULONG* link, ULONG attempts, bool* defaulted, ULONG* resultCode, NTSTATUS* status) {
  *defaulted = false;
  *status = STATUS_SUCCESS;
  if (KeepsFields(link) && attempts > kMaxAttempts) {
    *resultCode = BTDISPLAY_RESULT_BAD_ARGUMENT;
    *status = STATUS_INVALID_PARAMETER;
    return false;
  }
  const LinkState state = PrepareLink(device, link, defaulted);
  if (state == LinkState::Ready) return true;
  *resultCode = ResultOf(state);
  return false;
}

ULONG Larger(ULONG a, ULONG b) { return a > b ? a : b; }

// Admitted, for the codes that answer with a status alone.
NTSTATUS AdmittedStatus(WDFDEVICE device, ULONG* link, ULONG attempts, bool* defaulted) {
  ULONG result = 0;
  NTSTATUS status = STATUS_SUCCESS;
  if (Admitted(device, link, attempts, defaulted, &result, &status)) return STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return status;
  return result == BTDISPLAY_RESULT_MODULE_ABSENT ? STATUS_DEVICE_NOT_CONNECTED : STATUS_INVALID_DEVICE_STATE;
}

void SetReadDefaults(BTDisplayQNOpParams* op) {
  op->Attempts = kDefaultAttempts;
  op->RetryDelayMs = kDefaultRetryDelayMs;
  op->PostDelayMs = 0;
  op->SkipValidation = 0;
  op->DumpToFile = 0;
}

// The tagged write's and erase's read and write fields.
template <typename Record>
void SetReadAndWriteDefaults(Record* record) {
  SetReadDefaults(&record->Op);
  record->WriteAttempts = kDefaultAttempts;
  record->WriteRetryDelayMs = kDefaultRetryDelayMs;
  record->WriteBlockDelayMs = 0;
  record->WriteBlockPostDelayMs = kDefaultBlockPostDelayMs;
}

// LongOperationCount raised while an NVDS operation runs: the bulk mode is
// not switched under it.
struct LongOperation {
  PFDO_DATA Context;
  explicit LongOperation(PFDO_DATA context) : Context(context) { InterlockedIncrement(&Context->LongOperationCount); }
  ~LongOperation() { InterlockedDecrement(&Context->LongOperationCount); }
  LongOperation(const LongOperation&) = delete;
  LongOperation& operator=(const LongOperation&) = delete;
};

// An input larger than the table's copy: retrieved and copied here, before
// the output is touched.
NTSTATUS CopyLargeInput(QB70_IOCTL_CALL* call, void* record, size_t size) {
  PVOID input = nullptr;
  const NTSTATUS status = WdfRequestRetrieveInputBuffer(call->Request, size, &input, nullptr);
  if (NT_SUCCESS(status)) RtlCopyMemory(record, input, size);
  return status;
}

template <typename Record>
Record* OutputRecord(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  auto* record = static_cast<Record*>(call->Output);
  RtlZeroMemory(record, sizeof *record);
  *information = sizeof *record;
  return record;
}

NTSTATUS ReportWord(QB70_IOCTL_CALL* call, ULONG value, ULONG_PTR* information) {
  *static_cast<ULONG*>(call->Output) = value;
  *information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

// A word the row does not retrieve, so that a product-type refusal comes first.
NTSTATUS ReportGatedWord(QB70_IOCTL_CALL* call, ULONG value, ULONG_PTR* information) {
  const NTSTATUS status =
      WdfRequestRetrieveOutputBuffer(call->Request, sizeof(ULONG), &call->Output, &call->OutputLength);
  if (!NT_SUCCESS(status)) return status;
  return ReportWord(call, value, information);
}

// The store's size, from the operation that knows it (no traffic).
NTSTATUS StoreSize(WDFDEVICE device, ULONG* size) {
  ULONG result = 0;
  const NTSTATUS status =
      BTDisplayQNReadNVDS(device, 0, 0, 0, TRUE, TRUE, FALSE, FALSE, nullptr, 0, size, &result);
  if (!NT_SUCCESS(status)) return status;
  return result == BTDISPLAY_RESULT_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// 0x222054 with more than 4 bytes of output: the whole store into the
// caller's buffer.
NTSTATUS ReadWholeStoreIntoOutput(QB70_IOCTL_CALL* call, ULONG size, ULONG_PTR* information) {
  PVOID output = nullptr;
  size_t outputLength = 0;
  NTSTATUS status = WdfRequestRetrieveOutputBuffer(call->Request, size, &output, &outputLength);
  if (!NT_SUCCESS(status)) return status;
  BTDisplayQNOpParams params{};
  status = CopyLargeInput(call, &params, sizeof params);
  if (!NT_SUCCESS(status)) return status;
  bool defaulted = false;
  status = AdmittedStatus(call->Device, &params.UartFreqMHz, params.Attempts, &defaulted);
  if (!NT_SUCCESS(status)) return status;
  if (defaulted) SetReadDefaults(&params);

  LongOperation running(call->Context);
  UCHAR* image = nullptr;
  ULONG length = 0, result = 0;
  status = BTDisplayQNReadNVDSWithRetryDelays(call->Device, &params, TRUE, TRUE, &image, size, &length, &result);
  if (NT_SUCCESS(status) && result == BTDISPLAY_RESULT_SUCCESS && image != nullptr && length <= outputLength) {
    RtlCopyMemory(output, image, length);
    *information = length;
    status = STATUS_SUCCESS;
  } else {
    status = STATUS_UNSUCCESSFUL;
  }
  if (image != nullptr) ExFreePoolWithTag(image, QB70_POOL_TAG);
  return status;
}

// 0x22206C and 0x222074: the whole store into the fixed record.
NTSTATUS ReadWholeStoreIntoRecord(QB70_IOCTL_CALL* call, bool refuseEmpty, ULONG_PTR* information) {
  BTDisplayQNOpParams params;
  RtlCopyMemory(&params, call->Input, sizeof params);
  auto* record = OutputRecord<QB70_NVDS_READ_RECORD>(call, information);
  bool defaulted = false;
  NTSTATUS status = STATUS_SUCCESS;
  if (!Admitted(call->Device, &params.UartFreqMHz, params.Attempts, &defaulted, &record->ResultCode, &status))
    return status;
  if (defaulted) SetReadDefaults(&params);

  LongOperation running(call->Context);
  ULONG size = 0;
  status = StoreSize(call->Device, &size);
  if (!NT_SUCCESS(status)) {
    *information = 0;
    return status;
  }
  if (refuseEmpty && size == 0) {
    *information = 0;
    return STATUS_INVALID_DEVICE_STATE;
  }
  UCHAR* image = nullptr;
  ULONG length = 0, result = 0;
  status = BTDisplayQNReadNVDSWithRetryDelays(call->Device, &params, TRUE, TRUE, &image, size, &length, &result);
  if (NT_SUCCESS(status) && result == BTDISPLAY_RESULT_SUCCESS && image != nullptr) {
    const ULONG placed = length < QB70_NVDS_IMAGE_BYTES ? length : QB70_NVDS_IMAGE_BYTES;
    // The CRC describes exactly the bytes handed out; the validation below
    // may tidy the driver's copy afterwards.
    RtlCopyMemory(record->Image, image, placed);
    record->ImageLength = placed;
    record->Crc = Crc16(record->Image, placed);
    record->Valid = IsNVDSSpaceValid(call->Device, image, size) ? 1 : 0;
  } else if (result == BTDISPLAY_RESULT_SUCCESS) {
    result = BTDISPLAY_RESULT_READ_FAILED;  // no image is never success
  }
  record->ResultCode = result;
  if (image != nullptr) ExFreePoolWithTag(image, QB70_POOL_TAG);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS Qb70IoctlNvdsRead(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  if (call->Output == nullptr || call->OutputLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  ULONG size = 0;
  const NTSTATUS status = StoreSize(call->Device, &size);
  if (!NT_SUCCESS(status)) return status;
  if (call->OutputLength == sizeof(ULONG)) return ReportWord(call, size, information);
  return ReadWholeStoreIntoOutput(call, size, information);
}

NTSTATUS Qb70IoctlNvdsTagRead(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  if (call->Output == nullptr || call->OutputLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  BTDisplayQNTagParams params;
  RtlCopyMemory(&params, call->Input, sizeof params);
  bool defaulted = false;
  const NTSTATUS admitted = AdmittedStatus(call->Device, &params.Op.UartFreqMHz, params.Op.Attempts, &defaulted);
  if (!NT_SUCCESS(admitted)) return admitted;
  if (defaulted) SetReadDefaults(&params.Op);

  LongOperation running(call->Context);
  const bool lengthOnly = call->OutputLength == sizeof(ULONG);
  UCHAR* destination = lengthOnly ? nullptr : static_cast<UCHAR*>(call->Output);
  constexpr size_t kLargestDestination = 0xFFFFFFFF;
  const ULONG destinationSize =
      lengthOnly ? 0 : static_cast<ULONG>(call->OutputLength < kLargestDestination ? call->OutputLength : kLargestDestination);
  ULONG length = 0, result = 0;
  USHORT crc = 0;
  const NTSTATUS status =
      BTDisplayQNReadTaggedDataFromNVDS(call->Device, &params, destination, destinationSize, &length, &crc, &result);
  // A tag that is not there, or a read that failed, is never a success.
  if (!NT_SUCCESS(status)) return status;
  if (result != BTDISPLAY_RESULT_SUCCESS) return STATUS_UNSUCCESSFUL;
  if (lengthOnly) return ReportWord(call, length, information);
  *information = length;
  return STATUS_SUCCESS;
}

NTSTATUS Qb70IoctlNvdsTagWrite(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  BTDisplayQNTagWriteParams params;
  NTSTATUS status = CopyLargeInput(call, &params, sizeof params);
  if (!NT_SUCCESS(status)) return status;
  auto* record = OutputRecord<QB70_NVDS_WRITE_RESULT>(call, information);
  bool defaulted = false;
  if (!Admitted(call->Device, &params.Op.UartFreqMHz, Larger(params.Op.Attempts, params.WriteAttempts), &defaulted,
                &record->ResultCode, &status))
    return status;
  if (defaulted) {
    SetReadAndWriteDefaults(&params);
    params.DumpWriteImage = 0;
    params.SkipValidationBefore = 0;
    params.SkipValidationAfter = 0;
  }
  LongOperation running(call->Context);
  ULONG written = 0, result = 0;
  USHORT crc = 0;
  status = BTDisplayQNWriteTaggedDataToNVDS(call->Device, &params, TRUE, TRUE, params.SkipValidationBefore,
                                            params.SkipValidationAfter, &written, &result, &crc);
  record->BytesWritten = written;
  record->ResultCode = result;
  record->Crc = crc;
  return status;
}

NTSTATUS Qb70IoctlNvdsTagErase(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  BTDisplayQNTagEraseParams params;
  RtlCopyMemory(&params, call->Input, sizeof params);
  auto* resultCode = static_cast<ULONG*>(call->Output);
  *information = sizeof(ULONG);
  bool defaulted = false;
  NTSTATUS status = STATUS_SUCCESS;
  if (!Admitted(call->Device, &params.Op.UartFreqMHz, Larger(params.Op.Attempts, params.WriteAttempts), &defaulted,
                resultCode, &status))
    return status;
  if (defaulted) {
    SetReadAndWriteDefaults(&params);
    params.DumpEraseImage = 0;
  }
  LongOperation running(call->Context);
  ULONG erased = 0;
  return BTDisplayQNEraseTaggedDataFromNVDS(call->Device, &params, &erased, resultCode);
}

NTSTATUS Qb70IoctlNvdsErase(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  QB70_NVDS_ERASE_REQUEST request;
  RtlCopyMemory(&request, call->Input, sizeof request);
  auto* resultCode = static_cast<ULONG*>(call->Output);
  *information = sizeof(ULONG);
  bool defaulted = false;
  NTSTATUS status = STATUS_SUCCESS;
  if (!Admitted(call->Device, &request.UartFreqMHz, request.Attempts, &defaulted, resultCode, &status)) return status;
  if (defaulted) {
    request.Attempts = kDefaultAttempts;
    request.TimeoutMs = kDefaultEraseTimeoutMs;
  }
  LongOperation running(call->Context);
  return BTDisplayQNEraseNVDSWithRetryDelays(call->Device, request.UartFreqMHz, request.InitialBaud,
                                             request.TargetBaud, request.Attempts, request.TimeoutMs, resultCode);
}

NTSTATUS Qb70IoctlNvdsWrite(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  auto* request = static_cast<QB70_NVDS_WRITE_REQUEST*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(QB70_NVDS_WRITE_REQUEST), QB70_POOL_TAG));
  if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = CopyLargeInput(call, request, sizeof *request);
  // The image must be the whole store: checked before any traffic.
  const ULONG storeSize = Aux(call->Context).NvdsSize;
  if (NT_SUCCESS(status) && (storeSize > QB70_NVDS_IMAGE_BYTES || request->ImageLength != storeSize))
    status = STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(request, QB70_POOL_TAG);
    return status;
  }
  auto* record = OutputRecord<QB70_NVDS_WRITE_RESULT>(call, information);
  bool defaulted = false;
  if (Admitted(call->Device, &request->UartFreqMHz, request->Attempts, &defaulted, &record->ResultCode, &status)) {
    if (defaulted) {
      request->Attempts = kDefaultAttempts;
      request->RetryDelayMs = kDefaultRetryDelayMs;
      request->BlockDelayMs = 0;
      request->BlockPostDelayMs = kDefaultBlockPostDelayMs;
    }
    LongOperation running(call->Context);
    ULONG written = 0, result = 0;
    status = BTDisplayQNWriteNVDSWithRetryDelays(call->Device, request->UartFreqMHz, request->InitialBaud,
                                                 request->TargetBaud, TRUE, TRUE, request->Attempts,
                                                 request->RetryDelayMs, request->BlockDelayMs,
                                                 request->BlockPostDelayMs, request->Image, request->ImageLength,
                                                 &written, &result);
    record->BytesWritten = written;
    record->ResultCode = result;
    if (NT_SUCCESS(status) && result == BTDISPLAY_RESULT_SUCCESS) record->Crc = Crc16(request->Image, request->ImageLength);
  }
  ExFreePoolWithTag(request, QB70_POOL_TAG);
  return status;
}

NTSTATUS Qb70IoctlNvdsReadRecordNonEmpty(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  return ReadWholeStoreIntoRecord(call, true, information);
}

NTSTATUS Qb70IoctlNvdsReadRecord(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  return ReadWholeStoreIntoRecord(call, false, information);
}

NTSTATUS Qb70IoctlNvdsTagReadRecord(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  BTDisplayQNTagParams params;
  RtlCopyMemory(&params, call->Input, sizeof params);
  auto* record = OutputRecord<QB70_NVDS_TAG_READ_RECORD>(call, information);
  bool defaulted = false;
  NTSTATUS status = STATUS_SUCCESS;
  if (!Admitted(call->Device, &params.Op.UartFreqMHz, params.Op.Attempts, &defaulted, &record->ResultCode, &status))
    return status;
  if (defaulted) SetReadDefaults(&params.Op);
  LongOperation running(call->Context);
  ULONG length = 0, result = 0;
  USHORT crc = 0;
  status = BTDisplayQNReadTaggedDataFromNVDS(call->Device, &params, record->Data,
                                                            QB70_NVDS_IMAGE_BYTES, &length, &crc, &result);
  record->Tag = params.Tag;
  record->DataLength = length;
  record->ImageCrc = crc;
  record->ResultCode = result;
  return status;
}

NTSTATUS Qb70IoctlDisplayUartFreq(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  if (call->Context->ProductType != QB70_PRODUCT_TYPE_DISPLAY) return STATUS_INVALID_DEVICE_REQUEST;
  return ReportGatedWord(call, Aux(call->Context).UartFreqMHz, information);
}

NTSTATUS Qb70IoctlDisplayBoardRevision(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  const ULONG type = call->Context->ProductType;
  if (type != QB70_PRODUCT_TYPE_DISPLAY && type != kBoardRevisionProductType) return STATUS_INVALID_DEVICE_REQUEST;
  return ReportGatedWord(call, Aux(call->Context).BoardRevision, information);
}

NTSTATUS Qb70IoctlDisplayPresent(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  if (call->Context->ProductType != QB70_PRODUCT_TYPE_DISPLAY) return STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS status = WdfRequestRetrieveOutputBuffer(call->Request, sizeof(ULONG), &call->Output, &call->OutputLength);
  if (!NT_SUCCESS(status)) return status;
  UCHAR answer[2] = {};
  status = BTDisplayQNBridgeRead(call->Device, BTDISPLAY_BRIDGE_PRESENCE, answer, sizeof answer);
  if (!NT_SUCCESS(status)) return status;
  return ReportWord(call, answer[0] != 0 || answer[1] != 0 ? 1 : 0, information);
}

NTSTATUS Qb70IoctlDisplayLinkTest(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  ULONG argument = 0;
  RtlCopyMemory(&argument, call->Input, sizeof argument);
  ULONG result = 0;
  const NTSTATUS status = BTDisplayQNStressSerialCon(call->Device, static_cast<USHORT>(argument & 0xFFFF),
                                                     static_cast<USHORT>(argument >> 16), &result);
  *static_cast<ULONG*>(call->Output) = result;
  if (NT_SUCCESS(status)) *information = sizeof(ULONG);
  return status;
}
