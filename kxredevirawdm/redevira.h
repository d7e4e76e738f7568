// kxRedevIra: the function driver of the wheels in game-controller (HID)
// mode. At every start it reads and selects the USB configuration and sends
// the device one vendor request, the mode command, whose value (the device
// code) selects the HID mode; the rest is what a function driver needs to
// sit in the device stack: plug and play, power, system control.
#pragma once

#include "platform_headers.h"

// ---------------------------------------------------------------- constants

inline constexpr ULONG REDEVIRA_POOL_TAG =
    static_cast<ULONG>('R') | static_cast<ULONG>('d') << 8 | static_cast<ULONG>('v') << 16 | static_cast<ULONG>('I') << 24;

// Every USB request waits at most this long (100-ns units, relative).
inline constexpr LONGLONG REDEVIRA_USB_TIMEOUT = -5LL * 10 * 1000 * 1000;
// The worker waits for the start in steps of 10 ms, at most 51 of them.
inline constexpr LONGLONG REDEVIRA_START_POLL_INTERVAL = -10LL * 10 * 1000;
inline constexpr ULONG REDEVIRA_START_POLL_LIMIT = 51;
// The first interface's pipes take transfers of any size.
inline constexpr ULONG REDEVIRA_NO_TRANSFER_LIMIT = 0xFFFFFFFF;
// Removal looks for running work items every 100 ms.
inline constexpr LONGLONG REDEVIRA_REMOVE_POLL_INTERVAL = -100LL * 10 * 1000;

// The vendor requests of the wheels in HID mode (to the interface, on the
// default pipe).
inline constexpr UCHAR REDEVIRA_REQUEST_MODE_QUERY = 0x47;
inline constexpr UCHAR REDEVIRA_REQUEST_STATUS = 0x56;
inline constexpr UCHAR REDEVIRA_REQUEST_SET_MODE = 0x53;
inline constexpr ULONG REDEVIRA_ANSWER_LENGTH = 8;
// Byte 7 of the mode query's answer from a unit that offers the extended mode.
inline constexpr UCHAR REDEVIRA_QUERY_EXTENDED_MODE = 8;
inline constexpr USHORT REDEVIRA_CODE_STANDARD = 1;
inline constexpr USHORT REDEVIRA_CODE_EXTENDED = 11;

// Plug-and-play states (PnpState).
enum RedevIraPnpState : LONG {
  NotStarted = 0,
  Started = 1,
  PendingStop = 2,
  Stopped = 3,
  PendingRemove = 4,
  SurpriseRemoved = 5,
  Removed = 6,
};

// ---------------------------------------------------------------- records

// One per device object, zero-filled at creation.
struct RedevIraExtension {
  PDEVICE_OBJECT FunctionalDeviceObject;
  PDEVICE_OBJECT PhysicalDeviceObject;
  PDEVICE_OBJECT LowerDeviceObject;  // every request of this driver goes here
  volatile LONG PnpState;            // RedevIraPnpState; read by the power path too
  LONG PreviousPnpState;             // plug-and-play path only
  UNICODE_STRING InterfaceName;      // owned; released at removal
  volatile LONG InterfaceEnabled;
  KEVENT RemoveEvent;                // set when OutstandingIo drops to 0
  KEVENT StopEvent;                  // set when OutstandingIo drops to 1
  volatile LONG OutstandingIo;       // 1 plus the requests in progress here
  volatile LONG SystemPowerState;    // SYSTEM_POWER_STATE last set
  volatile LONG DevicePowerState;    // DEVICE_POWER_STATE in force
  PIRP volatile PendingSystemIrp;    // the system power request waiting for its device request
  volatile LONG StartComplete;       // 1 once the start has been handled
  ULONG ProductType;
  ULONG WorkItemsAllowed;            // under WorkItemLock
  volatile LONG PendingWorkItems;
  KSPIN_LOCK WorkItemLock;
  USB_DEVICE_DESCRIPTOR DeviceDescriptor;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // owned, wTotalLength bytes
  PUSBD_INTERFACE_INFORMATION InterfaceInformation;       // owned copy of the first interface's record
  ULONG NoDevIraimalCommand;
  USHORT DeviceCodeToSend;
};
using PRedevIraExtension = RedevIraExtension*;

inline PRedevIraExtension RedevIraExtensionOf(PDEVICE_OBJECT deviceObject) {
  return static_cast<PRedevIraExtension>(deviceObject->DeviceExtension);
}

// A queued mode command (non-paged, freed by the worker).
struct RedevIraWorkContext {
  PIO_WORKITEM WorkItem;
  PDEVICE_OBJECT DeviceObject;
  ULONG Value;  // the start passes 0; the worker does not use it
};

// ---------------------------------------------------------------- driver-wide data

extern UNICODE_STRING SavedRegistryPath;
extern UNICODE_STRING RedevIraParametersPath;

// ---------------------------------------------------------------- entry points

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
void RedevIraUnload(PDRIVER_OBJECT DriverObject);
NTSTATUS RedevIraAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS RedevIraDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS RedevIraDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS RedevIraSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---------------------------------------------------------------- identification

// Success when `Part` occurs in `String` as a run of UTF-16 units.
NTSTATUS ParseSubString(PCUNICODE_STRING String, PCWSTR Part);
// The product type from the device's hardware ids (0 when none matches).
NTSTATUS kxutils_determineProductType(PDEVICE_OBJECT PhysicalDeviceObject, ULONG* ProductType);
// The device-interface class of a product type; null for a type this driver does not serve.
const GUID* RedevIraInterfaceClassOf(ULONG ProductType);

// ---------------------------------------------------------------- settings

// NoDevIraimalCommand: taken when its data is exactly 4 bytes.
void RedevIraReadNoCommandSetting(PRedevIraExtension Extension);
// WorkItemDeviceCodeToSend: when its data is 4 to 8 bytes, the low 16 bits
// of its first 4 replace DeviceCodeToSend.
void RedevIraReadDeviceCodeSetting(PRedevIraExtension Extension);

// ---------------------------------------------------------------- plug and play

NTSTATUS RedevIraStartDevice(PRedevIraExtension Extension, PIRP Irp);
NTSTATUS ReadandSelectDescriptors(PDEVICE_OBJECT DeviceObject);
NTSTATUS ConfigureDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS SelectInterfaces(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor);
LONG IncrementIoCount(PRedevIraExtension Extension);
LONG DecrementIoCount(PRedevIraExtension Extension);
NTSTATUS ForwardIrpSynchronously(PDEVICE_OBJECT LowerDeviceObject, PIRP Irp);

inline LONG RedevIraPnpStateOf(PRedevIraExtension Extension) {
  return InterlockedCompareExchange(&Extension->PnpState, 0, 0);
}
// Keeps the state before the change in PreviousPnpState.
inline void RedevIraSetPnpState(PRedevIraExtension Extension, RedevIraPnpState State) {
  Extension->PreviousPnpState = InterlockedExchange(&Extension->PnpState, State);
}
inline void RedevIraRestorePnpState(PRedevIraExtension Extension) {
  InterlockedExchange(&Extension->PnpState, Extension->PreviousPnpState);
}

// ---------------------------------------------------------------- USB requests

NTSTATUS IsoUsb_SyncSendUsbRequest(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT LowerDeviceObject, PURB Urb);
NTSTATUS CallUSBD(PDEVICE_OBJECT LowerDeviceObject, PURB Urb, ULONG WaitWithTimeout);
// Bytes the device sent (0 on any failure).
ULONG GetVendorData(PDEVICE_OBJECT DeviceObject, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer,
                    ULONG Length);
NTSTATUS SetVendorData(PDEVICE_OBJECT DeviceObject, UCHAR Request, USHORT Value, PVOID Buffer, ULONG Length);
NTSTATUS SetDeviceDeviceCode(PDEVICE_OBJECT DeviceObject, USHORT Code);

// ---------------------------------------------------------------- the mode command

NTSTATUS AllocateAndQueueWorkItem(PDEVICE_OBJECT DeviceObject, PIO_WORKITEM_ROUTINE Routine, ULONG Value);
void ResetDeviceHIDMinWorker(PDEVICE_OBJECT DeviceObject, PVOID Context);
