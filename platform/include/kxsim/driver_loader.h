// Loading and unloading a driver into the simulated system: its driver
// object, service key and message table, and the call of its entry point.
#pragma once

#include <memory>
#include <string>

#include "kxsim/event_log.h"
#include "kxsim/system.h"
#include "platform/kernel.h"

namespace kxsim {

using DriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

struct LoadedDriver {
  std::string serviceName;      // "kxwbulk"
  std::u16string driverName;    // "\Driver\kxwbulk"
  std::u16string registryPath;  // the service key
  DRIVER_OBJECT object{};
  DRIVER_EXTENSION extension{};  // object.DriverExtension
  void* frameworkDriver = nullptr;  // the framework's driver object, once created
  NTSTATUS entryStatus = 0;
};

// The service key of a driver: "\Registry\Machine\System\CurrentControlSet\Services\<name>".
std::string ServiceKeyPath(const std::string& serviceName);

// Creates the driver object and service key, registers the message table and
// calls the entry point. The result records the entry point's status; a
// driver whose entry failed is unloaded again before this returns.
std::unique_ptr<LoadedDriver> LoadDriver(System& system, const std::string& serviceName, DriverEntryRoutine entry,
                                         const MessageTableEntry* messageTable);
// Deletes the framework driver object (running its clean-up) and the driver object.
void UnloadDriver(LoadedDriver& driver);

}  // namespace kxsim
