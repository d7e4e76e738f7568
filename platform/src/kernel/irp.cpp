// Request packets: allocation, the trip down the device stack and the
// completion back up through the completion routines.
#include <cstdlib>
#include <cstring>

#include "kernel_internal.h"
#include "kxsim/system.h"
#include "platform/io.h"
#include "platform_assert.h"

namespace {
// Allocates request packets, moves them down a device stack one stack location per driver, and
// completes them back up, running each layer's completion routine according to its Control flags.
// A packet starts with CurrentLocation one past StackCount. Each call moves it down one, and
// completion moves it up until it is past StackCount again. Pool packets and heap system packets
// are each freed only by their own function, checked through Type. Threaded packets from
// IoBuildDeviceIoControlRequest are finished at completion: the status is copied out, the packet
// freed and the event set.
constexpr ULONG kIrpTag = MakePoolTag('I', 'r', 'p', ' ');
constexpr SHORT IO_TYPE_IRP = 6;
constexpr SHORT IO_TYPE_SYSTEM_IRP = 0x106;  // a packet of the I/O or power manager

void InitializeIrp(PIRP irp, SHORT type, CHAR stackSize) {
  std::memset(irp, 0, sizeof *irp);
  irp->Type = type;
  irp->Size = sizeof(IRP);
  irp->StackCount = stackSize;
  // Starts one past the last real location; stackSize 3 gives CurrentLocation 4 at Stack[3], so
  // the first IofCallDriver lands on Stack[2].
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  irp->Tail.Overlay.CurrentStackLocation = &irp->Stack[static_cast<int>(stackSize)];
}
}  // namespace

namespace kxsim::kernel {

PIRP AllocateSystemIrp(CHAR stackSize) {
  KX_PLATFORM_ASSERT(stackSize >= 1 && stackSize <= KX_MAX_STACK_LOCATIONS, "system packet stack size out of range");
  auto* irp = new IRP;
  InitializeIrp(irp, IO_TYPE_SYSTEM_IRP, stackSize);
  return irp;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion walk, so the packet stays with
// whoever waits on the event.
NTSTATUS SignalEventOnCompletion(PDEVICE_OBJECT, PIRP, PVOID event) {
  KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void FreeSystemIrp(PIRP irp) {
  KX_PLATFORM_ASSERT(irp->Type == IO_TYPE_SYSTEM_IRP, "a driver's packet freed as a system packet");
  irp->Type = 0;
  delete irp;
}

}  // namespace kxsim::kernel

PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN) {
  KX_PLATFORM_ASSERT(stackSize >= 1 && stackSize <= KX_MAX_STACK_LOCATIONS, "IoAllocateIrp stack size out of range");
  auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IRP), kIrpTag));
  if (irp == nullptr) return nullptr;
  InitializeIrp(irp, IO_TYPE_IRP, stackSize);
  return irp;
}

void IoFreeIrp(PIRP irp) {
  KX_PLATFORM_ASSERT(irp->Type == IO_TYPE_IRP, "IoFreeIrp of something that is not a packet");
  irp->Type = 0;
  ExFreePoolWithTag(irp, kIrpTag);
}

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
  // Only Type3InputBuffer is filled and no system buffer is set up, so only internal requests or
  // METHOD_NEITHER codes are built.
  KX_PLATFORM_ASSERT(internalDeviceIoControl || (ioControlCode & 3) == METHOD_NEITHER,
                     "only internal or neither-method control requests are built here");
  // Sized from the target's StackSize, which already counts every layer beneath it.
  PIRP irp = IoAllocateIrp(deviceObject->StackSize, FALSE);
  if (irp == nullptr) return nullptr;
  // Marks the packet for IofCompleteRequest to finish: copy the status to ioStatusBlock, free the
  // packet, then set the event.
  irp->Threaded = TRUE;
  irp->UserEvent = event;
  irp->UserIosb = ioStatusBlock;
  irp->UserBuffer = outputBuffer;
  // Parameters go into the next location, which IofCallDriver makes current for the target device.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
  next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
  return irp;
}

void IoSetNextIrpStackLocation(PIRP irp) {
  KX_PLATFORM_ASSERT(irp->CurrentLocation > 1, "no stack location left");
  --irp->CurrentLocation;
  --irp->Tail.Overlay.CurrentStackLocation;
}

void IoSkipCurrentIrpStackLocation(PIRP irp) {
  ++irp->CurrentLocation;
  ++irp->Tail.Overlay.CurrentStackLocation;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  // Copies everything before CompletionRoutine, so the lower layer gets the same request without
  // this layer's routine or context; Control is then cleared so no flags carry down.
  std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
}

void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                            BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
  // Stored in the next location, so the routine runs when completion climbs out of the lower layer
  // into this one.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (invokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (invokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (invokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL, "IofCallDriver above dispatch level");
  // After stepping down, CurrentLocation must still be at least 1; a packet already sent through
  // every location fails here.
  KX_PLATFORM_ASSERT(irp->CurrentLocation > 1, "packet has no stack location left for the call");
  --irp->CurrentLocation;
  --irp->Tail.Overlay.CurrentStackLocation;
  PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
  stack->DeviceObject = deviceObject;
  PDRIVER_OBJECT driver = deviceObject->DriverObject;
  KX_PLATFORM_ASSERT(driver != nullptr && driver->MajorFunction[stack->MajorFunction] != nullptr,
                     "packet sent to a device whose driver has no routine for it");
  return driver->MajorFunction[stack->MajorFunction](deviceObject, irp);
}

void IofCompleteRequest(PIRP irp, CHAR) {
  KX_PLATFORM_ASSERT(irp->IoStatus.Status != STATUS_PENDING, "packet completed with STATUS_PENDING");
  // Completion leaves CurrentLocation past StackCount, so completing twice, or completing a packet
  // never sent, fails here.
  KX_PLATFORM_ASSERT(irp->CurrentLocation <= irp->StackCount, "packet completed twice or never sent");
  KX_PLATFORM_ASSERT(irp->CancelRoutine == nullptr, "packet completed with its cancel routine still set");
  // Each pass pops one location: with StackCount 2 and completion at location 1, the loop handles
  // 1 and then 2 and stops at 3.
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION done = irp->Tail.Overlay.CurrentStackLocation;
    irp->PendingReturned = (done->Control & SL_PENDING_RETURNED) != 0;
    const PIO_COMPLETION_ROUTINE routine = done->CompletionRoutine;
    PVOID context = done->Context;
    const UCHAR control = done->Control;
    // The location is popped before the routine runs, so the routine sees its own layer's location
    // as current and gets that layer's device.
    ++irp->CurrentLocation;
    ++irp->Tail.Overlay.CurrentStackLocation;
    const NTSTATUS status = irp->IoStatus.Status;
    const bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                               (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                               (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      PDEVICE_OBJECT device =
          irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
      // The routine has taken the packet back: no higher routine runs, and a threaded packet is
      // neither freed nor signalled.
      if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      // With no routine run here, the pending mark is carried up to the next layer's location.
      IoMarkIrpPending(irp);
    }
  }
  if (irp->Threaded) {
    // The I/O manager finishes its own packets: status to the caller, event, free.
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    PKEVENT event = irp->UserEvent;
    IoFreeIrp(irp);
    if (event != nullptr) KeSetEvent(event, 0, FALSE);
  }
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine) {
  // The atomic exchange returns the previous routine, so only one caller, the driver or
  // IoCancelIrp, can take it.
  return __atomic_exchange_n(&irp->CancelRoutine, cancelRoutine, __ATOMIC_SEQ_CST);
}

BOOLEAN IoCancelIrp(PIRP irp) {
  // Cancel is set before the routine is taken, so it is already visible to whatever runs
  // afterwards.
  __atomic_store_n(&irp->Cancel, static_cast<BOOLEAN>(TRUE), __ATOMIC_SEQ_CST);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  // With no routine to call, the packet cannot be cancelled now; Cancel stays set and FALSE is
  // returned.
  if (routine == nullptr) return FALSE;
  PDEVICE_OBJECT device = irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
  routine(device, irp);
  return TRUE;
}
