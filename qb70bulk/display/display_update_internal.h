// What the parts of the display firmware update share: the image as it is
// sent, and one pass's writing of it.
#pragma once

#include "display_update.h"
#include "display_util.h"

namespace btdisplay {

// The image as the chip gets it: trailing fill bytes dropped, then rounded
// up to a multiple of 4 with fill bytes (the loader takes whole words).
struct DisplayImage {
  UCHAR* Bytes = nullptr;  // pool block of Length bytes
  ULONG Length = 0;
  USHORT Crc = 0;     // CRC-16/XMODEM of the Length bytes
  ULONG Version = 0;  // the file header's version
};

// Reads the file, checks it for this device and builds the image. Returns
// the result code (BTDISPLAY_RESULT_SUCCESS when the image is ready).
ULONG LoadDisplayImage(WDFDEVICE device, const QB70_FIRMWARE_FILE* file, DisplayImage* image);
void FreeDisplayImage(DisplayImage* image);

// One pass of the update over a link that is up and a loader prepared for
// the image.
struct UpdatePass {
  LinkBuffers& Buffers;
  const DisplayImage& Image;
  ULONG BlockAttempts;  // at least 1
  BOOLEAN LowerBaud;
  ULONG Position = 0;  // image bytes written so far in this pass
};

// InitializeDeviceForUpdate with the update's constants and the pass's
// buffers and speed.
NTSTATUS PrepareLoader(UpdatePass& pass, ULONG eraseCount, ULONG eraseStart, ULONG startAddress, ULONG* resultCode);
// Writes the whole image, block by block, recovering a failing block from the
// start of its sector. Returns the result code; `pass.Position` tells how far
// the image got.
ULONG WriteDisplayImage(UpdatePass& pass);

}  // namespace btdisplay
