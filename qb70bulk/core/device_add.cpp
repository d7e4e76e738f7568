// Adding a device: identification, the device object with its context,
// queues, collections, interface and settings; and the context's clean-up.
#include "driver.h"
#include "event_log.h"
#include "identification.h"
#include "product_identity.h"
#include "settings.h"
#include "trace.h"

namespace {

// Step codes reported with the outcome of add.
enum AddStep : ULONG {
  // Stays the reported step when the framework gives no physical device object; status then keeps
  // its initial STATUS_INVALID_DEVICE_STATE.
  kStepNoPhysicalDevice = 1,
  kStepIdentify = 2,
  kStepProductType = 3,
  kStepCreateDevice = 4,
  kStepInstanceString = 5,
  kStepInterface = 11,
  kStepParallelQueue = 12,
  kStepSequentialQueue = 13,
  kStepReadQueue = 14,
  kStepOpenFileObjects = 15,
  kStepNotificationFileObjects = 18,
  kStepNotificationQueue = 19,
  kStepBulkBufferLookaside = 20,
  kStepBufferEntryLookaside = 21,
};
// Steps up to and including device creation fail before any context exists, so
// QB70BulkDeviceEvtAdd logs them against the driver object. Later steps log against the functional
// device object.
constexpr ULONG kLastStepBeforeDevice = kStepCreateDevice;

// Creates the three I/O queues, the two file-object collections and the notification queue in a
// fixed order. It writes *step before each call, so a failure reports the object that was being
// created. Objects made before a failure are left for the device's deletion to remove.
NTSTATUS CreateQueues(WDFDEVICE device, PFDO_DATA context, ULONG* step) {
  WDF_IO_QUEUE_CONFIG config;
  // As the default queue it receives every request not routed elsewhere, several at once. Being
  // power-managed, it delivers requests only while the device is in D0.
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
  config.PowerManaged = WdfTrue;
  config.AllowZeroLengthRequests = TRUE;
  config.EvtIoDeviceControl = QB70BulkDeviceEvtIoDeviceControlParallel;
  *step = kStepParallelQueue;
  NTSTATUS status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &context->ParallelQueue);
  if (!NT_SUCCESS(status)) return status;

  // Not a default queue, so it gets only requests the driver forwards to it. Sequential dispatch
  // hands these out one at a time.
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
  config.PowerManaged = WdfTrue;
  config.AllowZeroLengthRequests = TRUE;
  config.EvtIoDeviceControl = QB70BulkDeviceEvtIoDeviceControlSequential;
  *step = kStepSequentialQueue;
  status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &context->SequentialQueue);
  if (!NT_SUCCESS(status)) return status;

  // Manual and not power-managed, so requests wait here until the driver retrieves them, and they
  // are not held back when the device leaves D0.
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
  config.PowerManaged = WdfFalse;
  *step = kStepReadQueue;
  status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &context->ReadQueue);
  if (!NT_SUCCESS(status)) return status;

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  // Parenting to the device deletes both collections with it. The same attributes serve both
  // calls.
  attributes.ParentObject = device;
  *step = kStepOpenFileObjects;
  status = WdfCollectionCreate(&attributes, &context->OpenFileObjects);
  if (!NT_SUCCESS(status)) return status;
  *step = kStepNotificationFileObjects;
  status = WdfCollectionCreate(&attributes, &context->NotificationFileObjects);
  if (!NT_SUCCESS(status)) return status;

  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
  config.PowerManaged = WdfFalse;
  *step = kStepNotificationQueue;
  return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &context->NotificationQueue);
}

// Only reserves raw storage for the two lookaside-list headers and does not initialize the lists,
// so both Ready flags stay 0. If the second allocation fails, the first block stays in the context
// and is freed by the context clean-up.
NTSTATUS AllocateLookasideBlocks(PFDO_DATA context, ULONG* step) {
  *step = kStepBulkBufferLookaside;
  context->BulkBufferLookaside = static_cast<PNPAGED_LOOKASIDE_LIST>(
      ExAllocatePoolWithTag(NonPagedPoolNx, QB70_LOOKASIDE_BLOCK_SIZE, QB70_POOL_TAG));
  if (context->BulkBufferLookaside == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *step = kStepBufferEntryLookaside;
  context->BufferEntryLookaside = static_cast<PNPAGED_LOOKASIDE_LIST>(
      ExAllocatePoolWithTag(NonPagedPoolNx, QB70_LOOKASIDE_BLOCK_SIZE, QB70_POOL_TAG));
  if (context->BufferEntryLookaside == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return STATUS_SUCCESS;
}

// Runs right after WdfDeviceCreate on the framework's zero-filled context, before CompleteAdd
// reads anything from it.
void InitializeContext(PFDO_DATA context, ULONG productType, PDRIVER_OBJECT driverObject,
                       PDEVICE_OBJECT physicalDevice, WDFDEVICE device) {
  context->ProductType = productType;
  context->DriverObject = driverObject;
  context->PhysicalDeviceObject = physicalDevice;
  context->FunctionalDeviceObject = WdfDeviceWdmGetDeviceObject(device);
  // The object directly below this device in the stack, which the device's requests go down to.
  context->LowerDeviceObject = WdfDeviceWdmGetAttachedDevice(device);
  context->DriverRegistryPath = &Qb70Driver.DriverRegistryPath;
  // Unique for as long as the driver is loaded, and never an address.
  context->DeviceUniqueId = static_cast<ULONG64>(InterlockedIncrement64(&Qb70Driver.DevicesAdded));
  // Defaults must be in place before Qb70ReadAddTimeSettings, which overwrites only the values it
  // finds.
  Qb70SetDefaultSettings(context);
  // Auto-reset events that start non-signaled: each Set releases one waiter and clears itself.
  KeInitializeEvent(&context->AnswerEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&context->TargetedDataEvent, SynchronizationEvent, FALSE);
  KeInitializeMutex(&context->TargetedMutex, 0);
  KeInitializeMutex(&context->BulkModeMutex, 0);
  KeInitializeMutex(&context->SimulatedEepromMutex, 0);
  KeInitializeMutex(&context->CurrentMcuMutex, 0);
  KeInitializeSpinLock(&context->OpenFileObjectsLock);
  KeInitializeSpinLock(&context->NotificationLock);
  KeInitializeSpinLock(&context->BufferCountLock);
  KeInitializeSpinLock(&context->AnswerLock);
  KeInitializeSpinLock(&context->TargetedLock);
  KeInitializeSpinLock(&context->ReadyListLock);
  KeInitializeSpinLock(&context->FilledListLock);
  InitializeListHead(&context->ReadyList);
  InitializeListHead(&context->FilledList);
}

// Formats the type in decimal, so 7 becomes "7". If formatting fails, nothing is logged and the
// add goes on.
void LogProductCode(PDEVICE_OBJECT deviceObject, ULONG productType) {
  WCHAR text[QB70_LOG_TEXT_CHARS];
  if (NT_SUCCESS(RtlStringCchPrintfW(text, QB70_LOG_TEXT_CHARS, u"%lu", productType)))
    qb70utils_LogEvent(deviceObject, MSG_ADD_DEVICE_PRODUCT_CODE, text);
}

// Everything after the device object exists; the framework discards the
// device and all it holds when this fails.
NTSTATUS CompleteAdd(WDFDEVICE device, PFDO_DATA context, const GUID* interfaceGuid, ULONG* step) {
  *step = kStepInstanceString;
  // The string belongs to the context and is freed in QB70BulkDeviceEvtDeviceContextCleanup.
  context->InstanceString = qb70utils_QueryInstanceString(context->PhysicalDeviceObject, &context->InstanceStringSize);
  if (context->InstanceString == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

  *step = kStepInterface;
  // Registers the interface class chosen by product type, with no reference string.
  NTSTATUS status = WdfDeviceCreateDeviceInterface(device, interfaceGuid, nullptr);
  if (!NT_SUCCESS(status)) return status;

  status = CreateQueues(device, context, step);
  if (!NT_SUCCESS(status)) return status;
  status = AllocateLookasideBlocks(context, step);
  if (!NT_SUCCESS(status)) return status;

  // Settings never fail the add: a missing key or value leaves the default.
  Qb70ReadAddTimeSettings(device, context);
  *step = 0;
  return STATUS_SUCCESS;
}

}  // namespace

// Uses a chain of NT_SUCCESS checks instead of early returns, so every path reaches the single
// trace and event-log report at the end with the last step reached.
NTSTATUS QB70BulkDeviceEvtAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit) {
  // Power callbacks run at passive level and may touch pageable memory.
  WdfDeviceInitSetPowerPageable(deviceInit);
  PDRIVER_OBJECT driverObject = WdfDriverWdmGetDriverObject(driver);
  PDEVICE_OBJECT physicalDevice = WdfFdoInitWdmGetPhysicalDevice(deviceInit);
  ULONG step = kStepNoPhysicalDevice;
  NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
  ULONG productType = 0;
  const GUID* interfaceGuid = nullptr;
  bool dfu = false;
  WDFDEVICE device = nullptr;
  PFDO_DATA context = nullptr;

  if (physicalDevice != nullptr) {
    step = kStepIdentify;
    status = QB70utils_determineProductType(physicalDevice, &productType);
  }
  if (NT_SUCCESS(status)) {
    step = kStepProductType;
    // Types outside 1..QB70_PRODUCT_TYPE_COUNT fail at step 3 with STATUS_UNSUCCESSFUL; for
    // example, 0 fails. Accepted types index the GUID table directly.
    if (productType >= 1 && productType <= QB70_PRODUCT_TYPE_COUNT) {
      interfaceGuid = &QB70_INTERFACE_CLASS_GUIDS[productType];
      // Only recorded here; the DFU fields go into the context once it exists.
      dfu = productType == QB70_PRODUCT_TYPE_DFU_FIRST || productType == QB70_PRODUCT_TYPE_DFU_SECOND;
    } else {
      status = STATUS_UNSUCCESSFUL;
    }
  }
  if (NT_SUCCESS(status)) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = QB70BulkDeviceEvtDevicePrepareHardware;
    pnp.EvtDeviceReleaseHardware = QB70BulkDeviceEvtDeviceReleaseHardware;
    pnp.EvtDeviceD0Entry = QB70BulkDeviceEvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = QB70BulkDeviceEvtDeviceD0Exit;
    pnp.EvtDeviceSelfManagedIoFlush = QB70BulkDeviceIoFlush;
    pnp.EvtDeviceSelfManagedIoSuspend = QB70BulkDeviceSelfManagedIoSuspend;
    pnp.EvtDeviceSurpriseRemoval = QB70BulkDeviceSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(deviceInit, &pnp);

    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, QB70BulkDeviceEvtFileCreate, QB70BulkDeviceEvtFileClose,
                               QB70BulkDeviceEvtFileCleanup);
    WdfDeviceInitSetFileObjectConfig(deviceInit, &fileConfig, WDF_NO_OBJECT_ATTRIBUTES);
    WdfDeviceInitSetIoInCallerContextCallback(deviceInit, QB70BulkDeviceEvtIoInCallerContext);

    WDF_OBJECT_ATTRIBUTES attributes;
    // Passive execution level and no synchronization scope: the framework does not serialize these
    // callbacks, so the context's own mutexes and spin locks do that work.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, FDO_DATA);
    attributes.EvtCleanupCallback = QB70BulkDeviceEvtDeviceContextCleanup;
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    attributes.SynchronizationScope = WdfSynchronizationScopeNone;
    step = kStepCreateDevice;
    // WdfDeviceCreate takes deviceInit by address; once the device exists, no more init calls may
    // be made on it.
    status = WdfDeviceCreate(&deviceInit, &attributes, &device);
  }
  if (NT_SUCCESS(status)) {
    WDF_DEVICE_PNP_CAPABILITIES capabilities;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&capabilities);
    // Lets the device be unplugged without the system warning the user about an unsafe removal.
    capabilities.SurpriseRemovalOK = WdfTrue;
    WdfDeviceSetPnpCapabilities(device, &capabilities);

    context = FdoGetData(device);
    InitializeContext(context, productType, driverObject, physicalDevice, device);
    if (dfu) {
      context->HasDfuInterface = 1;
      context->RegisterDfuInterface = 1;
      context->DfuInterfaceGuid = QB70_DFU_INTERFACE_GUID;
    }
    LogProductCode(context->FunctionalDeviceObject, productType);
    // Any failure from here on fails the add after the device exists, so the step is past 4 and
    // the context is valid for the log below.
    status = CompleteAdd(device, context, interfaceGuid, &step);
  }

  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "add: step %u status 0x%x", step, status);
  // For example, a failed sequential-queue creation reports step 13, which is above 4, and so is
  // logged against the functional device object. A failed WdfDeviceCreate reports step 4 and is
  // logged against the driver object.
  if (NT_SUCCESS(status))
    qb70utils_LogStepStatus(context->FunctionalDeviceObject, MSG_ADD_DEVICE_SUCCEEDED, step, status);
  else if (step <= kLastStepBeforeDevice)
    qb70utils_LogStepStatus(driverObject, MSG_ADD_DEVICE_FAILED_DRIVER, step, status);
  else
    qb70utils_LogStepStatus(context->FunctionalDeviceObject, MSG_ADD_DEVICE_FAILED, step, status);
  return status;
}

// Runs when the device object is deleted, including after an add that failed past step 4. Each
// field is checked because the add may have stopped partway; fields never reached are still null
// from the zero fill. Each field is reset after release, so nothing is freed twice.
void QB70BulkDeviceEvtDeviceContextCleanup(WDFOBJECT device) {
  PFDO_DATA context = FdoGetData(device);
  // Release (also after a failed preparation) deletes both lookaside lists
  // before the context goes away, so the blocks are free to return.
  NT_ASSERT(context->BulkBufferLookasideReady == 0);
  NT_ASSERT(context->BufferEntryLookasideReady == 0);
  // The key is opened elsewhere; the context owns the handle and closes it here.
  if (context->DeviceParametersKey != nullptr) {
    ZwClose(context->DeviceParametersKey);
    context->DeviceParametersKey = nullptr;
  }
  if (context->InstanceString != nullptr) {
    ExFreePoolWithTag(context->InstanceString, QB70_POOL_TAG);
    context->InstanceString = nullptr;
    context->InstanceStringSize = 0;
  }
  if (context->BulkBufferLookaside != nullptr) {
    ExFreePoolWithTag(context->BulkBufferLookaside, QB70_POOL_TAG);
    context->BulkBufferLookaside = nullptr;
  }
  if (context->BufferEntryLookaside != nullptr) {
    ExFreePoolWithTag(context->BufferEntryLookaside, QB70_POOL_TAG);
    context->BufferEntryLookaside = nullptr;
  }
}
