// Work items: a routine run at passive level on a system worker thread.
#include "kxsim/system.h"
#include "platform/io.h"
#include "platform_assert.h"

struct IO_WORKITEM {
  PDEVICE_OBJECT DeviceObject;
  volatile LONG Queued;
};

namespace {
constexpr ULONG kWorkItemTag = MakePoolTag('I', 'o', 'W', 'k');
}

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject) {
  auto* item = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IO_WORKITEM), kWorkItemTag));
  if (item == nullptr) return nullptr;
  item->DeviceObject = deviceObject;
  item->Queued = 0;
  return item;
}

void IoQueueWorkItem(PIO_WORKITEM ioWorkItem, PIO_WORKITEM_ROUTINE workerRoutine, WORK_QUEUE_TYPE, PVOID context) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL, "work item queued above dispatch level");
  KX_PLATFORM_ASSERT(InterlockedExchange(&ioWorkItem->Queued, 1) == 0, "work item queued while it is queued");
  PDEVICE_OBJECT device = ioWorkItem->DeviceObject;
  kxsim::System::Current().workQueue.Queue("work item", [ioWorkItem, workerRoutine, device, context] {
    // The routine may queue the item again or free it: nothing of it is used after.
    InterlockedExchange(&ioWorkItem->Queued, 0);
    workerRoutine(device, context);
    KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "work item returned above passive level");
  });
}

void IoFreeWorkItem(PIO_WORKITEM ioWorkItem) {
  KX_PLATFORM_ASSERT(ioWorkItem->Queued == 0, "work item freed while it is queued");
  ExFreePoolWithTag(ioWorkItem, kWorkItemTag);
}
