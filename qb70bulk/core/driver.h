// Entry points of kxwbulk that the framework calls, and the driver-wide helpers.
#pragma once

#include "device_context.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
void QB70BulkDriverEvtContextCleanup(WDFOBJECT driver);
NTSTATUS QB70BulkDeviceEvtAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
void QB70BulkDeviceEvtDeviceContextCleanup(WDFOBJECT device);

// Hardware preparation (prepare_hardware.cpp).
NTSTATUS QB70BulkDeviceEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw,
                                                WDFCMRESLIST resourcesTranslated);

// Power, removal and release (power.cpp). None of them fails.
NTSTATUS QB70BulkDeviceEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated);
NTSTATUS QB70BulkDeviceEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState);
NTSTATUS QB70BulkDeviceEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState);
void QB70BulkDeviceIoFlush(WDFDEVICE device);
NTSTATUS QB70BulkDeviceSelfManagedIoSuspend(WDFDEVICE device);
void QB70BulkDeviceSurpriseRemoval(WDFDEVICE device);
// Drops the reference on the bus driver's direct-call interface, once.
void DereferenceHCDirectCallInterface(WDFDEVICE device);

// Handles and control requests.
void QB70BulkDeviceEvtFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT fileObject);
void QB70BulkDeviceEvtFileClose(WDFFILEOBJECT fileObject);
void QB70BulkDeviceEvtFileCleanup(WDFFILEOBJECT fileObject);
void QB70BulkDeviceEvtIoInCallerContext(WDFDEVICE device, WDFREQUEST request);
void QB70BulkDeviceEvtIoDeviceControlParallel(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength,
                                              size_t inputBufferLength, ULONG ioControlCode);
void QB70BulkDeviceEvtIoDeviceControlSequential(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength,
                                                size_t inputBufferLength, ULONG ioControlCode);

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR)
// with the driver-wide table; 0 for a count of 0.
USHORT Crc16(const UCHAR* bytes, SIZE_T count);

// Counted request of the finest system timer resolution, held while a handle
// is open and while long display operations run.
void AcquireTimerResolution();
void ReleaseTimerResolution();

// The device's instance string: its instance id without the last two
// "&"-separated fields. Null when it cannot be made.
PWCHAR qb70utils_QueryInstanceString(PDEVICE_OBJECT physicalDeviceObject, ULONG* size);
// Zero-filled copy of (characters + 1) * 2 + 6 bytes; `size` receives that
// count, 0 on failure.
PWCHAR AllocateInstanceStringCopy(PCWSTR string, ULONG* size);
