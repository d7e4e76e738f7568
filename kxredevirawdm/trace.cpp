/*
 * Writes the driver's trace lines to the kernel debugger output under the IHV driver component, at
 * the level each caller chooses. It also turns numeric plug-and-play and power minor functions,
 * system power states and device power states into names. The names come from fixed tables indexed
 * by the number. A value past a table's end, or on a null slot, gets a fallback text instead.
 */
#include "trace.h"

#include <stdarg.h>

// Forwards the caller's argument list unchanged to vDbgPrintEx. Whether a line shows depends on
// the debugger's filter for `Level`.
void RedevIraTraceWrite(ULONG Level, const char* Format, ...) {
  va_list arguments;
  va_start(arguments, Format);
  vDbgPrintEx(DPFLTR_IHVDRIVER_ID, Level, Format, arguments);
  va_end(arguments);
}

void RedevIraTraceStart() { RedevIraTraceInfo("tracing started"); }

void RedevIraTraceStop() { RedevIraTraceInfo("tracing stopped"); }

namespace {

// Indexed by minor function code 0 to 24. The null at 14 makes that code fall back like an unknown
// one.
const char* const kPnpMinorNames[] = {
    "IRP_MN_START_DEVICE",
    "IRP_MN_QUERY_REMOVE_DEVICE",
    "IRP_MN_REMOVE_DEVICE",
    "IRP_MN_CANCEL_REMOVE_DEVICE",
    "IRP_MN_STOP_DEVICE",
    "IRP_MN_QUERY_STOP_DEVICE",
    "IRP_MN_CANCEL_STOP_DEVICE",
    "IRP_MN_QUERY_DEVICE_RELATIONS",
    "IRP_MN_QUERY_INTERFACE",
    "IRP_MN_QUERY_CAPABILITIES",
    "IRP_MN_QUERY_RESOURCES",
    "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
    "IRP_MN_QUERY_DEVICE_TEXT",
    "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
    nullptr,  // 14 is not a plug-and-play request
    "IRP_MN_READ_CONFIG",
    "IRP_MN_WRITE_CONFIG",
    "IRP_MN_EJECT",
    "IRP_MN_SET_LOCK",
    "IRP_MN_QUERY_ID",
    "IRP_MN_QUERY_PNP_DEVICE_STATE",
    "IRP_MN_QUERY_BUS_INFORMATION",
    "IRP_MN_DEVICE_USAGE_NOTIFICATION",
    "IRP_MN_SURPRISE_REMOVAL",
    "IRP_MN_QUERY_LEGACY_BUS_INFORMATION",
};

// Codes 0 to 3. Anything higher falls back to "unknown_power_irp".
const char* const kPowerMinorNames[] = {"IRP_MN_WAIT_WAKE", "IRP_MN_POWER_SEQUENCE", "IRP_MN_SET_POWER",
                                        "IRP_MN_QUERY_POWER"};

// Indexed in the order of the system power state values, from 0 up to the maximum at 7.
const char* const kSystemPowerStateNames[] = {
    "PowerSystemUnspecified", "PowerSystemWorking",   "PowerSystemSleeping1", "PowerSystemSleeping2",
    "PowerSystemSleeping3",   "PowerSystemHibernate", "PowerSystemShutdown",  "PowerSystemMaximum",
};

// Indexed in the order of the device power state values, from 0 up to the maximum at 5.
const char* const kDevicePowerStateNames[] = {"PowerDeviceUnspecified", "PowerDeviceD0", "PowerDeviceD1",
                                              "PowerDeviceD2",          "PowerDeviceD3", "PowerDeviceMaximum"};

// N is taken from the array itself, so the bound check always matches the table. For example,
// PnpMinorName(14) and PnpMinorName(200) both return "unknown_pnp_irp".
template <SIZE_T N>
const char* NameAt(const char* const (&names)[N], ULONG index, const char* otherwise) {
  return index < N && names[index] != nullptr ? names[index] : otherwise;
}

}  // namespace

const char* PnpMinorName(UCHAR MinorFunction) { return NameAt(kPnpMinorNames, MinorFunction, "unknown_pnp_irp"); }

const char* PowerMinorName(UCHAR MinorFunction) {
  return NameAt(kPowerMinorNames, MinorFunction, "unknown_power_irp");
}

const char* SystemPowerStateName(ULONG State) {
  return NameAt(kSystemPowerStateNames, State, "UnKnown System Power State");
}

const char* DevicePowerStateName(ULONG State) {
  return NameAt(kDevicePowerStateNames, State, "UnKnown Device Power State");
}
