// The framework's object model: every handle points at an Object with a
// parent, children, clean-up callbacks and typed contexts. Deleting an object
// deletes its children first (their clean-up runs first), then runs its own.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kxsim/driver_loader.h"
#include "kxsim/system.h"
#include "platform/framework.h"
#include "platform/io.h"
#include "../kernel/platform_assert.h"

namespace kxsim::fx {

enum class Kind { Driver, Device, Queue, Collection, Memory, Request, FileObject, IoTarget, UsbDevice, UsbInterface, UsbPipe, Other };

struct Object {
  static constexpr uint32_t kMagic = 0x46784F62;
  uint32_t magic = kMagic;
  Kind kind;
  Object* parent = nullptr;
  std::vector<Object*> children;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
  PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
  struct Context {
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type;
    void* memory;
  };
  std::vector<Context> contexts;
  bool deleting = false;

  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  // Runs when the object is deleted, after its children and clean-up.
  virtual void OnDelete() {}
};

struct Driver : Object {
  Driver() : Object(Kind::Driver) {}
  LoadedDriver* loaded = nullptr;
  WDF_DRIVER_CONFIG config{};
};

struct Queue;
struct IoTarget;
struct Request;

struct Device : Object {
  Device() : Object(Kind::Device) {}
  Driver* driver = nullptr;
  DeviceNode* node = nullptr;
  DEVICE_OBJECT fdo{};
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  WDF_FILEOBJECT_CONFIG fileConfig{};
  PFN_WDF_IO_IN_CALLER_CONTEXT inCallerContext = nullptr;
  bool powerPageable = false;
  WDF_DEVICE_PNP_CAPABILITIES pnpCapabilities{};
  std::vector<std::u16string> interfaceLinks;
  std::vector<Queue*> queues;
  Queue* defaultQueue = nullptr;
  IoTarget* defaultTarget = nullptr;

  // Plug-and-play and power state (pnp_power.cpp).
  enum class PnpState { Added, Started, Stopped, SurpriseRemoved, Failed };
  PnpState pnpState = PnpState::Added;
  bool hardwarePrepared = false;  // prepare-hardware ran: release-hardware is due
  bool inD0 = false;
  bool selfManagedIoStarted = false;  // its init ran: later power-ups restart it
  bool selfManagedIoCleanedUp = false;
  WDF_POWER_DEVICE_STATE powerState = WdfPowerDeviceD3Final;
};

struct Queue : Object {
  Queue() : Object(Kind::Queue) {}
  Device* device = nullptr;
  WDF_IO_QUEUE_CONFIG config{};
  // Requests held by a manual queue (guarded by `mutex`): per file object,
  // oldest first, each with its arrival number.
  std::mutex mutex;
  std::map<void*, std::deque<std::pair<uint64_t, Request*>>> held;
  uint64_t arrivals = 0;
  bool purged = false;
  // A power-managed queue presents nothing while its device is out of D0
  // (guarded by `mutex`). The dispatcher of presenting queues honours it.
  bool powerHeld = false;
  void OnDelete() override;
};

// Whether a queue follows its device's power state (the default for a
// function driver's queues).
inline bool IsPowerManaged(const Queue& queue) { return queue.config.PowerManaged != WdfFalse; }
// Completes everything the queue holds with STATUS_CANCELLED; with `forGood`
// it accepts no further requests.
void PurgeQueue(Queue& queue, bool forGood);

struct FileObject : Object {
  FileObject() : Object(Kind::FileObject) {}
  Device* device = nullptr;
};

struct Collection : Object {
  Collection() : Object(Kind::Collection) {}
  std::vector<WDFOBJECT> items;
};

struct Memory : Object {
  Memory() : Object(Kind::Memory) {}
  void* buffer = nullptr;
  size_t size = 0;
  ULONG tag = 0;
};

// The framework as the driver's dispatch (pnp_power.cpp, device.cpp).
NTSTATUS DriverAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp);
// Detaches the device from its stack and deletes it (its clean-up runs).
void DeleteDevice(Device& device);

// The handle of an object.
template <typename H>
H HandleOf(Object* o) {
  return reinterpret_cast<H>(o);
}

// Checks a handle and returns its object.
inline Object* FromHandle(WDFOBJECT handle, const char* routine) {
  auto* object = static_cast<Object*>(handle);
  KX_PLATFORM_ASSERT(object != nullptr, routine);
  KX_PLATFORM_ASSERT(object->magic == Object::kMagic, "a framework routine was given a handle that is not an object");
  return object;
}
template <typename T>
T* As(WDFOBJECT handle, Kind kind, const char* routine) {
  Object* o = FromHandle(handle, routine);
  KX_PLATFORM_ASSERT(o->kind == kind, routine);
  return static_cast<T*>(o);
}

// Creates an object of type T: counts as one allocation (so it can be made to
// fail), attaches the context of `attributes` and hangs it under its parent
// (the attributes' parent, else `defaultParent`).
template <typename T>
NTSTATUS Create(PWDF_OBJECT_ATTRIBUTES attributes, Object* defaultParent, T** created);
NTSTATUS AttachContext(Object* object, PWDF_OBJECT_ATTRIBUTES attributes);
void Delete(Object* object);

// The framework allocates its objects from the tracked pool's sequence.
inline constexpr ULONG kObjectTag = MakePoolTag('F', 'x', 'O', 'b');

template <typename T>
NTSTATUS Create(PWDF_OBJECT_ATTRIBUTES attributes, Object* defaultParent, T** created) {
  *created = nullptr;
  System& system = System::Current();
  if (system.pool.NextAllocationFails(sizeof(T), kObjectTag)) return STATUS_INSUFFICIENT_RESOURCES;
  auto object = std::make_unique<T>();
  Object* parent = defaultParent;
  if (attributes != nullptr) {
    KX_PLATFORM_ASSERT(attributes->Size == sizeof(WDF_OBJECT_ATTRIBUTES), "object attributes not initialised");
    object->cleanup = attributes->EvtCleanupCallback;
    object->destroy = attributes->EvtDestroyCallback;
    if (attributes->ParentObject != nullptr) parent = FromHandle(attributes->ParentObject, "ParentObject");
  }
  const NTSTATUS status = AttachContext(object.get(), attributes);
  if (!NT_SUCCESS(status)) return status;
  object->parent = parent;
  if (parent != nullptr) parent->children.push_back(object.get());
  ++system.frameworkObjects;
  *created = object.release();
  return STATUS_SUCCESS;
}

}  // namespace kxsim::fx
