/* Installer coordination interface of kx_sdk_api_lib_testapp_x64.exe.
 *
 * An installer of the SDK library or of the drivers announces a maintenance
 * window with kx_sdk_installer_begin and withdraws it with
 * kx_sdk_installer_end; every running SDK bridge watches the record and
 * unloads, reloads or swaps the library accordingly. The installer can list
 * the processes that hold the library, describe one of them, and be called
 * back whenever the record changes. See INSTALLERS.md for the call sequence.
 *
 * The functions are exported by the executable; load it with LoadLibraryW and
 * look them up with GetProcAddress (the typedefs below), or link against its
 * import library. Every function but kx_sdk_installer_get_error_str returns
 * one of the KX_SDK_INSTALLER_* codes. Times are UTC.
 */
#ifndef KX_SDK_INSTALLER_H
#define KX_SDK_INSTALLER_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(KX_SDK_INSTALLER_BUILD)
#define KX_SDK_INSTALLER_API __declspec(dllexport)
#else
#define KX_SDK_INSTALLER_API
#endif

enum {
  KX_SDK_INSTALLER_OK = 0,                /* "OK" */
  KX_SDK_INSTALLER_FAIL = 1,              /* "Fail" */
  KX_SDK_INSTALLER_INVALID_ARGUMENTS = 2, /* "Invalid Arguments" */
  KX_SDK_INSTALLER_DRIVER_NOT_FOUND = 3,  /* "Driver Not Found" */
  KX_SDK_INSTALLER_IN_PROGRESS = 4,       /* "Install in progress..." */
  KX_SDK_INSTALLER_TIME_OUT = 5,          /* "Install Time-Out" */
  KX_SDK_INSTALLER_DONE = 6,              /* "Install finish or done." */
  KX_SDK_INSTALLER_PLANNED = 7,           /* "Install plan in future..." */
  KX_SDK_INSTALLER_CRC_FAIL = 8,          /* "CRC fail." */
  KX_SDK_INSTALLER_INVALID_DATE = 9,      /* "Invalid date-time value." */
  KX_SDK_INSTALLER_LIBRARY_IN_USE = 10    /* "At least one process is currently using the library." */
};

/* Longest window, in seconds, and highest mode value accepted by begin. */
#define KX_SDK_INSTALLER_MAX_DURATION 43199u
#define KX_SDK_INSTALLER_MAX_MODE 15u

/* Window start, UTC: year 1980..2500, month 1..12, day 1..month length,
 * hour 0..23, minute 0..59, second 0..59, millisecond 0..999. */
typedef struct kx_sdk_installer_time {
  uint16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t millisecond;
} kx_sdk_installer_time;

/* Description of a process (kx_sdk_installer_get_pid_info), 1160 bytes; every
 * field is naturally aligned, so the layout needs no packing. */
typedef struct kx_sdk_installer_pid_info {
  uint16_t module_path[260];  /* full path of the main module, UTF-16 */
  uint32_t file_information[13];   /* BY_HANDLE_FILE_INFORMATION of that file */
  uint32_t fixed_file_info[13];    /* VS_FIXEDFILEINFO of that file, or zero */
  uint64_t window;                 /* first top-level window of the process, or 0 */
  uint16_t window_title[260];      /* its title, UTF-16 */
  uint32_t process_id;
  uint32_t reserved;
} kx_sdk_installer_pid_info;

/* Called on the watcher thread whenever the record changes, with the values
 * kx_sdk_installer_query_timeout gives. The return value is ignored. */
typedef uint32_t (*kx_sdk_installer_change_callback)(uint32_t code, uint32_t mode, uint32_t duration,
                                                     const kx_sdk_installer_time* start,
                                                     uint32_t seconds, uint64_t user_value);

/* Announces a window of `duration` seconds (1..43199) with `mode` (0..15,
 * bits 1 and 2 defer a start, 2 unload, 4 reload, 8 staged swap) starting at
 * *start, or now when start is null. */
KX_SDK_INSTALLER_API uint32_t kx_sdk_installer_begin(uint32_t mode, uint32_t duration,
                                                     const kx_sdk_installer_time* start);
/* Withdraws the window (deletes the record). */
KX_SDK_INSTALLER_API uint32_t kx_sdk_installer_end(void);
/* Reads the window: 7 planned (seconds until its start), 4 in progress
 * (seconds elapsed), 5 ended (seconds since its end), 6 no window; 3, 8, 9,
 * 1 on failures. */
KX_SDK_INSTALLER_API uint32_t kx_sdk_installer_query_timeout(uint32_t* mode, uint32_t* duration,
                                                             kx_sdk_installer_time* start,
                                                             uint32_t* seconds);
/* Lists the processes that have either library loaded (null: the registered
 * path). *list_address receives 0 (none, returns 0) or the address of a block
 * {u32 count; u32 pid[count]} valid until the next call (returns 10). */
KX_SDK_INSTALLER_API uint32_t kx_sdk_installer_check_access(const wchar_t* library_path_32,
                                                            const wchar_t* library_path_64,
                                                            uint64_t* list_address);
KX_SDK_INSTALLER_API uint32_t kx_sdk_installer_get_pid_info(uint32_t process_id,
                                                            kx_sdk_installer_pid_info* info,
                                                            uint32_t size);
/* Text of a code; codes above 10 give the text of 1. */
KX_SDK_INSTALLER_API const wchar_t* kx_sdk_installer_get_error_str(uint32_t code);
/* One registration per process. */
KX_SDK_INSTALLER_API uint32_t kx_sdk_installer_register_changes(kx_sdk_installer_change_callback callback,
                                                                uint64_t user_value);
KX_SDK_INSTALLER_API uint32_t kx_sdk_installer_unregister_changes(void);

typedef uint32_t (*kx_sdk_installer_begin_fn)(uint32_t, uint32_t, const kx_sdk_installer_time*);
typedef uint32_t (*kx_sdk_installer_end_fn)(void);
typedef uint32_t (*kx_sdk_installer_query_timeout_fn)(uint32_t*, uint32_t*, kx_sdk_installer_time*, uint32_t*);
typedef uint32_t (*kx_sdk_installer_check_access_fn)(const wchar_t*, const wchar_t*, uint64_t*);
typedef uint32_t (*kx_sdk_installer_get_pid_info_fn)(uint32_t, kx_sdk_installer_pid_info*, uint32_t);
typedef const wchar_t* (*kx_sdk_installer_get_error_str_fn)(uint32_t);
typedef uint32_t (*kx_sdk_installer_register_changes_fn)(kx_sdk_installer_change_callback, uint64_t);
typedef uint32_t (*kx_sdk_installer_unregister_changes_fn)(void);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(kx_sdk_installer_time) == 14, "window time record is 14 bytes");
static_assert(sizeof(kx_sdk_installer_pid_info) == 1160, "process information record is 1160 bytes");
static_assert(offsetof(kx_sdk_installer_pid_info, file_information) == 520);
static_assert(offsetof(kx_sdk_installer_pid_info, fixed_file_info) == 572);
static_assert(offsetof(kx_sdk_installer_pid_info, window) == 624);
static_assert(offsetof(kx_sdk_installer_pid_info, window_title) == 632);
static_assert(offsetof(kx_sdk_installer_pid_info, process_id) == 1152);
static_assert(offsetof(kx_sdk_installer_pid_info, reserved) == 1156);
#endif

#endif /* KX_SDK_INSTALLER_H */
