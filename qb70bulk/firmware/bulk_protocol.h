// The bootloader's command protocol over the bulk pipes. Every command is
// one packet of BulkBufferSize bytes on the OUT pipe (byte 0 0xFF, byte 1
// the command code); most then take the next IN packet as their answer
// through the answer slot the continuous reader fills. Commands are made of
// up to 20 attempts; an attempt fails on a send failure, no answer in time,
// or an answer that does not acknowledge.
#pragma once

#include "core/device_context.h"

inline constexpr UCHAR QB70_COMMAND_MARK = 0xFF;
inline constexpr UCHAR QB70_COMMAND_ENTER_BOOTLOADER = 0x38;
inline constexpr UCHAR QB70_COMMAND_WRITE_FLASH = 0x39;
inline constexpr UCHAR QB70_COMMAND_WRITE_EEPROM = 0x3A;
inline constexpr UCHAR QB70_COMMAND_EXIT_BOOTLOADER = 0x3B;
inline constexpr UCHAR QB70_COMMAND_READ = 0x3C;
inline constexpr UCHAR QB70_COMMAND_BOOTLOADER_VERSION = 0x3D;
inline constexpr UCHAR QB70_ANSWER_ACK = 0x20;
inline constexpr ULONG QB70_COMMAND_ATTEMPTS = 20;

inline constexpr ULONG QB70_MEMORY_EEPROM = 1;
inline constexpr ULONG QB70_MEMORY_FLASH = 2;
inline constexpr ULONG QB70_MEMORY_SPACE3 = 3;

NTSTATUS FirmwareSendBulk(WDFDEVICE device, const void* packet, ULONG length, ULONG timeoutMs, ULONG* bytesWritten);
NTSTATUS GetBulkData(WDFDEVICE device, ULONG timeoutMs, ULONG length, UCHAR* buffer, ULONG64* answerLength);
// Waits for the answer slot the caller armed (ArmBulkAnswer) and copies
// `length` bytes of the answer.
// STATUS_UNSUCCESSFUL when no answer came in time (the slot is given up);
// an answer the reader had claimed by then is waited for. After a final
// stop of the reader: STATUS_INVALID_DEVICE_STATE.
NTSTATUS WaitForBulkAnswer(WDFDEVICE device, UCHAR* buffer, ULONG length, ULONG timeoutMs, ULONG64* answerLength);
// Arms the answer slot: the next IN packet becomes the answer. A signal
// left over from an answer that came too late is cleared first.
void ArmBulkAnswer(PFDO_DATA context);

NTSTATUS EnterBootloader(WDFDEVICE device);
NTSTATUS ExitBootloader(WDFDEVICE device);
NTSTATUS WriteData(WDFDEVICE device, ULONG memoryType, USHORT address, const UCHAR* data, ULONG length,
                   BOOLEAN interleaved, ULONG* bytesSent, ULONG* padCount, USHORT* echo);
NTSTATUS WriteFlashBlock(WDFDEVICE device, ULONG memoryType, USHORT address, const UCHAR* data, ULONG length,
                         BOOLEAN interleaved, ULONG* bytesSent, ULONG* padCount, USHORT* echo);
NTSTATUS WriteEEPROMData(WDFDEVICE device, USHORT address, const UCHAR* data, ULONG length, BOOLEAN interleaved,
                         ULONG* bytesSent, ULONG* padCount, USHORT* echo);
NTSTATUS ReadData(WDFDEVICE device, ULONG memoryType, USHORT address, UCHAR* destination, ULONG length,
                  BOOLEAN interleaved, ULONG* bytesRead, ULONG* padCount, USHORT* echo);

// The bootloader version query (0xFF 0x3D): the answer of its first
// acknowledged attempt goes to `answer` (MaxPacket bytes).
NTSTATUS QueryBootloaderVersion(WDFDEVICE device, UCHAR* answer);
