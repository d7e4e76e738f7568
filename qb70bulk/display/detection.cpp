// Detection of the display module and the serial/bulk switch stress test.
#include "detection.h"

#include "core/trace.h"
#include "display_util.h"
#include "firmware/bulk_protocol.h"
#include "firmware/device_info.h"
#include "nvds.h"

using namespace btdisplay;

namespace {

// Up to five passes over both link settings, so at most ten connect attempts.
constexpr ULONG kDetectionPasses = 5;
constexpr ULONG kAttempts = 5;
constexpr ULONG kRetryDelayMs = 100;
// The wait, in milliseconds, for the packet that confirms bulk mode 1.
constexpr ULONG kBulkModeAnswerMs = 3000;
constexpr UCHAR kFirmwareVersionTag = 100;
constexpr UCHAR kBdAddressTag = 1;

struct LinkSetting {
  ULONG UartFreqMHz;
  ULONG InitialBaud;
  ULONG TargetBaud;
};
// A 16 MHz chip's loader answers at 9600, a 32 MHz chip's at 19200.
constexpr LinkSetting kSettings[] = {{16, 9600, 115200}, {32, 19200, 115200}};

// The link is kept in AUX_STATE so that NVDS reads, the workaround and the stress test reuse the
// detected values.
void SetLink(AUX_STATE& aux, ULONG uartFreqMHz, ULONG initialBaud, ULONG targetBaud) {
  aux.UartFreqMHz = uartFreqMHz;
  aux.InitialBaud = initialBaud;
  aux.TargetBaud = targetBaud;
}

// Combines the stored link with fixed retry counts and delays for each NVDS operation.
BTDisplayQNOpParams ReadParams(const AUX_STATE& aux) {
  BTDisplayQNOpParams p{};
  p.UartFreqMHz = aux.UartFreqMHz;
  p.InitialBaud = aux.InitialBaud;
  p.TargetBaud = aux.TargetBaud;
  p.Attempts = kAttempts;
  p.RetryDelayMs = kRetryDelayMs;
  return p;
}

// Reads the whole store over a link that is up; the image is freed here.
// True when all of it came.
bool ReadWholeStore(WDFDEVICE device, const AUX_STATE& aux, NTSTATUS* status, UCHAR** image) {
  // The read counts only when the status and result both report success, exactly NvdsSize bytes
  // came, and a buffer exists. The callers free any buffer returned, whether or not the read
  // counted.
  const BTDisplayQNOpParams params = ReadParams(aux);
  ULONG length = 0, result = 0;
  *image = nullptr;
  *status = BTDisplayQNReadNVDSWithRetryDelays(device, &params, FALSE, FALSE, image, aux.NvdsSize, &length, &result);
  return NT_SUCCESS(*status) && result == BTDISPLAY_RESULT_SUCCESS && length == aux.NvdsSize && *image != nullptr;
}

// Firmware version (tag 100, low 16 bits) and Bluetooth address (tag 1, six
// bytes) from the store; a missing tag leaves its field as it was.
void TakeIdentity(WDFDEVICE device, PFDO_DATA context, const UCHAR* image) {
  // Example: a version tag that reads 0x00030102 stores 0x0102. Nothing is stored when the result
  // is not success.
  AUX_STATE& aux = Aux(context);
  BTDisplayQNTagParams params{};
  ULONG length = 0, result = 0;
  params.Tag = kFirmwareVersionTag;
  ULONG version = aux.DisplayFirmwareVersion;
  BTDisplayQNReadTaggedDataFromNVDSFile(device, image, aux.NvdsSize, &params, reinterpret_cast<UCHAR*>(&version),
                                        sizeof version, &length, &result);
  if (result == BTDISPLAY_RESULT_SUCCESS)
    aux.DisplayFirmwareVersion = version & 0xFFFF;
  else
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "no firmware version in the NVDS: 0x%x", result);

  params.Tag = kBdAddressTag;
  // The buffer is preloaded with the current address and may be filled with up to eight bytes.
  // After a read, bytes 6 and 7 are zeroed so that only six address bytes are kept.
  UCHAR address[8];
  RtlCopyMemory(address, context->BasicCaps.DisplayBdAddress, sizeof address);
  BTDisplayQNReadTaggedDataFromNVDSFile(device, image, aux.NvdsSize, &params, address, sizeof address, &length,
                                        &result);
  if (result == BTDISPLAY_RESULT_SUCCESS) {
    address[6] = address[7] = 0;
    RtlCopyMemory(context->BasicCaps.DisplayBdAddress, address, sizeof address);
  } else {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "no Bluetooth address in the NVDS: 0x%x", result);
  }
}

// Switches the wheel to bulk mode 1 and waits for the packet that confirms
// it: first byte 1, MaxPacket bytes long. `switched` tells whether the mode
// request itself went through.
bool BulkModeConfirmed(WDFDEVICE device, PFDO_DATA context, UCHAR* answer, bool* switched) {
  // The answer is armed before the mode request goes out. AnswerWanted is cleared on each exit
  // after that, whether the request failed or the wait ended.
  ArmBulkAnswer(context);
  *switched = NT_SUCCESS(SetBulkMode(device, 1));
  if (!*switched) {
    InterlockedExchange(&context->AnswerWanted, 0);
    return false;
  }
  ULONG64 length = 0;
  // Example: with MaxPacket 64, a 64-byte reply starting with 1 confirms the switch; a 63-byte
  // reply, or one starting with another byte, does not.
  const NTSTATUS status = WaitForBulkAnswer(device, answer, context->BasicCaps.MaxPacket, kBulkModeAnswerMs, &length);
  InterlockedExchange(&context->AnswerWanted, 0);
  return NT_SUCCESS(status) && answer[0] == 1 && length == context->BasicCaps.MaxPacket;
}

// The serial-mode workaround: one switch to bulk mode and back, confirmed by
// the wheel; when the confirmation does not come, the link is brought up and
// down once and the switch tried again.
void SerialModeWorkaround(LinkBuffers& b, PFDO_DATA context) {
  // At most two rounds, each starting with the link taken down. Done is set as soon as the
  // confirmation arrives, even if the return to bulk mode 0 then fails. Only an unconfirmed first
  // round reconnects the link and tries again.
  WDFDEVICE device = b.Device;
  const AUX_STATE& aux = Aux(context);
  for (int round = 0; round < 2; ++round) {
    if (!NT_SUCCESS(BTDisplayQNDisconnectFromTopboard(device))) return;
    bool switched = false;
    const bool confirmed = BulkModeConfirmed(device, context, b.Rx, &switched);
    if (!switched) return;
    if (confirmed) context->BasicCaps.SerialModeWorkaroundDone = 1;
    if (!NT_SUCCESS(SetBulkMode(device, 0)) || confirmed || round == 1) return;
    if (!NT_SUCCESS(ConnectWith(b, aux.UartFreqMHz, aux.InitialBaud, aux.TargetBaud))) return;
  }
}

}  // namespace

// The buffers must be taken before anything else. When no module is fitted, the link is taken down
// and STATUS_DEVICE_NOT_CONNECTED returned without trying any setting.
NTSTATUS BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(WDFDEVICE device) {
  PFDO_DATA context = FdoGetData(device);
  AUX_STATE& aux = Aux(context);
  LinkBuffers b(device);
  NTSTATUS status = b.Take();
  if (!NT_SUCCESS(status)) return status;

  NTSTATUS presence = STATUS_SUCCESS;
  if (ModuleAbsent(device, &presence)) {
    BTDisplayQNDisconnectFromTopboard(device);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  bool found = false;
  // Each pass tries 16 MHz at 9600, then 32 MHz at 19200, and stops at the first answer or when
  // DeviceGone reports the status. Example: a 32 MHz chip fails the first setting and answers the
  // second in pass 0, leaving 32, 19200 and 115200 stored.
  for (ULONG pass = 0; pass < kDetectionPasses && !found && !DeviceGone(status); ++pass) {
    for (const LinkSetting& s : kSettings) {
      SetLink(aux, s.UartFreqMHz, s.InitialBaud, s.TargetBaud);
      status = ConnectWith(b, s.UartFreqMHz, s.InitialBaud, s.TargetBaud);
      found = NT_SUCCESS(status);
      if (found || DeviceGone(status)) break;
    }
  }
  if (!found) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "no display loader answered: 0x%x", status);
    // The link values are zeroed, Detected is left as it was, and the status of the last connect
    // attempt is returned.
    SetLink(aux, 0, 0, 0);
    BTDisplayQNDisconnectFromTopboard(device);
    return status;
  }
  // Detected is set before the NVDS read, so a failed read still leaves the module counted as
  // detected.
  aux.Detected = 1;

  UCHAR* image = nullptr;
  // A failed read leaves the version and address as they were. Its status becomes the one this
  // function returns.
  if (ReadWholeStore(device, aux, &status, &image)) TakeIdentity(device, context, image);
  if (image != nullptr) ExFreePoolWithTag(image, QB70_POOL_TAG);

  if (context->BasicCaps.SerialModeSupported && context->BasicCaps.SerialModeWorkaroundCapable &&
      !context->BasicCaps.SerialModeWorkaroundDone && context->SerialModeWorkaround != 0)
    SerialModeWorkaround(b, context);

  // Taken down on every path that reached a connection, workaround or not.
  BTDisplayQNDisconnectFromTopboard(device);
  return status;
}

// A limit of zero is replaced by 100 and written back to the context. Refused round counts report
// FAILED_TO_START, with STATUS_SUCCESS as the status.
NTSTATUS BTDisplayQNStressSerialCon(WDFDEVICE device, USHORT iterations, USHORT flags, ULONG* result) {
  PFDO_DATA context = FdoGetData(device);
  const AUX_STATE& aux = Aux(context);
  *result = 0;
  if (context->SerialModeWorkaroundTestLimit == 0) context->SerialModeWorkaroundTestLimit = 100;
  if (iterations == 0 || iterations > context->SerialModeWorkaroundTestLimit ||
      !context->BasicCaps.SerialModeSupported) {
    *result = BTDISPLAY_STRESS_FAILED_TO_START;
    return STATUS_SUCCESS;
  }
  LinkBuffers b(device);
  NTSTATUS status = b.Take();
  if (!NT_SUCCESS(status)) return status;
  if (ModuleAbsent(device, &status)) return STATUS_DEVICE_NOT_CONNECTED;

  // Rounds are numbered from 1, so a result of 0 means every round passed, and each round stops at
  // its first failing step. Example: with 3 rounds, a failed NVDS read in round 2 gives result 2,
  // and round 3 never runs.
  for (ULONG i = 1; i <= iterations; ++i) {
    bool passed = NT_SUCCESS(SetBulkMode(device, 0)) &&
                  NT_SUCCESS(ConnectWith(b, aux.UartFreqMHz, aux.InitialBaud, aux.TargetBaud));
    if (passed) {
      UCHAR* image = nullptr;
      passed = ReadWholeStore(device, aux, &status, &image);
      if (image != nullptr) ExFreePoolWithTag(image, QB70_POOL_TAG);
    }
    passed = passed && NT_SUCCESS(BTDisplayQNDisconnectFromTopboard(device));
    bool switched = false;
    // Each round ends in bulk mode 1, so the next one begins by setting mode 0 again.
    passed = passed && BulkModeConfirmed(device, context, b.Rx, &switched);
    if (!passed) {
      *result = i;
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "serial/bulk switch failed in round %u", i);
      break;
    }
  }
  // The disconnect and mode statuses are only traced; the returned status is not changed by them.
  if ((flags & BTDISPLAY_STRESS_RESTORE_AT_END) != 0) {
    const NTSTATUS down = BTDisplayQNDisconnectFromTopboard(device);
    const NTSTATUS mode = SetBulkMode(device, 0);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DISPLAY, "stress test end: disconnect 0x%x, bulk mode 0: 0x%x", down,
                mode);
  }
  return status;
}
