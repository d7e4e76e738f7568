// Change notification: one watcher thread per process calls the registered
// callback whenever the window record changes.
//
// Everything here is plain data and Win32 objects, initialised without any
// constructor, because other processes call these functions after mapping the
// executable without running its start-up.
#include <windows.h>

#include "common/mapped_module.h"
#include "common/program_constants.h"
#include "installer/installer_window.h"
#include "installer/kx_sdk_installer.h"
#include "installer/window_calendar.h"

namespace {

constexpr DWORD kStopWaitMs = 250;
// Bound on the wait for a new watcher's first reading. It only matters when
// the thread cannot run at all (register called under the loader lock).
constexpr DWORD kStartWaitMs = 10000;
// How often a watcher without a key to watch reads the record instead.
constexpr DWORD kMissingKeyPollMs = 1000;

struct WatcherRegistration {
  kx_sdk_installer_change_callback Callback;
  uint64_t UserValue;
  HANDLE StopEvent;
  HANDLE StoppedEvent;
  HANDLE ReadyEvent;  // set once the watcher has armed and taken its first reading
  HANDLE Thread;
};

// Guards the registration against concurrent register and unregister calls.
// The watcher thread reads Callback and UserValue without it: they are set
// before the thread starts and cleared only after it has stopped.
SRWLOCK g_registrationLock = SRWLOCK_INIT;
WatcherRegistration g_registration;

bool SameWindow(const InstallWindowQuery& a, const InstallWindowQuery& b) {
  return a.Code == b.Code && a.Mode == b.Mode && a.Duration == b.Duration && a.Seconds == b.Seconds &&
         SameWindowTime(a.Start, b.Start);
}

// The key holding the window record, or null while it does not exist (the
// first kx_sdk_installer_begin on a machine creates it).
HKEY OpenInstallCodeKey() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kx::kInstallCodeKeyPath, 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

DWORD WINAPI WatchInstallCode(void*) {
  const HANDLE stop = g_registration.StopEvent;
  const HANDLE stopped = g_registration.StoppedEvent;
  HANDLE change = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HKEY key = OpenInstallCodeKey();

  InstallWindowQuery remembered{};
  for (bool first = true;; first = false) {
    // Arm before reading, so that a change made while reading signals the
    // event instead of being lost. A key that cannot be armed (not created
    // yet, or refusing the notification) is opened again on the next turn,
    // and until then the record is read every kMissingKeyPollMs. The
    // registry does not notify the deletion of a watched key: a watcher
    // whose key is deleted under it sees later windows only once it is
    // registered again.
    if (key == nullptr) key = OpenInstallCodeKey();
    bool armed = key != nullptr && change != nullptr &&
                 RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, change, TRUE) == ERROR_SUCCESS;
    if (!armed && key != nullptr) {
      RegCloseKey(key);
      key = nullptr;
    }
    const InstallWindowQuery current = QueryInstallWindow();
    if (first) {
      remembered = current;
      SetEvent(g_registration.ReadyEvent);
    } else if (!SameWindow(current, remembered)) {
      remembered = current;
      g_registration.Callback(current.Code, current.Mode, current.Duration, &current.Start, current.Seconds,
                              g_registration.UserValue);
    }
    const HANDLE handles[2] = {stop, change};
    const DWORD woken = WaitForMultipleObjects(armed ? 2 : 1, handles, FALSE, armed ? INFINITE : kMissingKeyPollMs);
    if (woken != WAIT_OBJECT_0 + 1 && woken != WAIT_TIMEOUT) break;
  }

  if (key != nullptr) RegCloseKey(key);
  if (change != nullptr) CloseHandle(change);
  SetEvent(stopped);  // the last touch of shared state
  return 0;
}

void CloseRegistrationHandles() {
  if (g_registration.Thread != nullptr) CloseHandle(g_registration.Thread);
  if (g_registration.StopEvent != nullptr) CloseHandle(g_registration.StopEvent);
  if (g_registration.StoppedEvent != nullptr) CloseHandle(g_registration.StoppedEvent);
  if (g_registration.ReadyEvent != nullptr) CloseHandle(g_registration.ReadyEvent);
  g_registration = WatcherRegistration{};
}

}  // namespace

extern "C" {

KX_SDK_INSTALLER_API uint32_t kx_sdk_installer_register_changes(kx_sdk_installer_change_callback callback,
                                                                uint64_t user_value) {
  if (!PrepareMappedModule()) return KX_SDK_INSTALLER_FAIL;
  if (callback == nullptr) return KX_SDK_INSTALLER_INVALID_ARGUMENTS;
  AcquireSRWLockExclusive(&g_registrationLock);
  if (g_registration.Callback != nullptr) {
    ReleaseSRWLockExclusive(&g_registrationLock);
    return KX_SDK_INSTALLER_FAIL;
  }
  g_registration.Callback = callback;
  g_registration.UserValue = user_value;
  g_registration.StopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  g_registration.StoppedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  g_registration.ReadyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_registration.StopEvent != nullptr && g_registration.StoppedEvent != nullptr &&
      g_registration.ReadyEvent != nullptr) {
    g_registration.Thread = CreateThread(nullptr, 0, WatchInstallCode, nullptr, 0, nullptr);
  }
  const bool started = g_registration.Thread != nullptr;
  if (started) {
    // Return once the watcher has its first reading, so that every change
    // made after this call is reported.
    WaitForSingleObject(g_registration.ReadyEvent, kStartWaitMs);
  } else {
    CloseRegistrationHandles();  // nothing half made stays behind
  }
  ReleaseSRWLockExclusive(&g_registrationLock);
  return started ? KX_SDK_INSTALLER_OK : KX_SDK_INSTALLER_FAIL;
}

KX_SDK_INSTALLER_API uint32_t kx_sdk_installer_unregister_changes(void) {
  if (!PrepareMappedModule()) return KX_SDK_INSTALLER_FAIL;
  AcquireSRWLockExclusive(&g_registrationLock);
  if (g_registration.Callback == nullptr) {
    ReleaseSRWLockExclusive(&g_registrationLock);
    return KX_SDK_INSTALLER_FAIL;
  }
  SetEvent(g_registration.StopEvent);
  if (WaitForSingleObject(g_registration.StoppedEvent, kStopWaitMs) != WAIT_OBJECT_0) {
    // Still busy (a long callback, or called from the callback itself): the
    // registration stays; the watcher leaves when the callback returns, and
    // the next unregister finds it stopped.
    ReleaseSRWLockExclusive(&g_registrationLock);
    return KX_SDK_INSTALLER_FAIL;
  }
  // The watcher is past its last touch of shared state; give its thread the
  // moment it needs to leave our code before the handle goes.
  WaitForSingleObject(g_registration.Thread, kStopWaitMs);
  CloseRegistrationHandles();
  ReleaseSRWLockExclusive(&g_registrationLock);
  return KX_SDK_INSTALLER_OK;
}

}  // extern "C"
