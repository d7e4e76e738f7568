// The framework driver object and loading a driver into the system.
#include "fx_object.h"

namespace {
// The single framework driver. WdfGetDriver returns it, and objects made without a parent hang
// under it. WdfDriverCreate sets it and UnloadDriver clears it.
kxsim::fx::Driver* gDriver = nullptr;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES driverAttributes,
                         WDF_DRIVER_CONFIG* driverConfig, WDFDRIVER* driver) {
  KX_PLATFORM_ASSERT(driverObject != nullptr && driverObject->Sim != nullptr, "WdfDriverCreate without a driver object");
  // Each loaded driver may create its framework driver only once.
  KX_PLATFORM_ASSERT(driverObject->Sim->frameworkDriver == nullptr, "WdfDriverCreate called twice");
  kxsim::fx::Driver* created = nullptr;
  // The driver object has no parent; it is the root that other objects default to.
  const NTSTATUS status = kxsim::fx::Create(driverAttributes, nullptr, &created);
  if (!NT_SUCCESS(status)) return status;
  created->loaded = driverObject->Sim;
  // The configuration is copied; DriverAddDevice later calls its device-add callback.
  created->config = *driverConfig;
  driverObject->Sim->frameworkDriver = created;
  // The framework is the driver's dispatch: the plug-and-play manager's
  // requests reach the driver's callbacks through it.
  driverObject->DriverExtension->AddDevice = kxsim::fx::DriverAddDevice;
  driverObject->MajorFunction[IRP_MJ_PNP] = kxsim::fx::DispatchPnp;
  driverObject->MajorFunction[IRP_MJ_POWER] = kxsim::fx::DispatchPower;
  gDriver = created;
  // The handle out-parameter is optional; WdfGetDriver returns the same handle later.
  if (driver != nullptr) *driver = reinterpret_cast<WDFDRIVER>(static_cast<kxsim::fx::Object*>(created));
  return STATUS_SUCCESS;
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER driver) {
  auto* d = kxsim::fx::As<kxsim::fx::Driver>(driver, kxsim::fx::Kind::Driver, "WdfDriverWdmGetDriverObject");
  return &d->loaded->object;
}

// Null before WdfDriverCreate and after the driver is unloaded.
WDFDRIVER WdfGetDriver() { return reinterpret_cast<WDFDRIVER>(static_cast<kxsim::fx::Object*>(gDriver)); }

namespace kxsim {

std::string ServiceKeyPath(const std::string& serviceName) {
  // For a service named "kx" this gives \Registry\Machine\System\CurrentControlSet\Services\kx.
  return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + serviceName;
}

// Builds the driver object, creates the service key, registers the message table if one is given,
// and calls the entry routine. The record is returned even when the entry fails, so the caller can
// read entryStatus.
std::unique_ptr<LoadedDriver> LoadDriver(System& system, const std::string& serviceName, DriverEntryRoutine entry,
                                         const MessageTableEntry* messageTable) {
  auto driver = std::make_unique<LoadedDriver>();
  driver->serviceName = serviceName;
  driver->driverName = Utf16("\\Driver\\" + serviceName);
  driver->registryPath = Utf16(ServiceKeyPath(serviceName));
  driver->object.Type = IO_TYPE_DRIVER;
  driver->object.Size = sizeof(DRIVER_OBJECT);
  // The back-pointer lets WdfDriverCreate and DriverAddDevice reach the LoadedDriver from the
  // driver object.
  driver->object.Sim = driver.get();
  driver->extension.DriverObject = &driver->object;
  driver->object.DriverExtension = &driver->extension;
  // DriverName points into the record's own string, so it stays valid only while the record lives.
  driver->object.DriverName.Buffer = driver->driverName.data();
  // Length is in bytes, two per UTF-16 unit: eight characters give 16.
  driver->object.DriverName.Length = static_cast<USHORT>(driver->driverName.size() * 2);
  driver->object.DriverName.MaximumLength = driver->object.DriverName.Length;
  system.registry.CreateKey(ServiceKeyPath(serviceName));
  if (messageTable != nullptr) system.eventLog.RegisterMessageTable(serviceName, messageTable);

  UNICODE_STRING registryPath;
  // The string is local, but its buffer belongs to the record, so it remains readable after the
  // entry routine returns.
  registryPath.Buffer = driver->registryPath.data();
  registryPath.Length = static_cast<USHORT>(driver->registryPath.size() * 2);
  registryPath.MaximumLength = registryPath.Length;
  driver->entryStatus = entry(&driver->object, &registryPath);
  // A failed entry deletes only the framework driver; the service key and message table stay
  // registered.
  if (!NT_SUCCESS(driver->entryStatus)) UnloadDriver(*driver);
  return driver;
}

void UnloadDriver(LoadedDriver& driver) {
  // With no framework driver, because it was never created or was already unloaded, this does
  // nothing. Calling it twice is therefore harmless.
  if (driver.frameworkDriver == nullptr) return;
  auto* d = static_cast<fx::Driver*>(driver.frameworkDriver);
  // The global is cleared only when it refers to this driver.
  if (gDriver == d) gDriver = nullptr;
  driver.frameworkDriver = nullptr;
  fx::Delete(d);
}

}  // namespace kxsim
