/* The public header is C: its records and their checked layout compile as C. */
#include "bridge/kx_api.h"

int kx_api_header_is_c(void) { return (int)sizeof(kx_api_device_info); }
