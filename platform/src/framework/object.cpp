// Object handles, typed contexts and deletion.
#include <algorithm>
#include <cstdlib>

#include "fx_object.h"

namespace kxsim::fx {

// Attaches nothing and still succeeds when there are no attributes or no context type. Each object
// holds at most one context per UniqueType, so a second one of the same type gets
// STATUS_OBJECT_NAME_COLLISION. The size is the larger of the override and the type's ContextSize.
// A size of zero still asks calloc for one byte, so a lookup has memory to return.
NTSTATUS AttachContext(Object* object, PWDF_OBJECT_ATTRIBUTES attributes) {
  if (attributes == nullptr || attributes->ContextTypeInfo == nullptr) return STATUS_SUCCESS;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO type = attributes->ContextTypeInfo->UniqueType;
  for (const auto& c : object->contexts)
    if (c.type == type) return STATUS_OBJECT_NAME_COLLISION;
  const size_t size = std::max(attributes->ContextSizeOverride, type->ContextSize);
  void* memory = std::calloc(1, size == 0 ? 1 : size);  // contexts start zero-filled
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  object->contexts.push_back({type, memory});
  return STATUS_SUCCESS;
}

// The deleting flag turns any nested Delete of the same object into a no-op. The steps then run in
// a fixed order: children first, then the cleanup callback, OnDelete, the destroy callback,
// unlinking from the parent, freeing the contexts, the kind-specific detach, and finally the count
// and the object itself.
void Delete(Object* object) {
  if (object->deleting) return;
  object->deleting = true;
  // Children go first, newest first, so their clean-up still sees the parent.
  while (!object->children.empty()) Delete(object->children.back());
  if (object->cleanup != nullptr) object->cleanup(object);
  object->OnDelete();
  if (object->destroy != nullptr) object->destroy(object);
  if (object->parent != nullptr) std::erase(object->parent->children, object);
  for (auto& c : object->contexts) std::free(c.memory);
  if (object->kind == Kind::Queue) {
    auto* queue = static_cast<Queue*>(object);
    // A deleted queue leaves its device's queue list and, if it was the default queue, the default
    // slot, so the device never reaches freed memory through them.
    std::erase(queue->device->queues, queue);
    if (queue->device->defaultQueue == queue) queue->device->defaultQueue = nullptr;
  }
  if (object->kind == Kind::Memory) {
    auto* memory = static_cast<Memory*>(object);
    if (memory->buffer != nullptr) System::Current().pool.Free(memory->buffer, memory->tag);
  }
  object->magic = 0;
  --System::Current().frameworkObjects;
  delete object;
}

}  // namespace kxsim::fx

using namespace kxsim::fx;

// Searches the contexts linearly for the one whose type matches typeInfo->UniqueType. Returns null
// when no context of that type is attached.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo) {
  Object* object = FromHandle(handle, "WdfObjectGetTypedContext");
  for (const auto& c : object->contexts)
    if (c.type == typeInfo->UniqueType) return c.memory;
  return nullptr;
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT handle, PWDF_OBJECT_ATTRIBUTES contextAttributes, PVOID* context) {
  Object* object = FromHandle(handle, "WdfObjectAllocateContext");
  if (contextAttributes == nullptr || contextAttributes->ContextTypeInfo == nullptr) return STATUS_INVALID_PARAMETER;
  // The pool's failure injection is asked before anything is attached, so a test can make this
  // call fail cleanly. It is asked with the type's ContextSize, not with the override.
  if (kxsim::System::Current().pool.NextAllocationFails(contextAttributes->ContextTypeInfo->ContextSize, kObjectTag))
    return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = AttachContext(object, contextAttributes);
  if (NT_SUCCESS(status) && context != nullptr)
    *context = WdfObjectGetTypedContextWorker(handle, contextAttributes->ContextTypeInfo);
  return status;
}

void WdfObjectDelete(WDFOBJECT object) {
  Object* o = FromHandle(object, "WdfObjectDelete");
  KX_PLATFORM_ASSERT(o->kind != Kind::Driver && o->kind != Kind::Device,
                     "WdfObjectDelete on an object the framework deletes itself");
  Delete(o);
}
