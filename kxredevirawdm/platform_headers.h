// The platform headers the driver is written against: the kernel's own when
// built as a Windows driver image, the substitute's when built to run on
// the simulated machine. Nothing else differs between the two builds.
#pragma once

#if defined(_WIN32)

// The run-time headers of the cross compiler define these two intrinsics
// themselves; the kernel headers bring their own.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntddk.h>
#include <usb.h>
#include <usbioctl.h>
extern "C" {
#include <usbdlib.h>
}
// UTF-16 text literals.
#define REDEVIRA_TEXT(text) L##text

#else

#include "platform/io.h"
#include "platform/usb.h"
#define REDEVIRA_TEXT(text) u##text

#endif
