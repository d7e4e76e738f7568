// Collections of object handles (unsynchronised, as on the platform) and
// memory objects.
#include <algorithm>

#include "fx_object.h"

using namespace kxsim::fx;

namespace {
// Asserts that the handle is a framework object of the collection kind and names the calling
// routine when it is not.
Collection* CollectionOf(WDFCOLLECTION c, const char* routine) { return As<Collection>(c, Kind::Collection, routine); }
// Objects made without an attributes parent hang under the framework driver. Before
// WdfDriverCreate, or after unload, WdfGetDriver yields null and the object gets no parent.
Object* DefaultParent() { return static_cast<Object*>(static_cast<void*>(WdfGetDriver())); }
}  // namespace

NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES collectionAttributes, WDFCOLLECTION* collection) {
  Collection* created = nullptr;
  // The collection goes under the attributes' ParentObject when one is given, otherwise under the
  // driver. On failure *collection is not written.
  const NTSTATUS status = Create(collectionAttributes, DefaultParent(), &created);
  if (NT_SUCCESS(status)) *collection = reinterpret_cast<WDFCOLLECTION>(static_cast<Object*>(created));
  return status;
}

NTSTATUS WdfCollectionAdd(WDFCOLLECTION collection, WDFOBJECT object) {
  Collection* c = CollectionOf(collection, "WdfCollectionAdd");
  // The item only has to be a framework object of some kind. The collection stores the handle
  // exactly as given.
  FromHandle(object, "WdfCollectionAdd item");
  // Each add counts as one pointer-sized allocation in the pool's failure sequence, so a test can
  // make an add fail. A failed add leaves the collection unchanged.
  if (kxsim::System::Current().pool.NextAllocationFails(sizeof(void*), kObjectTag))
    return STATUS_INSUFFICIENT_RESOURCES;
  c->items.push_back(object);
  return STATUS_SUCCESS;
}

void WdfCollectionRemove(WDFCOLLECTION collection, WDFOBJECT item) {
  Collection* c = CollectionOf(collection, "WdfCollectionRemove");
  // If the same handle was added twice, only its first occurrence goes. A handle that is not
  // present fails the assertion instead of being ignored.
  auto it = std::find(c->items.begin(), c->items.end(), item);
  KX_PLATFORM_ASSERT(it != c->items.end(), "WdfCollectionRemove of an item that is not in the collection");
  c->items.erase(it);
}

void WdfCollectionRemoveItem(WDFCOLLECTION collection, ULONG index) {
  Collection* c = CollectionOf(collection, "WdfCollectionRemoveItem");
  // Later items shift down by one. With A, B, C, removing index 1 leaves A, C, and C is now at
  // index 1.
  KX_PLATFORM_ASSERT(index < c->items.size(), "WdfCollectionRemoveItem index out of range");
  c->items.erase(c->items.begin() + index);
}

ULONG WdfCollectionGetCount(WDFCOLLECTION collection) {
  return static_cast<ULONG>(CollectionOf(collection, "WdfCollectionGetCount")->items.size());
}

WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION collection, ULONG index) {
  Collection* c = CollectionOf(collection, "WdfCollectionGetItem");
  // An index out of range returns null rather than asserting as the removals do. On an empty
  // collection every index is out of range.
  return index < c->items.size() ? c->items[index] : nullptr;
}

WDFOBJECT WdfCollectionGetFirstItem(WDFCOLLECTION collection) { return WdfCollectionGetItem(collection, 0); }

WDFOBJECT WdfCollectionGetLastItem(WDFCOLLECTION collection) {
  Collection* c = CollectionOf(collection, "WdfCollectionGetLastItem");
  // Null when the collection is empty.
  return c->items.empty() ? nullptr : c->items.back();
}

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE, ULONG poolTag, size_t bufferSize,
                         WDFMEMORY* memory, PVOID* buffer) {
  Memory* created = nullptr;
  NTSTATUS status = Create(attributes, DefaultParent(), &created);
  if (!NT_SUCCESS(status)) return status;
  // A zero tag falls back to the framework's own memory tag.
  created->tag = poolTag != 0 ? poolTag : MakePoolTag('F', 'x', 'M', 'm');
  // The object is made before its buffer. A failed buffer allocation can then delete the object,
  // which runs its clean-up, and neither *memory nor *buffer is written.
  created->buffer = kxsim::System::Current().pool.Allocate(bufferSize, created->tag);
  if (created->buffer == nullptr) {
    Delete(created);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  created->size = bufferSize;
  *memory = reinterpret_cast<WDFMEMORY>(static_cast<Object*>(created));
  // The buffer out-parameter is optional; the buffer can also be fetched later through
  // WdfMemoryGetBuffer.
  if (buffer != nullptr) *buffer = created->buffer;
  return STATUS_SUCCESS;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t* bufferSize) {
  Memory* m = As<Memory>(memory, Kind::Memory, "WdfMemoryGetBuffer");
  // The size out-parameter is optional.
  if (bufferSize != nullptr) *bufferSize = m->size;
  return m->buffer;
}
