// Bringing the topboard link up and down, and changing its baud rate.
#include "topboard_link.h"

#include "core/trace.h"
#include "display_util.h"
#include "firmware/bulk_protocol.h"
#include "transport/usb_requests.h"

using namespace btdisplay;

namespace {

// Retry and timing limits for bringing up the link; the handshake keeps retrying for 250 ms within
// each connect attempt, and each handshake send may take up to 1000 ms.
constexpr ULONG kConnectAttempts = 5;
constexpr ULONG kHandshakeWindowMs = 250;
constexpr ULONG kHandshakeSendMs = 1000;
constexpr ULONG kHandshakeLength = 2;  // envelope byte and one UART byte, both ways
constexpr ULONG kDisconnectSettleMs = 250;
constexpr ULONG kBaudChangeTimeoutMs = 100;

// The chip's UART divisor: (integer part of f / (16 * baud)) * 256 plus the
// fractional part in 64ths, for the clocks and rates the link uses.
struct Divisor {
  ULONG Baud;
  ULONG At16MHz;
  ULONG At32MHz;
};
// Only these three rates have divisors, and any other rate is refused by
// BTDisplayQNSetUARTBaudRate.
constexpr Divisor kDivisors[] = {
    {19200, 0x3405, 0x680B},
    {57600, 0x1117, 0x222E},
    {115200, 0x082C, 0x1117},
};

const Divisor* DivisorOf(ULONG baud) {
  for (const Divisor& d : kDivisors)
    if (d.Baud == baud) return &d;
  // Returns null for any rate not in the table.
  return nullptr;
}

// Compare-exchange of 0 with 0 never changes the flag; it just reads it atomically.
bool Connected(AUX_STATE& aux) { return InterlockedCompareExchange(&aux.Connected, 0, 0) != 0; }

// Sets the bridge's rate and reads it back.
NTSTATUS SetBridgeBaud(WDFDEVICE device, ULONG baud) {
  // The 32-bit rate is split across the request: 115200 (0x1C200) goes out as value 0xC200 and
  // index 0x0001.
  NTSTATUS status = BTDisplayQNBridgeRequest(device, BTDISPLAY_BRIDGE_SET_BAUD, static_cast<USHORT>(baud & 0xFFFF),
                                             static_cast<USHORT>(baud >> 16));
  if (!NT_SUCCESS(status)) return status;
  ULONG readBack = 0;
  status = BTDisplayQNBridgeRead(device, BTDISPLAY_BRIDGE_GET_BAUD, &readBack, sizeof readBack);
  if (!NT_SUCCESS(status)) return status;
  // If the bridge accepts the request but reports a different rate, the call fails, so the link
  // never runs at an unconfirmed rate.
  if (readBack != baud) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DISPLAY, "bridge rate %u read back as %u", baud, readBack);
    return STATUS_INVALID_DEVICE_STATE;
  }
  return STATUS_SUCCESS;
}

// Sends the loader's handshake byte until it answers 0x01 or the window
// closes. The answer slot is armed afresh before every send, so a stray
// packet cannot disarm it for the rest of the window.
NTSTATUS Handshake(WDFDEVICE device, PFDO_DATA context, const UCHAR* tx, UCHAR* rx) {
  const AUX_STATE& aux = Aux(context);
  const ULONGLONG start = NowMs();
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  do {
    ArmBulkAnswer(context);
    status = FirmwareSendBulk(device, tx, kHandshakeLength, kHandshakeSendMs, nullptr);
    // When the device is gone, that status is returned at once without waiting out the window.
    if (DeviceGone(status)) break;
    bool answered = false;
    if (NT_SUCCESS(status)) {
      ULONG64 length = 0;
      // Only an answer of exactly two bytes, the envelope code followed by the acknowledge, counts
      // as a reply; any other length or content leads to another send.
      answered = NT_SUCCESS(GetBulkData(device, HalfPollMs(aux), kHandshakeLength, rx, &length)) &&
                 length == kHandshakeLength && rx[0] == aux.UartPacketCode && rx[1] == BTDISPLAY_CHIP_ACK;
    }
    if (answered) {
      status = STATUS_SUCCESS;
      break;
    }
    SleepMs(HalfPollMs(aux));
    // A send that worked but got no answer is turned into a failure, so a window that closes
    // without an answer returns failure; a failed send keeps its own status.
    if (NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
  } while (ElapsedMs(start) < kHandshakeWindowMs);
  // The answer request is cleared on every way out of the loop, so later bulk traffic is not taken
  // as an answer.
  InterlockedExchange(&context->AnswerWanted, 0);
  return status;
}

// One connection attempt: bridge on, module held while the bridge takes the
// loader's rate, released, handshake, then the switch to the target rate.
NTSTATUS ConnectOnce(WDFDEVICE device, PFDO_DATA context, ULONG initialBaud, ULONG targetBaud, ULONG uartFreqMHz,
                     UCHAR* tx, ULONG txSize, UCHAR* rx, ULONG rxSize, UCHAR* expected, ULONG expectedSize) {
  AUX_STATE& aux = Aux(context);
  // All three buffers are cleared so no bytes from an earlier exchange reach the handshake or the
  // comparison.
  RtlZeroMemory(tx, txSize);
  RtlZeroMemory(rx, rxSize);
  RtlZeroMemory(expected, expectedSize);
  tx[0] = static_cast<UCHAR>(aux.UartPacketCode);
  tx[1] = BTDISPLAY_CHIP_HANDSHAKE;
  expected[0] = static_cast<UCHAR>(aux.UartPacketCode);
  expected[1] = BTDISPLAY_CHIP_ACK;

  // The bridge is powered, then the module is held before the initial rate is set, and the hold is
  // released only after the rate is confirmed, so the loader sees the handshake at that rate.
  NTSTATUS status = BTDisplayQNBridgeRequest(device, BTDISPLAY_BRIDGE_POWER, BTDISPLAY_BRIDGE_ASSERT, 0);
  if (NT_SUCCESS(status)) status = BTDisplayQNBridgeRequest(device, BTDISPLAY_BRIDGE_HOLD, BTDISPLAY_BRIDGE_ASSERT, 0);
  if (!NT_SUCCESS(status)) return status;
  SleepMs(aux.SettleDelayMs);
  status = SetBridgeBaud(device, initialBaud);
  if (NT_SUCCESS(status)) status = BTDisplayQNBridgeRequest(device, BTDISPLAY_BRIDGE_HOLD, 0, 0);
  if (NT_SUCCESS(status)) status = Handshake(device, context, tx, rx);
  if (!NT_SUCCESS(status)) return status;

  // The link is marked up before the rate switch and marked down again if the switch fails, so a
  // failed attempt never leaves it flagged as connected.
  InterlockedExchange(&aux.Connected, 1);
  SleepMs(aux.PollDelayMs);
  status = BTDisplayQNSetUARTBaudRate(device, kBaudChangeTimeoutMs, targetBaud, uartFreqMHz, tx, txSize, rx, rxSize,
                                      expected, expectedSize);
  if (!NT_SUCCESS(status)) {
    InterlockedExchange(&aux.Connected, 0);
    return status;
  }
  SleepMs(aux.PollDelayMs);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS BTDisplayQNBridgeRequest(WDFDEVICE device, UCHAR request, USHORT value, USHORT index) {
  // Direction 0 sends a request with no data stage.
  return FirmwareSendVendorRequest(device, 0, request, value, index, BTDISPLAY_BRIDGE_TIMEOUT_MS, nullptr, 0);
}

NTSTATUS BTDisplayQNBridgeRead(WDFDEVICE device, UCHAR request, void* buffer, ULONG length) {
  // The buffer is cleared first, so any bytes the device does not return read as zero.
  RtlZeroMemory(buffer, length);
  return FirmwareSendVendorRequest(device, 1, request, 0, 0, BTDISPLAY_BRIDGE_TIMEOUT_MS, buffer, length);
}

NTSTATUS BTDisplayQNGetNumBytesInUARTBuffer(WDFDEVICE device, ULONG* count) {
  return BTDisplayQNBridgeRead(device, BTDISPLAY_BRIDGE_FREE_ROOM, count, sizeof *count);
}

NTSTATUS BTDisplayQNConnectToTopboard(WDFDEVICE device, ULONG initialBaud, ULONG targetBaud, ULONG uartFreqMHz,
                                      UCHAR* tx, ULONG txSize, UCHAR* rx, ULONG rxSize, UCHAR* expected,
                                      ULONG expectedSize) {
  PFDO_DATA context = FdoGetData(device);
  AUX_STATE& aux = Aux(context);
  // Connecting holds BulkModeMutex, so it cannot interleave with a bulk-mode change on the same
  // device.
  LockMutex(&context->BulkModeMutex);
  NTSTATUS status = STATUS_SUCCESS;
  // A link that is already up is left at its current rate, and the requested rates are ignored.
  if (Connected(aux)) {
    // Up already, at whatever rate it runs.
  } else if (context->BasicCaps.SerialModeSupported && context->BulkMode != 0) {
    status = STATUS_INVALID_DEVICE_REQUEST;  // in bulk mode the UART is not bridged
  } else if (tx == nullptr || rx == nullptr || expected == nullptr || txSize < 2 || rxSize < 2 || expectedSize < 2) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    for (ULONG attempt = 1; attempt <= kConnectAttempts; ++attempt) {
      // Every attempt after the first switches the bridge off before starting again, so each one
      // begins from the same state.
      if (attempt > 1) BTDisplayQNBridgeRequest(device, BTDISPLAY_BRIDGE_POWER, 0, 0);  // start again from off
      status = ConnectOnce(device, context, initialBaud, targetBaud, uartFreqMHz, tx, txSize, rx, rxSize, expected,
                           expectedSize);
      // Stops at success or when the device is gone; otherwise it retries up to five times and
      // returns the last failure.
      if (NT_SUCCESS(status) || DeviceGone(status)) break;
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "connect attempt %u at %u baud: 0x%x", attempt, initialBaud,
                  status);
    }
  }
  UnlockMutex(&context->BulkModeMutex);
  return status;
}

NTSTATUS BTDisplayQNDisconnectFromTopboard(WDFDEVICE device) {
  AUX_STATE& aux = Aux(FdoGetData(device));
  // Disconnecting a link that is already down does nothing and reports success.
  if (!Connected(aux)) return STATUS_SUCCESS;
  SleepMs(kDisconnectSettleMs);
  const NTSTATUS status = BTDisplayQNBridgeRequest(device, BTDISPLAY_BRIDGE_POWER, 0, 0);
  // The flag is cleared only when the power-off request succeeds, so after a failure the link
  // still counts as up and a later disconnect tries again.
  if (NT_SUCCESS(status)) InterlockedExchange(&aux.Connected, 0);
  SleepMs(kDisconnectSettleMs);
  return status;
}

NTSTATUS BTDisplayQNSetUARTBaudRate(WDFDEVICE device, ULONG timeoutMs, ULONG baud, ULONG uartFreqMHz, UCHAR* tx,
                                    ULONG txSize, UCHAR* rx, ULONG rxSize, UCHAR* expected, ULONG expectedSize) {
  const Divisor* divisor = DivisorOf(baud);
  if (divisor == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  // Any clock other than 32 MHz uses the 16 MHz divisor.
  const ULONG value = uartFreqMHz == 32 ? divisor->At32MHz : divisor->At16MHz;
  // The divisor is sent as four little-endian bytes.
  const UCHAR payload[4] = {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
                            static_cast<UCHAR>(value >> 24)};
  ULONG received = 0;
  // With every expectation flag off and no response length, only the chip's acknowledge is
  // awaited.
  NTSTATUS status = BTDisplayQNSendCommandAndReadResponse(device, timeoutMs, BTDISPLAY_CHIP_SET_DIVISOR, payload,
                                                          sizeof payload, FALSE, FALSE, 0, FALSE, tx, txSize, rx,
                                                          rxSize, &received, expected, expectedSize);
  if (!NT_SUCCESS(status)) return status;  // the bridge stays at the chip's rate
  return SetBridgeBaud(device, baud);
}

ULONG BTDisplayQNApplyDetectedUARTParams(WDFDEVICE device, ULONG* params) {
  // Returns 0 and changes nothing when all three values are set; if any one of them is zero, all
  // three are replaced from the detected state.
  if (params[0] != 0 && params[1] != 0 && params[2] != 0) return 0;
  const AUX_STATE& aux = Aux(FdoGetData(device));
  params[0] = aux.UartFreqMHz;
  params[1] = aux.InitialBaud;
  params[2] = aux.TargetBaud;
  return 1;
}
