// The per-device context FDO_DATA and the driver-wide state of kxwbulk.
// FDO_DATA is zero-filled by the framework when the device is created; the
// driver's parts read and write its fields by these names. Shared flags and
// counters are LONGs changed only through the Interlocked routines.
#pragma once

#include "capability_records.h"
#include "platform/framework.h"
#include "platform/kernel.h"
#include "platform/usb.h"

// A capture-list entry of ReadyList or FilledList (40 bytes from BufferEntryLookaside).
struct BULK_BUFFER_ENTRY {
  LIST_ENTRY Links;
  UCHAR* Buffer;           // a bulk buffer of BufferSize bytes, or null
  ULONG BufferSize;        // = BulkBufferSize
  ULONG Reserved;
  ULONG64 ReceivedLength;  // bytes of the captured packet
};
static_assert(sizeof(BULK_BUFFER_ENTRY) == 40);

inline constexpr ULONG QB70_EXTENDED_CAPS_SIZE = 3592;
inline constexpr ULONG QB70_LOOKASIDE_BLOCK_SIZE = 128;

struct FDO_DATA {
  // ---- identity and platform objects
  ULONG ProductType;
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT PhysicalDeviceObject;
  PDEVICE_OBJECT FunctionalDeviceObject;
  PDEVICE_OBJECT LowerDeviceObject;
  PUNICODE_STRING DriverRegistryPath;
  PWCHAR InstanceString;
  ULONG InstanceStringSize;
  HANDLE DeviceParametersKey;
  ULONG64 DeviceUniqueId;  // the device identity record's value: a driver-wide count at add

  // ---- settings (read at add; see settings.h)
  ULONG NoUpdateHandshake;
  ULONG SectorSize;
  ULONG SerialModeWorkaround;
  ULONG SerialModeWorkaroundTestLimit;
  ULONG SendAllPackets;
  ULONG FailSectorNoInput;
  ULONG TimeoutWaitReadDeviceMemorySpace;
  ULONG SavePartialAddressDumpRequestsToFile;
  ULONG NvdsDumpFilesAllowed;

  // ---- USB configuration
  WDFIOTARGET IoTarget;
  WDFUSBDEVICE UsbDevice;
  USB_DEVICE_DESCRIPTOR DeviceDescriptor;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
  WDFMEMORY ConfigurationDescriptorMemory;  // owns ConfigurationDescriptor
  ULONG ConfigurationDescriptorLength;      // bytes actually read
  UCHAR NumberOfInterfaces;
  WDFUSBINTERFACE UsbInterface;
  UCHAR NumberConfiguredPipes;
  WDFUSBPIPE BulkOutPipe;
  ULONG BulkOutMaxPacketSize;
  WDFUSBPIPE BulkInPipe;
  ULONG BulkInMaxPacketSize;
  PUSB_INTERFACE_DESCRIPTOR DfuInterfaceDescriptor;
  PUSB_COMMON_DESCRIPTOR DfuFunctionalDescriptor;
  UCHAR HighSpeedCapable;
  UCHAR IsHighSpeed;
  USB_BUS_INTERFACE_USBDI_V1 BusInterface;
  volatile LONG BusInterfaceReferenced;
  WCHAR ProductString[128];
  WCHAR ManufacturerString[128];
  WCHAR SerialString[128];
  ULONG64 SerialNumberValue;
  BASIC_CAPS BasicCaps;
  volatile LONG BasicCapsValid;
  UCHAR ExtendedCaps[QB70_EXTENDED_CAPS_SIZE];
  volatile LONG ExtendedCapsValid;
  UCHAR HasDfuInterface;
  UCHAR RegisterDfuInterface;
  GUID DfuInterfaceGuid;
  volatile LONG DfuInterfaceEnabled;
  UNICODE_STRING DfuInterfaceSymbolicLink;
  ULONG DfuRomUsbId;
  USHORT DfuVendorId;
  USHORT DfuProductId;
  PVOID DfuCallbackObject;
  ULONG SerialNumber;
  ULONG64 SerialNumberLong;
  ULONG BulkMode;

  // ---- I/O control
  WDFQUEUE ParallelQueue;
  WDFQUEUE SequentialQueue;
  WDFQUEUE ReadQueue;
  WDFQUEUE NotificationQueue;
  WDFCOLLECTION OpenFileObjects;
  KSPIN_LOCK OpenFileObjectsLock;
  WDFCOLLECTION NotificationFileObjects;
  KSPIN_LOCK NotificationLock;
  volatile LONG OpenHandleCount;

  // ---- bulk transport
  volatile LONG ReaderRunning;
  volatile LONG ReaderStopping;
  NTSTATUS LastReaderStopStatus;
  ULONG BulkBufferSize;
  PNPAGED_LOOKASIDE_LIST BulkBufferLookaside;   // 128-byte block allocated at add
  PNPAGED_LOOKASIDE_LIST BufferEntryLookaside;  // 128-byte block allocated at add
  volatile LONG BulkBufferLookasideReady;
  volatile LONG BufferEntryLookasideReady;
  LONG BulkBuffersOutstanding;  // guarded by BufferCountLock
  KSPIN_LOCK BufferCountLock;
  volatile LONG AnswerWanted;
  KEVENT AnswerEvent;
  UCHAR* AnswerBuffer;
  ULONG64 AnswerLength;
  KSPIN_LOCK AnswerLock;
  volatile LONG TargetedCaptureEnabled;
  volatile LONG TargetedCode;
  volatile LONG TargetedCode2;
  KSPIN_LOCK TargetedLock;
  KMUTEX TargetedMutex;
  KEVENT TargetedDataEvent;
  LIST_ENTRY ReadyList;
  KSPIN_LOCK ReadyListLock;
  volatile LONG ReadyCount;
  LIST_ENTRY FilledList;
  KSPIN_LOCK FilledListLock;
  volatile LONG FilledCount;

  // ---- firmware engine
  volatile LONG InBootloader;
  volatile LONG SuccessfulUpdateCount;
  volatile LONG LongOperationCount;
  ULONG UnlockRequestAnswered;
  KMUTEX SimulatedEepromMutex;
  ULONG CurrentMcu;
  ULONG PreviousMcu;
  LONG CurrentMcuReferenceCount;
  KMUTEX CurrentMcuMutex;
  ULONG BootloaderVersion;
  KMUTEX BulkModeMutex;
};
using PFDO_DATA = FDO_DATA*;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FDO_DATA, FdoGetData)

// Driver-wide state, one instance per loaded driver.
struct QB70_DRIVER_STATE {
  UNICODE_STRING DriverRegistryPath;  // own buffer of length + 2 bytes
  UNICODE_STRING ParametersKeyPath;   // "<service key>\Parameters", NUL-terminated
  USHORT Crc16Table[256];
  volatile LONG TimerResolutionUsers;
  ULONG RequestedResolution;  // 100-ns units; 1 asks for the finest
  volatile LONG64 DevicesAdded;  // gives every device object its own DeviceUniqueId
};
extern QB70_DRIVER_STATE Qb70Driver;

inline constexpr ULONG QB70_POOL_TAG = MakePoolTag('Q', 'b', '7', '0');
