// Named callback objects over the system's callback directory.
#include "kxsim/system.h"
#include "platform/kernel.h"
#include "platform_assert.h"

// Routes the four executive callback calls to the current System's callback directory. That
// directory holds the named objects, their registrations and the notification fan-out. This file
// only checks arguments and turns the object attributes into plain flags.
NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* callbackObject, POBJECT_ATTRIBUTES objectAttributes, BOOLEAN create,
                          BOOLEAN allowMultipleCallbacks) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "ExCreateCallback above passive level");
  if (callbackObject == nullptr || objectAttributes == nullptr) return STATUS_INVALID_PARAMETER;
  std::u16string_view name;
  if (objectAttributes->ObjectName != nullptr && objectAttributes->ObjectName->Buffer != nullptr)
    name = std::u16string_view(objectAttributes->ObjectName->Buffer, objectAttributes->ObjectName->Length / 2);
  const ULONG flags = objectAttributes->Attributes;
  // Case-insensitivity and permanence come from the attribute flags; the other two choices come
  // from the call's own BOOLEANs.
  return kxsim::System::Current().callbacks.CreateOrOpen(name, (flags & OBJ_CASE_INSENSITIVE) != 0, create != 0,
                                                        allowMultipleCallbacks != 0, (flags & OBJ_PERMANENT) != 0,
                                                        callbackObject);
}

PVOID ExRegisterCallback(PCALLBACK_OBJECT callbackObject, PCALLBACK_FUNCTION callbackFunction,
                         PVOID callbackContext) {
  return kxsim::System::Current().callbacks.Register(callbackObject, callbackFunction, callbackContext);
}

void ExUnregisterCallback(PVOID callbackRegistration) {
  kxsim::System::Current().callbacks.Unregister(callbackRegistration);
}

void ExNotifyCallback(PVOID callbackObject, PVOID argument1, PVOID argument2) {
  kxsim::System::Current().callbacks.Notify(callbackObject, argument1, argument2);
}
