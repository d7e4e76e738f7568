// An update request as its handler runs it: the file opened for the
// requester, the result preset in the product's numbering, the
// microcontroller query, then the update.
#pragma once

#include "firmware/bootloader_update.h"
#include "firmware_file_support.h"

namespace kxtest {

inline ULONG RequestUpdate(WDFDEVICE wdf, const char* account = kRequester, bool verifyOnly = false,
                           bool restartOnly = false) {
  RequestedFile requested(kFirmwarePathUnits, account);
  requested.request.VerifyOnly = verifyOnly ? 1 : 0;
  requested.request.RestartOnly = restartOnly ? 1 : 0;
  const ULONG initial = Qb70InitialResultCode(FdoGetData(wdf)->BasicCaps);
  ULONG result = initial;
  ULONG mcu = 0;
  GetMCUNumberFromFileHeader(wdf, &requested.file, &mcu, &result);
  if (result == initial) UpdateDeviceFirmware(wdf, &requested.request, &requested.file, mcu, &result);
  return result;
}

}  // namespace kxtest
