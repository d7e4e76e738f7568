// Preparing the display chip's ROM loader for an image: the link brought up
// afresh, then the loader's settings in a fixed order, each acknowledged.
#include "core/trace.h"
#include "display_update.h"
#include "display_util.h"

using namespace btdisplay;

namespace {

// The erase step's timeout; every other step waits BTDISPLAY_COMMAND_TIMEOUT_MS.
constexpr ULONG kEraseTimeoutMs = 1000;
// A lowered pass only changes a target speed of exactly this value; any other configured target
// stays as it is.
constexpr ULONG kFastBaud = 115200;
constexpr ULONG kLoweredBaud = 57600;

constexpr UCHAR kSetClock = 0x35;
constexpr UCHAR kFlashOpcodes = 0x3A;
constexpr UCHAR kImageLength = 0x3C;
constexpr UCHAR kImageCrc = 0x3E;
constexpr UCHAR kLoadAddress = 0x40;
constexpr UCHAR kSessionWord = 0x4B;
constexpr UCHAR kMapWordC = 0x4C;
constexpr UCHAR kMapWordD = 0x4D;
constexpr ULONG kMapWordCValue = 0x10000000;
constexpr ULONG kMapWordDValue = 0x100000D4;

// One step of the preparation: a command, its payload, whether it is sent at
// all, what answer ends it, and the result code when it fails.
struct LoaderStep {
  UCHAR Command;
  // Word steps fill the first 4 bytes; only the flash-opcode step uses all 8.
  UCHAR Payload[8];
  ULONG PayloadLength;
  bool Send;
  bool AwaitDone;  // 0x01 then 0x03; else 0x01 alone
  ULONG TimeoutMs;
  ULONG Failure;
};

// Packs `value` little-endian, so 0x100000D4 goes out as D4 00 00 10.
LoaderStep WordStep(UCHAR command, ULONG value, bool send, bool awaitDone, ULONG failure,
                    ULONG timeoutMs = BTDISPLAY_COMMAND_TIMEOUT_MS) {
  LoaderStep step{command, {}, 4, send, awaitDone, timeoutMs, failure};
  for (ULONG i = 0; i < 4; ++i) step.Payload[i] = static_cast<UCHAR>(value >> (8 * i));
  return step;
}

// A random session word, from the platform's generator seeded with the
// interrupt time.
ULONG SessionWord() {
  // Only the low 32 bits of the interrupt time seed the generator, so the word changes from one
  // preparation to the next.
  ULONG seed = static_cast<ULONG>(KeQueryInterruptTime());
  return RtlRandomEx(&seed);
}

}  // namespace

NTSTATUS InitializeDeviceForUpdate(WDFDEVICE device, ULONG /*flag*/, BOOLEAN lowerBaud, ULONG eraseCount,
                                   ULONG eraseStart, ULONG /*clockValue*/, const UCHAR* flashOpcodes, ULONG imageLength,
                                   ULONG imageCrc, ULONG startAddress, UCHAR* tx, ULONG txSize, UCHAR* rx, ULONG rxSize,
                                   UCHAR* expected, ULONG expectedSize, ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  AUX_STATE& aux = Aux(context);
  *resultCode = BTDISPLAY_RESULT_SUCCESS;
  // The change is made in AuxState itself, so it outlasts this call until the caller restores the
  // earlier target.
  if (lowerBaud && aux.TargetBaud == kFastBaud) aux.TargetBaud = kLoweredBaud;

  // A failing disconnect ends the preparation before any connect and passes its own status on.
  NTSTATUS status = BTDisplayQNDisconnectFromTopboard(device);
  if (!NT_SUCCESS(status)) return Report(resultCode, BTDISPLAY_RESULT_DISCONNECT_FAILED, status);
  status = BTDisplayQNConnectToTopboard(device, aux.InitialBaud, aux.TargetBaud, aux.UartFreqMHz, tx, txSize, rx,
                                        rxSize, expected, expectedSize);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "update: connect at %u/%u baud failed: 0x%x", aux.InitialBaud,
                aux.TargetBaud, status);
    // The connect's status is replaced by STATUS_UNSUCCESSFUL, and no disconnect follows here.
    return Report(resultCode, BTDISPLAY_RESULT_CONNECT_FAILED, STATUS_UNSUCCESSFUL);
  }

  // Both erase steps are skipped unless the count and start are non-zero; a first pass, for
  // example, erases 15 sectors from DisplayAppAddress, a recovery from sector 3 erases 12 from
  // that sector's address.
  const bool erase = eraseCount != 0 && eraseStart != 0;
  // The steps go out in this array's order; one whose Send is false is skipped without a message
  // to the chip.
  LoaderStep steps[] = {
      WordStep(BTDISPLAY_CHIP_PROGRAM_MODE, 1, true, false, BTDISPLAY_RESULT_WRITE_MODE_FAILED),
      WordStep(BTDISPLAY_CHIP_SET_ADDRESS, eraseStart, erase, false, BTDISPLAY_RESULT_ERASE_START_FAILED),
      WordStep(BTDISPLAY_CHIP_ERASE, eraseCount, erase, true, BTDISPLAY_RESULT_ERASE_FAILED, kEraseTimeoutMs),
      WordStep(kSessionWord, SessionWord(), true, true, BTDISPLAY_RESULT_SESSION_FAILED),
      WordStep(kSetClock, BTDISPLAY_LOADER_CLOCK_HZ, true, true, BTDISPLAY_RESULT_CLOCK_FAILED),
      LoaderStep{kFlashOpcodes, {}, 8, true, true, BTDISPLAY_COMMAND_TIMEOUT_MS, BTDISPLAY_RESULT_FLASH_CODES_FAILED},
      WordStep(kMapWordC, kMapWordCValue, true, true, BTDISPLAY_RESULT_MAP_WORD_C_FAILED),
      WordStep(kMapWordD, kMapWordDValue, true, true, BTDISPLAY_RESULT_MAP_WORD_D_FAILED),
      WordStep(kImageLength, imageLength, imageLength != 0, true, BTDISPLAY_RESULT_IMAGE_LENGTH_FAILED),
      WordStep(kImageCrc, imageCrc, imageCrc != 0, true, BTDISPLAY_RESULT_IMAGE_CRC_FAILED),
      WordStep(kLoadAddress, context->BasicCaps.FlashWriteLow, true, true, BTDISPLAY_RESULT_LOAD_ADDRESS_FAILED),
      WordStep(BTDISPLAY_CHIP_SET_ADDRESS, startAddress, true, false, BTDISPLAY_RESULT_WRITE_START_FAILED),
  };
  // Index 5 must stay the flash-opcode step, or the opcodes land in another step's payload; a null
  // pointer falls back to BTDISPLAY_FLASH_OPCODES.
  RtlCopyMemory(steps[5].Payload, flashOpcodes != nullptr ? flashOpcodes : BTDISPLAY_FLASH_OPCODES, 8);

  // The first step that fails ends the loop, takes the link down and reports that step's result
  // code; steps already acknowledged are not undone.
  for (const LoaderStep& step : steps) {
    if (!step.Send) continue;
    ULONG received = 0;
    status = BTDisplayQNSendCommandAndReadResponse(device, step.TimeoutMs, step.Command, step.Payload,
                                                   step.PayloadLength, FALSE, FALSE, 0, step.AwaitDone, tx, txSize, rx,
                                                   rxSize, &received, expected, expectedSize);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "update: loader step 0x%02x failed: 0x%x", step.Command, status);
      BTDisplayQNDisconnectFromTopboard(device);
      return Report(resultCode, step.Failure, STATUS_UNSUCCESSFUL);
    }
  }
  // The link stays up so the block writes can follow over it.
  return STATUS_SUCCESS;
}
