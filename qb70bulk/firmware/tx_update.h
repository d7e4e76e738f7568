// The firmware update and the flash erase of the products whose running
// firmware programs its own flash (the vendor protocol). The update is
// incremental: it reads the device's whole flash, writes only the runs of
// sectors that differ from the file's image, checks the device's progress
// reports between runs, reads the flash again and repeats while anything
// differs (four tries in all). Both run on the sequential queue and report a
// result code of the second numbering (update_results.h).
#pragma once

#include "firmware_file.h"

// Updates from the request's file (opened for the requester, `file`).
// `mcuNumber` is the microcontroller GetMCUNumberFromFileHeader found;
// `resultCode` comes preset to 0x400001. With VerifyOnly nothing is written
// and the result is the number of bytes an update would write; with
// RestartOnly only the restart step runs. Logs one event (unless the device
// is not in bulk mode); the returned status is never a failure.
NTSTATUS UpdateDeviceFirmwareTX(WDFDEVICE device, const QB70_UPDATE_REQUEST* request, const QB70_FIRMWARE_FILE* file,
                                ULONG mcuNumber, ULONG* resultCode);
// Writes the fill byte over the application flash (from WriteLow to High,
// and the extra area with `includeExtraArea`) in one write. Result 0 when
// done.
void EraseUpperFlashMemorySpaceStellaris(WDFDEVICE device, BOOLEAN includeExtraArea, ULONG* resultCode);
