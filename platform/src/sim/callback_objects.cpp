/*
 * Keeps named callback objects, each with a reference count and a list of registered functions,
 * all guarded by mutex_. The handle given out is the Object's own address, and every call looks it
 * up in objects_ before using it. An object that is not permanent is erased by Dereference or
 * Unregister once it has neither references nor registrations. Notify copies the registrations and
 * calls them after releasing the lock, so a callback may register or unregister. FailCreations
 * makes the next given number of new objects fail to be created.
 */
#include "kxsim/callback_objects.h"

#include <algorithm>

#include "kxsim/registry.h"

namespace kxsim {

// The handle returned by Register is the address of this record.
struct CallbackDirectory::Registration {
  Object* owner;
  PCALLBACK_FUNCTION function;
  PVOID context;
};

struct CallbackDirectory::Object {
  std::u16string name;
  bool permanent = false;
  bool allowMultiple = false;
  long references = 0;  // taken by ExCreateCallback, dropped by ObDereferenceObject
  std::vector<std::unique_ptr<Registration>> registrations;
};

CallbackDirectory::CallbackDirectory() = default;
CallbackDirectory::~CallbackDirectory() = default;

// The caller holds mutex_. Empty names never match, so each unnamed create makes a new object. A
// case-insensitive compare uses the ASCII-lowered forms.
CallbackDirectory::Object* CallbackDirectory::FindLocked(std::u16string_view name, bool caseInsensitive) const {
  if (name.empty()) return nullptr;  // an unnamed object is never found again
  for (const auto& o : objects_) {
    const bool same = caseInsensitive ? LowerAscii(o->name) == LowerAscii(name) : o->name == name;
    if (same) return o.get();
  }
  return nullptr;
}

// Opening an existing object ignores the permanent and allowMultiple arguments and keeps the
// values from its creation. Each success adds one reference, and *object stays null on any
// failure.
NTSTATUS CallbackDirectory::CreateOrOpen(std::u16string_view name, bool caseInsensitive, bool create,
                                         bool allowMultiple, bool permanent, PCALLBACK_OBJECT* object) {
  std::lock_guard lock(mutex_);
  *object = nullptr;
  Object* found = FindLocked(name, caseInsensitive);
  if (found == nullptr) {
    if (!create) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Each injected failure is consumed once and applies only to creating a new object, not to
    // opening an existing one.
    if (failCreations_ > 0) {
      --failCreations_;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto made = std::make_unique<Object>();
    made->name = name;
    made->permanent = permanent;
    made->allowMultiple = allowMultiple;
    found = made.get();
    objects_.push_back(std::move(made));
  }
  ++found->references;
  *object = reinterpret_cast<PCALLBACK_OBJECT>(found);
  return STATUS_SUCCESS;
}

// Returns false for a pointer that is not a live object; the count never goes below zero.
bool CallbackDirectory::Dereference(PVOID object) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(objects_.begin(), objects_.end(), [object](const auto& o) { return o.get() == object; });
  if (it == objects_.end()) return false;
  Object& o = **it;
  if (o.references > 0) --o.references;
  // A temporary object goes with its last reference and its last callback.
  if (o.references == 0 && !o.permanent && o.registrations.empty()) objects_.erase(it);
  return true;
}

// Returns null for an unknown object, a null function, or a second registration on an object that
// allows only one.
PVOID CallbackDirectory::Register(PCALLBACK_OBJECT object, PCALLBACK_FUNCTION function, PVOID context) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(objects_.begin(), objects_.end(),
                         [object](const auto& x) { return static_cast<void*>(x.get()) == object; });
  if (it == objects_.end() || function == nullptr) return nullptr;
  Object* o = it->get();
  if (!o->allowMultiple && !o->registrations.empty()) return nullptr;
  o->registrations.push_back(std::make_unique<Registration>(Registration{o, function, context}));
  return o->registrations.back().get();
}

// Scans every object for the registration; an unknown handle is ignored.
void CallbackDirectory::Unregister(PVOID registration) {
  std::lock_guard lock(mutex_);
  for (auto& o : objects_) {
    auto it = std::find_if(o->registrations.begin(), o->registrations.end(),
                           [registration](const auto& r) { return r.get() == registration; });
    if (it == o->registrations.end()) continue;
    o->registrations.erase(it);
    if (o->references == 0 && !o->permanent && o->registrations.empty()) {
      Object* gone = o.get();
      std::erase_if(objects_, [gone](const auto& x) { return x.get() == gone; });
    }
    return;
  }
}

// A registration removed while this runs may still be called once, because its copy was taken
// before the lock was released.
void CallbackDirectory::Notify(PVOID object, PVOID argument1, PVOID argument2) {
  std::vector<Registration> calls;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(objects_.begin(), objects_.end(), [object](const auto& o) { return o.get() == object; });
    if (it == objects_.end()) return;
    for (const auto& r : (*it)->registrations) calls.push_back(*r);
  }
  for (const Registration& r : calls) r.function(r.context, argument1, argument2);
}

// This lookup is always case-insensitive and returns a snapshot.
std::optional<CallbackObjectView> CallbackDirectory::Find(std::u16string_view name) const {
  std::lock_guard lock(mutex_);
  const Object* o = FindLocked(name, true);
  if (o == nullptr) return std::nullopt;
  return CallbackObjectView{o->name, o->references, o->permanent, o->allowMultiple, o->registrations.size()};
}

long CallbackDirectory::OutstandingReferences() const {
  std::lock_guard lock(mutex_);
  long total = 0;
  for (const auto& o : objects_) total += o->references;
  return total;
}

size_t CallbackDirectory::OutstandingRegistrations() const {
  std::lock_guard lock(mutex_);
  size_t total = 0;
  for (const auto& o : objects_) total += o->registrations.size();
  return total;
}

void CallbackDirectory::FailCreations(int count) {
  std::lock_guard lock(mutex_);
  failCreations_ = count;
}

}  // namespace kxsim
