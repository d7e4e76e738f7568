// Driver-framework routines the bulk driver calls, by their framework names
// and shapes: driver and device objects with typed contexts, object
// attributes and deletion, queues, collections and memory objects.
// Implemented by the substitute (platform/src/framework).
#pragma once

#include <type_traits>

#include "platform/kernel.h"

// Object handles. Every handle converts to WDFOBJECT.
using WDFOBJECT = void*;
// Each handle kind is a pointer to its own incomplete struct. Passing a WDFQUEUE where a WDFDEVICE
// is expected therefore fails to compile, while any handle still converts implicitly to WDFOBJECT
// (void*) for the object-wide routines.
#define KX_DECLARE_FRAMEWORK_HANDLE(name) \
  struct name##__;                        \
  using name = name##__*
KX_DECLARE_FRAMEWORK_HANDLE(WDFDRIVER);
KX_DECLARE_FRAMEWORK_HANDLE(WDFDEVICE);
KX_DECLARE_FRAMEWORK_HANDLE(WDFQUEUE);
KX_DECLARE_FRAMEWORK_HANDLE(WDFREQUEST);
KX_DECLARE_FRAMEWORK_HANDLE(WDFFILEOBJECT);
KX_DECLARE_FRAMEWORK_HANDLE(WDFCOLLECTION);
KX_DECLARE_FRAMEWORK_HANDLE(WDFMEMORY);
KX_DECLARE_FRAMEWORK_HANDLE(WDFCMRESLIST);
KX_DECLARE_FRAMEWORK_HANDLE(WDFKEY);
// Left incomplete, so drivers only ever hold a PWDFDEVICE_INIT and reach its contents through the
// WdfDeviceInit and WdfFdoInit routines.
struct WDFDEVICE_INIT;
using PWDFDEVICE_INIT = WDFDEVICE_INIT*;

// The _INIT helpers in this header start their WDF_TRI_STATE fields at WdfUseDefault (2), not at
// the zero-filled WdfFalse.
enum WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 };

// ---------------------------------------------------------------- typed contexts
struct WDF_OBJECT_CONTEXT_TYPE_INFO {
  // Set to sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO) by WDF_DECLARE_CONTEXT_TYPE_WITH_NAME.
  ULONG Size;
  // The context type's name as a string literal, made from the macro argument with the # operator.
  const char* ContextName;
  // Byte size of the context record.
  size_t ContextSize;
  // In records made by WDF_DECLARE_CONTEXT_TYPE_WITH_NAME this points back at the record itself.
  // The record's address can therefore stand for the context type.
  const WDF_OBJECT_CONTEXT_TYPE_INFO* UniqueType;
};
using PCWDF_OBJECT_CONTEXT_TYPE_INFO = const WDF_OBJECT_CONTEXT_TYPE_INFO*;

// Returns the object's context of that type, or null when it has none.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo);

// Declares the type information of a context record and its accessor. Context
// records are zero-filled memory, so they hold plain data only.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(contextType, accessor)                                      \
  static_assert(std::is_trivially_copyable_v<contextType>, "context records hold plain data only");    \
  inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_##contextType##_TYPE_INFO = {                           \
      sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #contextType, sizeof(contextType), &WDF_##contextType##_TYPE_INFO}; \
  inline contextType* accessor(WDFOBJECT handle) {                                                      \
    return static_cast<contextType*>(WdfObjectGetTypedContextWorker(handle, &WDF_##contextType##_TYPE_INFO)); \
  }
// Yields the address of the record the declaring macro defined. It compiles only for context types
// declared with WDF_DECLARE_CONTEXT_TYPE_WITH_NAME.
#define WDF_GET_CONTEXT_TYPE_INFO(contextType) (&WDF_##contextType##_TYPE_INFO)

// ---------------------------------------------------------------- object attributes
enum WDF_EXECUTION_LEVEL { WdfExecutionLevelInvalid = 0, WdfExecutionLevelInheritFromParent, WdfExecutionLevelPassive, WdfExecutionLevelDispatch };
// Both enums start at an Invalid value of 0, so a zero-filled attributes record holds invalid
// levels until WDF_OBJECT_ATTRIBUTES_INIT sets them.
enum WDF_SYNCHRONIZATION_SCOPE { WdfSynchronizationScopeInvalid = 0, WdfSynchronizationScopeInheritFromParent, WdfSynchronizationScopeDevice, WdfSynchronizationScopeQueue, WdfSynchronizationScopeNone };

using PFN_WDF_OBJECT_CONTEXT_CLEANUP = void (*)(WDFOBJECT object);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = void (*)(WDFOBJECT object);

// Fill with WDF_OBJECT_ATTRIBUTES_INIT or WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE before changing
// single fields, so that Size and the inherit defaults are in place.
struct WDF_OBJECT_ATTRIBUTES {
  ULONG Size;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
  PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
  WDF_EXECUTION_LEVEL ExecutionLevel;
  WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
  // Null after WDF_OBJECT_ATTRIBUTES_INIT.
  WDFOBJECT ParentObject;
  // Zero after WDF_OBJECT_ATTRIBUTES_INIT.
  size_t ContextSizeOverride;
  // Null after WDF_OBJECT_ATTRIBUTES_INIT, which means no typed context is asked for.
  // WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE fills it in.
  PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;

// Zero-filling leaves both callbacks, the parent, the size override and the context type null or
// zero. The next two assignments then replace the Invalid (0) level and scope with the inherit
// values.
inline void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES attributes) {
  RtlZeroMemory(attributes, sizeof *attributes);
  attributes->Size = sizeof *attributes;
  attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
  attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}
// Sets only ContextTypeInfo. The record must already be initialised, or its other fields stay as
// they were.
#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(attributes, contextType) \
  (attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(contextType)
// The do/while(0) wrapper lets the two steps act as one statement, for example as the body of an
// if without braces.
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(attributes, contextType) \
  do {                                                                   \
    WDF_OBJECT_ATTRIBUTES_INIT(attributes);                              \
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(attributes, contextType);     \
  } while (0)

// Typed null constants for the optional attributes and handle arguments.
inline constexpr PWDF_OBJECT_ATTRIBUTES WDF_NO_OBJECT_ATTRIBUTES = nullptr;
inline constexpr WDFOBJECT WDF_NO_HANDLE = nullptr;

void WdfObjectDelete(WDFOBJECT object);
NTSTATUS WdfObjectAllocateContext(WDFOBJECT handle, PWDF_OBJECT_ATTRIBUTES contextAttributes, PVOID* context);

// ---------------------------------------------------------------- driver
using PFN_WDF_DRIVER_DEVICE_ADD = NTSTATUS (*)(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
using PFN_WDF_DRIVER_UNLOAD = void (*)(WDFDRIVER driver);

// Set it up with WDF_DRIVER_CONFIG_INIT, which leaves everything but Size and EvtDriverDeviceAdd
// at zero.
struct WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
};
// After this call EvtDriverUnload is null and DriverInitFlags and DriverPoolTag are 0. Callers set
// them afterwards when they need them.
inline void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG* config, PFN_WDF_DRIVER_DEVICE_ADD deviceAdd) {
  RtlZeroMemory(config, sizeof *config);
  config->Size = sizeof *config;
  config->EvtDriverDeviceAdd = deviceAdd;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                         PWDF_OBJECT_ATTRIBUTES driverAttributes, WDF_DRIVER_CONFIG* driverConfig, WDFDRIVER* driver);
PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER driver);
WDFDRIVER WdfGetDriver();

// ---------------------------------------------------------------- device init and plug and play
enum WDF_POWER_DEVICE_STATE {
  // The zero value is Invalid, so a zero-filled state is not mistaken for D0. The real states
  // count up from 1.
  WdfPowerDeviceInvalid = 0,
  WdfPowerDeviceD0,
  WdfPowerDeviceD1,
  WdfPowerDeviceD2,
  WdfPowerDeviceD3,
  WdfPowerDeviceD3Final,
  WdfPowerDevicePrepareForHibernation,
};

using PFN_WDF_DEVICE_PREPARE_HARDWARE = NTSTATUS (*)(WDFDEVICE device, WDFCMRESLIST resourcesRaw,
                                                     WDFCMRESLIST resourcesTranslated);
using PFN_WDF_DEVICE_RELEASE_HARDWARE = NTSTATUS (*)(WDFDEVICE device, WDFCMRESLIST resourcesTranslated);
using PFN_WDF_DEVICE_D0_ENTRY = NTSTATUS (*)(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState);
using PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED = NTSTATUS (*)(WDFDEVICE device,
                                                                     WDF_POWER_DEVICE_STATE previousState);
using PFN_WDF_DEVICE_D0_EXIT = NTSTATUS (*)(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState);
using PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED = NTSTATUS (*)(WDFDEVICE device,
                                                                    WDF_POWER_DEVICE_STATE targetState);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP = void (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_FLUSH = void (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT = NTSTATUS (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND = NTSTATUS (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART = NTSTATUS (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_SURPRISE_REMOVAL = void (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_QUERY_REMOVE = NTSTATUS (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_QUERY_STOP = NTSTATUS (*)(WDFDEVICE device);

// The plug-and-play and power callbacks, called by the framework in the
// platform's order (see platform/src/framework/pnp_power.cpp for the
// sequences and what a failure of each leads to).
struct WDF_PNPPOWER_EVENT_CALLBACKS {
  // WDF_PNPPOWER_EVENT_CALLBACKS_INIT sets this to the record's size and leaves every callback
  // below null. A driver fills in only the ones it handles.
  ULONG Size;
  PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
  PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED EvtDeviceD0EntryPostInterruptsEnabled;
  PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
  PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED EvtDeviceD0ExitPreInterruptsDisabled;
  PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
  PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
  PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP EvtDeviceSelfManagedIoCleanup;
  PFN_WDF_DEVICE_SELF_MANAGED_IO_FLUSH EvtDeviceSelfManagedIoFlush;
  PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT EvtDeviceSelfManagedIoInit;
  PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND EvtDeviceSelfManagedIoSuspend;
  PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART EvtDeviceSelfManagedIoRestart;
  PFN_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
  PFN_WDF_DEVICE_QUERY_REMOVE EvtDeviceQueryRemove;
  PFN_WDF_DEVICE_QUERY_STOP EvtDeviceQueryStop;
};
inline void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(WDF_PNPPOWER_EVENT_CALLBACKS* callbacks) {
  RtlZeroMemory(callbacks, sizeof *callbacks);
  callbacks->Size = sizeof *callbacks;
}

using PFN_WDF_DEVICE_FILE_CREATE = void (*)(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT fileObject);
using PFN_WDF_FILE_CLOSE = void (*)(WDFFILEOBJECT fileObject);
using PFN_WDF_FILE_CLEANUP = void (*)(WDFFILEOBJECT fileObject);
// Enumerators count up from WdfFileObjectInvalid = 0, so WdfFileObjectWdfCannotUseFsContexts is 4.
enum WDF_FILEOBJECT_CLASS { WdfFileObjectInvalid = 0, WdfFileObjectNotRequired, WdfFileObjectWdfCanUseFsContext, WdfFileObjectWdfCanUseFsContext2, WdfFileObjectWdfCannotUseFsContexts };

struct WDF_FILEOBJECT_CONFIG {
  ULONG Size;
  PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
  PFN_WDF_FILE_CLOSE EvtFileClose;
  PFN_WDF_FILE_CLEANUP EvtFileCleanup;
  WDF_TRI_STATE AutoForwardCleanupClose;
  WDF_FILEOBJECT_CLASS FileObjectClass;
};
// Stores the three callbacks, any of which may be null. It sets AutoForwardCleanupClose to
// WdfUseDefault and the file-object class to WdfFileObjectWdfCannotUseFsContexts.
inline void WDF_FILEOBJECT_CONFIG_INIT(WDF_FILEOBJECT_CONFIG* config, PFN_WDF_DEVICE_FILE_CREATE create,
                                       PFN_WDF_FILE_CLOSE close, PFN_WDF_FILE_CLEANUP cleanup) {
  RtlZeroMemory(config, sizeof *config);
  config->Size = sizeof *config;
  config->EvtDeviceFileCreate = create;
  config->EvtFileClose = close;
  config->EvtFileCleanup = cleanup;
  config->AutoForwardCleanupClose = WdfUseDefault;
  config->FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
}

using PFN_WDF_IO_IN_CALLER_CONTEXT = void (*)(WDFDEVICE device, WDFREQUEST request);

PDEVICE_OBJECT WdfFdoInitWdmGetPhysicalDevice(PWDFDEVICE_INIT deviceInit);
void WdfDeviceInitSetPowerPageable(PWDFDEVICE_INIT deviceInit);
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT deviceInit, WDF_PNPPOWER_EVENT_CALLBACKS* callbacks);
void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT deviceInit, WDF_FILEOBJECT_CONFIG* fileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES fileObjectAttributes);
void WdfDeviceInitSetIoInCallerContextCallback(PWDFDEVICE_INIT deviceInit, PFN_WDF_IO_IN_CALLER_CONTEXT callback);
// On success *deviceInit becomes null: the framework owns it from then on.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, PWDF_OBJECT_ATTRIBUTES deviceAttributes, WDFDEVICE* device);

// Set up with WDF_DEVICE_PNP_CAPABILITIES_INIT, then pass it to WdfDeviceSetPnpCapabilities.
struct WDF_DEVICE_PNP_CAPABILITIES {
  ULONG Size;
  WDF_TRI_STATE LockSupported;
  WDF_TRI_STATE EjectSupported;
  WDF_TRI_STATE Removable;
  WDF_TRI_STATE DockDevice;
  WDF_TRI_STATE UniqueID;
  WDF_TRI_STATE SilentInstall;
  WDF_TRI_STATE SurpriseRemovalOK;
  WDF_TRI_STATE HardwareDisabled;
  WDF_TRI_STATE NoDisplayInUI;
  ULONG Address;
  ULONG UINumber;
};
// The chained assignment runs right to left, so every tri-state field becomes WdfUseDefault (2).
// Address and UINumber become static_cast<ULONG>(-1), that is 0xFFFFFFFF, rather than 0.
inline void WDF_DEVICE_PNP_CAPABILITIES_INIT(WDF_DEVICE_PNP_CAPABILITIES* caps) {
  RtlZeroMemory(caps, sizeof *caps);
  caps->Size = sizeof *caps;
  caps->LockSupported = caps->EjectSupported = caps->Removable = caps->DockDevice = caps->UniqueID =
      caps->SilentInstall = caps->SurpriseRemovalOK = caps->HardwareDisabled = caps->NoDisplayInUI = WdfUseDefault;
  caps->Address = static_cast<ULONG>(-1);
  caps->UINumber = static_cast<ULONG>(-1);
}
void WdfDeviceSetPnpCapabilities(WDFDEVICE device, WDF_DEVICE_PNP_CAPABILITIES* pnpCapabilities);

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE device);
PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE device);
PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE device);
WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device);
// The interface is enabled by the framework when the device starts, and
// disabled when it is surprise-removed or removed.
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClassGuid,
                                        PCUNICODE_STRING referenceString);

// ---------------------------------------------------------------- queues
enum WDF_IO_QUEUE_DISPATCH_TYPE {
  // Dispatch types count up from Invalid = 0, so a zero-filled config has no valid type until
  // WDF_IO_QUEUE_CONFIG_INIT stores one.
  WdfIoQueueDispatchInvalid = 0,
  WdfIoQueueDispatchSequential,
  WdfIoQueueDispatchParallel,
  WdfIoQueueDispatchManual,
};
using PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void (*)(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength,
                                                    size_t inputBufferLength, ULONG ioControlCode);

// Set up with WDF_IO_QUEUE_CONFIG_INIT or its default-queue variant before filling in the
// callback.
struct WDF_IO_QUEUE_CONFIG {
  ULONG Size;
  WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
  WDF_TRI_STATE PowerManaged;
  BOOLEAN AllowZeroLengthRequests;
  BOOLEAN DefaultQueue;
  PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
  ULONG NumberOfPresentedRequests;  // parallel queues; (ULONG)-1 = no limit
};
// Zero-filling leaves AllowZeroLengthRequests and DefaultQueue FALSE and EvtIoDeviceControl null.
// PowerManaged becomes WdfUseDefault, and NumberOfPresentedRequests becomes (ULONG)-1, the
// no-limit value of that field.
inline void WDF_IO_QUEUE_CONFIG_INIT(WDF_IO_QUEUE_CONFIG* config, WDF_IO_QUEUE_DISPATCH_TYPE dispatchType) {
  RtlZeroMemory(config, sizeof *config);
  config->Size = sizeof *config;
  config->DispatchType = dispatchType;
  config->PowerManaged = WdfUseDefault;
  config->NumberOfPresentedRequests = static_cast<ULONG>(-1);
}
// Identical to WDF_IO_QUEUE_CONFIG_INIT except that DefaultQueue is TRUE.
inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(WDF_IO_QUEUE_CONFIG* config,
                                                   WDF_IO_QUEUE_DISPATCH_TYPE dispatchType) {
  WDF_IO_QUEUE_CONFIG_INIT(config, dispatchType);
  config->DefaultQueue = TRUE;
}
NTSTATUS WdfIoQueueCreate(WDFDEVICE device, WDF_IO_QUEUE_CONFIG* config, PWDF_OBJECT_ATTRIBUTES queueAttributes,
                          WDFQUEUE* queue);

// ---------------------------------------------------------------- collections
// Not synchronised: callers guard a collection with their own lock.
NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES collectionAttributes, WDFCOLLECTION* collection);
// Items are addressed by ULONG index in the calls below. WdfCollectionRemove takes the item
// itself, while WdfCollectionRemoveItem takes its index.
NTSTATUS WdfCollectionAdd(WDFCOLLECTION collection, WDFOBJECT object);
void WdfCollectionRemove(WDFCOLLECTION collection, WDFOBJECT item);
void WdfCollectionRemoveItem(WDFCOLLECTION collection, ULONG index);
ULONG WdfCollectionGetCount(WDFCOLLECTION collection);
WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION collection, ULONG index);
WDFOBJECT WdfCollectionGetFirstItem(WDFCOLLECTION collection);
WDFOBJECT WdfCollectionGetLastItem(WDFCOLLECTION collection);

// ---------------------------------------------------------------- memory objects
NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE poolType, ULONG poolTag, size_t bufferSize,
                         WDFMEMORY* memory, PVOID* buffer);
PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t* bufferSize);

// ---------------------------------------------------------------- requests
enum WDF_REQUEST_TYPE { WdfRequestTypeCreate = 0, WdfRequestTypeClose = 2, WdfRequestTypeDeviceControl = 14,
                        WdfRequestTypeDeviceControlInternal = 15, WdfRequestTypeUsb = 0x40 };

// Only the device-control part of the parameters is modelled. Size is a USHORT, unlike the ULONG
// Size of the other records here.
struct WDF_REQUEST_PARAMETERS {
  USHORT Size;
  UCHAR MinorFunction;
  WDF_REQUEST_TYPE Type;
  struct {
    struct {
      size_t OutputBufferLength;
      size_t InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
  } Parameters;
};
// Zero-fills, so Type reads as WdfRequestTypeCreate (0) until WdfRequestGetParameters overwrites
// it.
inline void WDF_REQUEST_PARAMETERS_INIT(WDF_REQUEST_PARAMETERS* parameters) {
  RtlZeroMemory(parameters, sizeof *parameters);
  parameters->Size = sizeof *parameters;
}
void WdfRequestGetParameters(WDFREQUEST request, WDF_REQUEST_PARAMETERS* parameters);

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information);
NTSTATUS WdfRequestGetStatus(WDFREQUEST request);
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request);
// Buffered requests share one system buffer for input and output.
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimumRequiredSize, PVOID* buffer, size_t* length);
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumRequiredSize, PVOID* buffer, size_t* length);
// IRP is only declared here, so the pointer from WdfRequestWdmGetIrp is opaque to code that sees
// nothing but this header.
struct IRP;
IRP* WdfRequestWdmGetIrp(WDFREQUEST request);
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request);
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destinationQueue);
NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES requestAttributes, WDFOBJECT ioTarget, WDFREQUEST* request);

// Manual queues.
NTSTATUS WdfIoQueueRetrieveRequestByFileObject(WDFQUEUE queue, WDFFILEOBJECT fileObject, WDFREQUEST* outRequest);
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* outRequest);
void WdfIoQueuePurgeSynchronously(WDFQUEUE queue);
void WdfIoQueueStart(WDFQUEUE queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue);
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT fileObject);

// ---------------------------------------------------------------- sending requests
enum WDF_REQUEST_SEND_OPTIONS_FLAGS {
  // The options are bits combined with |. For example, SYNCHRONOUS | TIMEOUT is 0x3.
  WDF_REQUEST_SEND_OPTION_TIMEOUT = 0x1,
  WDF_REQUEST_SEND_OPTION_SYNCHRONOUS = 0x2,
  WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE = 0x4,
  WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET = 0x8,
};
// Set up with WDF_REQUEST_SEND_OPTIONS_INIT, which leaves Timeout at 0.
struct WDF_REQUEST_SEND_OPTIONS {
  ULONG Size;
  ULONG Flags;
  LONGLONG Timeout;  // 100-ns units; negative = relative
};
inline void WDF_REQUEST_SEND_OPTIONS_INIT(WDF_REQUEST_SEND_OPTIONS* options, ULONG flags) {
  RtlZeroMemory(options, sizeof *options);
  options->Size = sizeof *options;
  options->Flags = flags;
}
// Converts milliseconds to negative 100-ns units. For example, 50 ms gives 50 * 10000 = 500000,
// which is returned as -500000, a relative time-out under the Timeout field's convention.
inline LONGLONG WDF_REL_TIMEOUT_IN_MS(ULONGLONG ms) { return -static_cast<LONGLONG>(ms * 10000); }
// ORs the time-out flag in, so flags from INIT survive. INIT with SYNCHRONOUS (0x2) followed by
// this call leaves 0x3.
inline void WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(WDF_REQUEST_SEND_OPTIONS* options, LONGLONG timeout) {
  options->Flags |= WDF_REQUEST_SEND_OPTION_TIMEOUT;
  options->Timeout = timeout;
}

// Values count up from Invalid = 0, so WdfMemoryDescriptorTypeBuffer is 1.
enum WDF_MEMORY_DESCRIPTOR_TYPE { WdfMemoryDescriptorTypeInvalid = 0, WdfMemoryDescriptorTypeBuffer, WdfMemoryDescriptorTypeMdl, WdfMemoryDescriptorTypeHandle };
// Which member of the union is meaningful depends on Type.
struct WDF_MEMORY_DESCRIPTOR {
  WDF_MEMORY_DESCRIPTOR_TYPE Type;
  union {
    struct {
      PVOID Buffer;
      ULONG Length;
    } BufferType;
    struct {
      WDFMEMORY Memory;
      void* Offsets;
    } HandleType;
  } u;
};
// Zero-fills the whole descriptor, including the unused bytes of the union, before storing the
// buffer. The length is a ULONG, so it is limited to 32 bits.
inline void WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(WDF_MEMORY_DESCRIPTOR* descriptor, PVOID buffer, ULONG length) {
  RtlZeroMemory(descriptor, sizeof *descriptor);
  descriptor->Type = WdfMemoryDescriptorTypeBuffer;
  descriptor->u.BufferType.Buffer = buffer;
  descriptor->u.BufferType.Length = length;
}
