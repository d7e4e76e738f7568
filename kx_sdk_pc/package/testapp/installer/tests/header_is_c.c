/* The public installer header is C: installers written in C include it. */
#include "installer/kx_sdk_installer.h"

typedef char kx_time_record_is_14_bytes[sizeof(kx_sdk_installer_time) == 14 ? 1 : -1];
typedef char kx_pid_info_is_1160_bytes[sizeof(kx_sdk_installer_pid_info) == 1160 ? 1 : -1];
typedef char kx_window_title_at_632[offsetof(kx_sdk_installer_pid_info, window_title) == 632 ? 1 : -1];
