// The directory of named callback objects ("\Callback\..."): what
// ExCreateCallback opens or creates, and what tests look at.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel.h"

namespace kxsim {

struct CallbackObjectView {
  std::u16string name;
  long references;
  bool permanent;
  bool allowMultiple;
  size_t registrations;
};

class CallbackDirectory {
 public:
  CallbackDirectory();
  ~CallbackDirectory();
  CallbackDirectory(const CallbackDirectory&) = delete;
  CallbackDirectory& operator=(const CallbackDirectory&) = delete;

  // Kernel side (ExCreateCallback and friends).
  NTSTATUS CreateOrOpen(std::u16string_view name, bool caseInsensitive, bool create, bool allowMultiple,
                        bool permanent, PCALLBACK_OBJECT* object);
  // False when `object` is not a callback object.
  bool Dereference(PVOID object);
  PVOID Register(PCALLBACK_OBJECT object, PCALLBACK_FUNCTION function, PVOID context);
  void Unregister(PVOID registration);
  void Notify(PVOID object, PVOID argument1, PVOID argument2);

  // Test side.
  std::optional<CallbackObjectView> Find(std::u16string_view name) const;
  // References drivers took and never dropped, over all objects.
  long OutstandingReferences() const;
  // Registrations never removed, over all objects.
  size_t OutstandingRegistrations() const;
  // Fault injection: the next `count` creations of a new object fail with
  // STATUS_INSUFFICIENT_RESOURCES.
  void FailCreations(int count);

 private:
  struct Object;
  struct Registration;
  Object* FindLocked(std::u16string_view name, bool caseInsensitive) const;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Object>> objects_;
  int failCreations_ = 0;
};

}  // namespace kxsim
