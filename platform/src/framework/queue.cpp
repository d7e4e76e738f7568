// Queue objects. Requests and their dispatch arrive with the control interface.
#include <algorithm>

#include "fx_object.h"

using namespace kxsim::fx;

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, WDF_IO_QUEUE_CONFIG* config, PWDF_OBJECT_ATTRIBUTES queueAttributes,
                          WDFQUEUE* queue) {
  Device* d = As<Device>(device, Kind::Device, "WdfIoQueueCreate");
  KX_PLATFORM_ASSERT(config->Size == sizeof *config, "queue configuration not initialised");
  KX_PLATFORM_ASSERT(config->DispatchType != WdfIoQueueDispatchInvalid, "queue without a dispatch type");
  // A device gets only one default queue. A second request for one is refused before any object is
  // created.
  if (config->DefaultQueue && d->defaultQueue != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  Queue* created = nullptr;
  const NTSTATUS status = Create(queueAttributes, d, &created);
  if (!NT_SUCCESS(status)) return status;
  created->device = d;
  created->config = *config;
  // Starts held exactly as HoldQueues would leave it: a power-managed queue created while the
  // device is out of D0 waits for the next power-up.
  created->powerHeld = IsPowerManaged(*created) && !d->inD0;  // presents nothing out of D0
  // Listing the queue on its device lets the power code hold and resume it, and lets removal purge
  // it. Delete takes it off this list again.
  d->queues.push_back(created);
  if (config->DefaultQueue) d->defaultQueue = created;
  if (queue != nullptr) *queue = reinterpret_cast<WDFQUEUE>(static_cast<Object*>(created));
  return STATUS_SUCCESS;
}
