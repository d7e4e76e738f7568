// Kernel routines the drivers call, by their kernel names and shapes: pool,
// locks, events, mutexes, waits, time, registry, device properties, device
// interfaces, the error log, lookaside lists, the timer resolution and the
// random source. Implemented by the substitute over kxsim::System.
#pragma once

#include <cstdarg>

#include "platform/nt_types.h"

// ---------------------------------------------------------------- assertions
// A driver's own assertion; fatal in this build, as in a checked build.
[[noreturn]] void KxDriverAssertionFailed(const char* expression, const char* file, int line);
#define NT_ASSERT(expression) ((expression) ? (void)0 : KxDriverAssertionFailed(#expression, __FILE__, __LINE__))

// ---------------------------------------------------------------- pool
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

inline void RtlZeroMemory(void* destination, SIZE_T length) { __builtin_memset(destination, 0, length); }
inline void RtlFillMemory(void* destination, SIZE_T length, UCHAR fill) { __builtin_memset(destination, fill, length); }
inline void RtlCopyMemory(void* destination, const void* source, SIZE_T length) {
  __builtin_memcpy(destination, source, length);
}
inline void RtlMoveMemory(void* destination, const void* source, SIZE_T length) {
  __builtin_memmove(destination, source, length);
}
inline SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
  const UCHAR* x = static_cast<const UCHAR*>(a);
  const UCHAR* y = static_cast<const UCHAR*>(b);
  SIZE_T i = 0;
  while (i < length && x[i] == y[i]) ++i;
  return i;
}

// ---------------------------------------------------------------- interlocked
// The driver's shared flags and counters are plain LONGs changed only through
// these routines (full barriers, as on the platform).
inline LONG InterlockedIncrement(volatile LONG* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

inline LONG64 InterlockedIncrement64(volatile LONG64* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(volatile LONG64* target, LONG64 value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------- levels and spin locks
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL newIrql);

// Owner word of a spin lock (0 = free). A thread holds at most one spin lock
// at a time; acquiring a second one, releasing one it does not hold, or
// waiting while holding one is an assertion failure.
struct KSPIN_LOCK {
  ULONG_PTR Owner;
};
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeSpinLock(PKSPIN_LOCK spinLock);
void KeAcquireSpinLock(PKSPIN_LOCK spinLock, KIRQL* oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL newIrql);

struct KLOCK_QUEUE_HANDLE {
  PKSPIN_LOCK Lock;
  KIRQL OldIrql;
};
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK spinLock, KLOCK_QUEUE_HANDLE* lockHandle);
void KeReleaseInStackQueuedSpinLock(KLOCK_QUEUE_HANDLE* lockHandle);

// ---------------------------------------------------------------- dispatcher objects
enum KX_DISPATCHER_TYPE : UCHAR {
  KxNotificationEvent = 1,
  KxSynchronizationEvent = 2,
  KxMutex = 3,
  KxNotificationTimer = 8,
  KxSynchronizationTimer = 9,
};
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON { Executive = 0 };
enum KPROCESSOR_MODE : UCHAR { KernelMode = 0, UserMode = 1 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };

struct DISPATCHER_HEADER {
  UCHAR Type;  // KX_DISPATCHER_TYPE; 0 = never initialised
  LONG SignalState;
};

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;

// Recursive mutex owned by one thread at a time.
struct KMUTEX {
  DISPATCHER_HEADER Header;
  ULONG_PTR OwnerThread;
  LONG RecursionCount;
};
using PKMUTEX = KMUTEX*;

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PKEVENT event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(PKEVENT event);
LONG KeResetEvent(PKEVENT event);
LONG KeReadStateEvent(PKEVENT event);

void KeInitializeMutex(PKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PKMUTEX mutex);

// Timeout: negative = relative, positive = absolute system time, both in
// 100-ns units; null = no limit. Returns STATUS_SUCCESS (STATUS_WAIT_0 + i for
// WaitAny) or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON waitReason,
                                  KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER timeout, PVOID waitBlocks);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval);

// ---------------------------------------------------------------- timers and DPCs
// Both run on the virtual clock. A DPC runs at dispatch level on the
// system's timer thread, one at a time; it must not wait.
struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2);

struct KDPC {
  UCHAR Type;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  ULONG64 KxQueuedCall;  // substitute: the scheduled run while queued, else 0
};

enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };

struct KTIMER {
  DISPATCHER_HEADER Header;
  LARGE_INTEGER DueTime;  // virtual time of the next expiry, 100-ns units
  LONG Period;            // ms; 0 = once
  PKDPC Dpc;
  ULONG64 KxScheduledCall;  // substitute: the pending expiry, else 0
  ULONG64 KxGeneration;     // substitute: changes at every set and cancel
};
using PKTIMER = KTIMER*;

void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext);
// FALSE when the DPC is queued already.
BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
// TRUE when the DPC was queued and will not run.
BOOLEAN KeRemoveQueueDpc(PKDPC dpc);

void KeInitializeTimer(PKTIMER timer);  // a notification timer
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// dueTime as for waits (negative relative, positive absolute). Returns TRUE
// when the timer was set already (its old expiry is replaced).
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc);
// TRUE when the timer was set and is now cancelled.
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

// ---------------------------------------------------------------- time
void KeQuerySystemTime(PLARGE_INTEGER currentTime);  // 100-ns units
ULONGLONG KeQueryInterruptTime();                    // 100-ns units since start
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution);

// ---------------------------------------------------------------- random
ULONG RtlRandomEx(ULONG* seed);

// ---------------------------------------------------------------- strings
// Bounded formatting and copying of UTF-16 texts (the safe-string routines).
// Formats: %lu %lx %u %x %d %ld %lld %llu %llx (with 0-padding and width),
// %ws (UTF-16 text), %hs (narrow text), %%. "l" means 32 bits, as on the
// platform; "ll" 64 bits.
NTSTATUS RtlStringCchPrintfW(PWSTR destination, SIZE_T cchDestination, PCWSTR format, ...);
NTSTATUS RtlStringCchVPrintfW(PWSTR destination, SIZE_T cchDestination, PCWSTR format, va_list args);
NTSTATUS RtlStringCchCopyW(PWSTR destination, SIZE_T cchDestination, PCWSTR source);
NTSTATUS RtlStringCbCopyW(PWSTR destination, SIZE_T cbDestination, PCWSTR source);
NTSTATUS RtlStringCchLengthW(PCWSTR text, SIZE_T cchMax, SIZE_T* length);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// Reads a number from the text: leading spaces and a sign are skipped; with
// base 0 a "0x", "0o" or "0b" prefix chooses the base (else 10). Reading
// stops at the first character that is not a digit of the base; no digits
// give 0. The low 32 bits of the value are kept. STATUS_INVALID_PARAMETER
// for a base other than 0, 2, 8, 10 or 16.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, ULONG* value);

// ---------------------------------------------------------------- objects
struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PDEVICE_OBJECT = DEVICE_OBJECT*;

namespace kxsim {
struct DeviceNode;
struct LoadedDriver;
}  // namespace kxsim

inline constexpr SHORT IO_TYPE_DEVICE = 3;
inline constexpr SHORT IO_TYPE_DRIVER = 4;

struct IRP;
using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* deviceObject, IRP* irp);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject);
using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driverObject);

// Kept by the I/O manager for every driver object; AddDevice is what the
// plug-and-play manager calls for each device the driver serves.
struct DRIVER_EXTENSION {
  DRIVER_OBJECT* DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;
};
using PDRIVER_EXTENSION = DRIVER_EXTENSION*;

struct DRIVER_OBJECT {
  SHORT Type;                     // IO_TYPE_DRIVER
  SHORT Size;
  DEVICE_OBJECT* DeviceObject;    // the devices the driver created, newest first
  ULONG Flags;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;      // "\Driver\<service name>"
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[0x1C];
  kxsim::LoadedDriver* Sim;       // substitute: the loaded driver this object belongs to
};

using DEVICE_TYPE = ULONG;
inline constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr ULONG DO_BUFFERED_IO = 0x00000004;
inline constexpr ULONG DO_DIRECT_IO = 0x00000010;
inline constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
inline constexpr ULONG DO_POWER_PAGABLE = 0x00002000;
inline constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;

struct DEVICE_OBJECT {
  SHORT Type;                     // IO_TYPE_DEVICE
  USHORT Size;                    // of this object and its extension
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  DEVICE_OBJECT* NextDevice;      // next device object of the same driver
  DEVICE_OBJECT* AttachedDevice;  // next device up the stack
  ULONG Flags;                    // DO_...
  ULONG Characteristics;
  PVOID DeviceExtension;
  DEVICE_TYPE DeviceType;
  CHAR StackSize;                 // stack locations a packet for this device needs
  // Substitute bookkeeping (drivers keep the lower device they attached to
  // themselves, as on the platform; these serve the substitute only).
  DEVICE_OBJECT* LowerDevice;     // next device down the stack
  kxsim::DeviceNode* Sim;         // the simulated device this object belongs to
  const char* NameForLog;         // what the event log shows as %1
};

// ---------------------------------------------------------------- named callback objects
// Objects that let one driver notify others that registered with them. An
// object is found by name (case-insensitive with OBJ_CASE_INSENSITIVE);
// ExCreateCallback opens an existing one, or creates it when `create` is set,
// and returns it referenced: the caller drops the reference with
// ObDereferenceObject. An object made with OBJ_PERMANENT outlives its last
// reference.
struct CALLBACK_OBJECT;
using PCALLBACK_OBJECT = CALLBACK_OBJECT*;
using PCALLBACK_FUNCTION = void (*)(PVOID callbackContext, PVOID argument1, PVOID argument2);

// ---------------------------------------------------------------- registry
inline constexpr ULONG REG_NONE = 0;
inline constexpr ULONG REG_SZ = 1;
inline constexpr ULONG REG_EXPAND_SZ = 2;
inline constexpr ULONG REG_BINARY = 3;
inline constexpr ULONG REG_DWORD = 4;
inline constexpr ULONG REG_MULTI_SZ = 7;
inline constexpr ULONG REG_QWORD = 11;

inline constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
inline constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
inline constexpr ACCESS_MASK KEY_READ = 0x20019;
inline constexpr ACCESS_MASK KEY_WRITE = 0x20006;
inline constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;

inline constexpr ULONG OBJ_PERMANENT = 0x00000010;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;
inline constexpr ULONG OBJ_FORCE_ACCESS_CHECK = 0x00000400;

inline constexpr ULONG REG_OPTION_NON_VOLATILE = 0;
inline constexpr ULONG REG_CREATED_NEW_KEY = 1;
inline constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name, ULONG flags,
                                       HANDLE root, PVOID securityDescriptor) {
  attributes->Length = sizeof(OBJECT_ATTRIBUTES);
  attributes->RootDirectory = root;
  attributes->ObjectName = name;
  attributes->Attributes = flags;
  attributes->SecurityDescriptor = securityDescriptor;
  attributes->SecurityQualityOfService = nullptr;
}

enum KEY_VALUE_INFORMATION_CLASS { KeyValueBasicInformation = 0, KeyValueFullInformation = 1, KeyValuePartialInformation = 2 };

// Fixed part 12 bytes; Data follows at offset 12.
struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
};
inline constexpr ULONG KEY_VALUE_PARTIAL_INFORMATION_HEADER = 12;

NTSTATUS ZwOpenKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes);
NTSTATUS ZwCreateKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                     ULONG titleIndex, PUNICODE_STRING className, ULONG createOptions, ULONG* disposition);
// Partial information: a buffer below the fixed part gives
// STATUS_BUFFER_TOO_SMALL; one that holds the fixed part but not all data gives
// STATUS_BUFFER_OVERFLOW with the fixed part filled; resultLength is the size
// needed in both cases.
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID keyValueInformation, ULONG length, ULONG* resultLength);
NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize);
NTSTATUS ZwClose(HANDLE handle);

inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
// Opens the device's hardware key ("Device Parameters" under its instance key).
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType, ACCESS_MASK desiredAccess,
                                 HANDLE* devInstRegKey);

// Object names: an opened key's full name, e.g.
// "\REGISTRY\MACHINE\SYSTEM\ControlSet001\Enum\USB\VID_x&PID_y\<instance>\Device Parameters".
struct OBJECT_NAME_INFORMATION {
  UNICODE_STRING Name;
};
using POBJECT_NAME_INFORMATION = OBJECT_NAME_INFORMATION*;
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, PVOID objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object, PVOID handleInformation);
NTSTATUS ObQueryNameString(PVOID object, POBJECT_NAME_INFORMATION objectNameInfo, ULONG length, ULONG* returnLength);
// Drops a reference taken by ObReferenceObjectByHandle or ExCreateCallback.
void ObDereferenceObject(PVOID object);

NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* callbackObject, POBJECT_ATTRIBUTES objectAttributes, BOOLEAN create,
                          BOOLEAN allowMultipleCallbacks);
// Null when the object allows one callback and has one already.
PVOID ExRegisterCallback(PCALLBACK_OBJECT callbackObject, PCALLBACK_FUNCTION callbackFunction, PVOID callbackContext);
void ExUnregisterCallback(PVOID callbackRegistration);
// Calls every registered callback with the two arguments.
void ExNotifyCallback(PVOID callbackObject, PVOID argument1, PVOID argument2);

// ---------------------------------------------------------------- device properties
enum DEVICE_REGISTRY_PROPERTY { DevicePropertyDeviceDescription = 0, DevicePropertyHardwareID = 1 };
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                             PVOID propertyBuffer, ULONG* resultLength);

// ---------------------------------------------------------------- device interfaces
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName);
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);
void RtlFreeUnicodeString(PUNICODE_STRING string);

// ---------------------------------------------------------------- error log
inline constexpr ULONG ERROR_LOG_MAXIMUM_SIZE = 240;

// Entry layout: fixed part of 48 bytes with one dump-data word at offset 40;
// insertion strings (UTF-16, NUL-terminated) at StringOffset.
struct IO_ERROR_LOG_PACKET {
  UCHAR MajorFunctionCode;
  UCHAR RetryCount;
  USHORT DumpDataSize;
  USHORT NumberOfStrings;
  USHORT StringOffset;
  USHORT EventCategory;
  USHORT Reserved;
  NTSTATUS ErrorCode;
  ULONG UniqueErrorValue;
  NTSTATUS FinalStatus;
  ULONG SequenceNumber;
  ULONG IoControlCode;
  LARGE_INTEGER DeviceOffset;
  ULONG DumpData[1];
  ULONG Reserved3;
};
static_assert(offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40);
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);
using PIO_ERROR_LOG_PACKET = IO_ERROR_LOG_PACKET*;

// ioObject is a DRIVER_OBJECT or a DEVICE_OBJECT. Returns null when the size
// exceeds ERROR_LOG_MAXIMUM_SIZE or no entry is available.
PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize);
void IoWriteErrorLogEntry(PVOID elEntry);
void IoFreeErrorLogEntry(PVOID elEntry);

// ---------------------------------------------------------------- lookaside lists
using PALLOCATE_FUNCTION = PVOID (*)(POOL_TYPE, SIZE_T, ULONG);
using PFREE_FUNCTION = void (*)(PVOID);

// Fits the 128 bytes the platform's non-paged lookaside list occupies. Every
// block comes from (and returns to) the tracked pool, so the list itself holds
// no shared state and is safe at dispatch level from several threads.
struct NPAGED_LOOKASIDE_LIST {
  ULONG Initialized;
  ULONG Size;
  ULONG Tag;
  POOL_TYPE Type;
  PALLOCATE_FUNCTION Allocate;
  PFREE_FUNCTION Free;
  UCHAR Reserved[96];
};
static_assert(sizeof(NPAGED_LOOKASIDE_LIST) == 128);
using PNPAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST*;

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag, USHORT depth);
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry);

// ---------------------------------------------------------------- processor features
inline constexpr ULONG PF_AVX2_INSTRUCTIONS_AVAILABLE = 40;
BOOLEAN ExIsProcessorFeaturePresent(ULONG processorFeature);

// Kernel code that uses the extended (AVX) registers saves the interrupted
// user's state first and restores it after, on the same thread, nested in
// last-in first-out order.
inline constexpr ULONG64 XSTATE_MASK_AVX = 0x4;
struct XSTATE_SAVE {
  ULONG64 Mask;
  PVOID Thread;   // the thread that saved
  ULONG Depth;    // nesting level of this save on that thread
  ULONG Reserved;
};
NTSTATUS KeSaveExtendedProcessorState(ULONG64 mask, XSTATE_SAVE* xStateSave);
void KeRestoreExtendedProcessorState(XSTATE_SAVE* xStateSave);
