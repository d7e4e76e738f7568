// Short commands that read a device's identity and state, or change a small
// piece of it: versions, serial numbers, the stored checksum, the update
// unlock handshake, the microcontroller selection, the bulk mode and the
// DFU ROM identity. Bootloader products answer through the bulk commands;
// the others through vendor requests (one of them through the capture).
#pragma once

#include "core/device_context.h"

// Marker values stored like real ones when a value cannot be read.
inline constexpr USHORT QB70_BOOTLOADER_VERSION_UNREADABLE = 0xDEAD;
inline constexpr ULONG QB70_SERIAL_UNREADABLE = 0xDEADFACE;

// Vendor requests of the device-information commands.
inline constexpr UCHAR QB70_REQUEST_FIRMWARE_VERSION = 2;
inline constexpr UCHAR QB70_REQUEST_BOOTLOADER_VERSION = 3;
inline constexpr UCHAR QB70_REQUEST_SERIAL = 9;
inline constexpr UCHAR QB70_REQUEST_UNLOCK = 10;
inline constexpr UCHAR QB70_REQUEST_READ_MEMORY = 53;
inline constexpr UCHAR QB70_REQUEST_SIMULATED_EEPROM = 70;
inline constexpr UCHAR QB70_REQUEST_MEMORY_PACKET = 71;
inline constexpr UCHAR QB70_REQUEST_SELECT_MCU = 79;
inline constexpr UCHAR QB70_REQUEST_GET_BULK_MODE = 80;
inline constexpr UCHAR QB70_REQUEST_SET_BULK_MODE = 81;
inline constexpr UCHAR QB70_REQUEST_DFU_ROM_ID = 94;
inline constexpr ULONG QB70_VENDOR_REQUEST_TIMEOUT_MS = 500;

NTSTATUS GetFirmwareVersion(WDFDEVICE device, ULONG mcuIndex, ULONG* version);
NTSTATUS GetFirmwareVersionVortanDevice(WDFDEVICE device, ULONG* version);
NTSTATUS GetBootloaderVersion(WDFDEVICE device, ULONG mcuIndex, USHORT* version);
NTSTATUS ReadVortanDeviceBootLoaderVersion(WDFDEVICE device, ULONG* version);
NTSTATUS ReadVortanDWORDFromMem(WDFDEVICE device, ULONG address, ULONG* value);
NTSTATUS GetSerialNumber(WDFDEVICE device, ULONG* serial);
NTSTATUS GetSerialNumberLongLong(WDFDEVICE device, ULONG64* serial);
NTSTATUS GetSerialNumberVortanDevice(WDFDEVICE device, ULONG* serial);
NTSTATUS SetSerialNumber(WDFDEVICE device, ULONG serial);
NTSTATUS ReadSimulatedEEPROMFromDevice(WDFDEVICE device, USHORT value, USHORT index, USHORT* word);
NTSTATUS GetChecksum(WDFDEVICE device, ULONG* checksum);
NTSTATUS GetChecksumVortanDevice(WDFDEVICE device, ULONG* checksum);
BOOLEAN DidReceiveDeviceUnlockCode(WDFDEVICE device);
void SendDeviceUnlockRequest(WDFDEVICE device);
NTSTATUS SetCurrentMCUAndAddRef(WDFDEVICE device, ULONG mcuIndex, ULONG* previousMcu);
NTSTATUS ReleaseCurrentMCU(WDFDEVICE device, ULONG mcuIndex);
NTSTATUS GetBulkMode(WDFDEVICE device, BOOLEAN fromDevice, ULONG* mode);
NTSTATUS SetBulkMode(WDFDEVICE device, ULONG mode);
NTSTATUS QueryDFURomDeviceUsbVidPid(WDFDEVICE device, ULONG* usbId);
