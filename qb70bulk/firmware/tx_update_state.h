// The state of one vendor-protocol update while it runs, shared by the
// update's steps (tx_update.cpp) and its checks of the file
// (tx_file_checks.cpp).
#pragma once

#include "firmware_file.h"

struct TX_UPDATE {
  WDFDEVICE Device;
  PFDO_DATA Context;
  const QB70_UPDATE_REQUEST* Request;
  const QB70_FIRMWARE_FILE* File;
  ULONG McuNumber;

  bool McuSelected;
  ULONG PreviousMcu;
  bool RestartAtEnd;

  UCHAR* FileBuffer;
  ULONG FileSize;
  QB70_FIRMWARE_HEADER Header;
  ULONG Kind;               // QB70_IMAGE_BOOTLOADER, _FULL or _APPLICATION
  ULONG LoadAddress;
  const UCHAR* Payload;     // the file after its header
  ULONG PayloadLength;
  ULONG TailAllowance;      // bytes an image may reach past High (product 6)
  ULONG64 ExpectedImageSize;

  UCHAR* DeviceImage;       // the flash as last read, from ReadLow on
  ULONG DeviceImageSize;

  ULONG Retries;            // progress mismatches and failed verifications
  ULONG64 BytesToWrite;     // VerifyOnly: what an update would write
  ULONG64 BytesWritten;

  ULONG Result;
  NTSTATUS Status;
};

// Records a failure; returns false so a step can end with it.
inline bool TxFail(TX_UPDATE& u, ULONG result, NTSTATUS status) {
  u.Result = result;
  u.Status = status;
  return false;
}

// Reads and recognises the file, tells its image kind and checks it
// against the product: versions, the bootloader guard, the product table,
// the checksum and the sizes. Sets Kind, LoadAddress, Payload,
// PayloadLength, TailAllowance and ExpectedImageSize.
bool CheckTxFirmwareFile(TX_UPDATE& u);
