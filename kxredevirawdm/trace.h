// Developer tracing through the kernel debugger's output (component
// "IHV driver"): failures at error level, decisions at information level,
// entries at trace level. The texts are not part of the driver's behaviour;
// numbers are passed as unsigned int (%u, %x) on every build.
#pragma once

#include "platform_headers.h"

void RedevIraTraceWrite(ULONG Level, const char* Format, ...) __attribute__((format(printf, 2, 3)));

#define RedevIraTrace(level, format, ...) RedevIraTraceWrite(level, "kxRedevIra: " format "\n" __VA_OPT__(, ) __VA_ARGS__)
#define RedevIraTraceError(format, ...) RedevIraTrace(DPFLTR_ERROR_LEVEL, format __VA_OPT__(, ) __VA_ARGS__)
#define RedevIraTraceInfo(format, ...) RedevIraTrace(DPFLTR_INFO_LEVEL, format __VA_OPT__(, ) __VA_ARGS__)
#define RedevIraTraceEntry(format, ...) RedevIraTrace(DPFLTR_TRACE_LEVEL, format __VA_OPT__(, ) __VA_ARGS__)

void RedevIraTraceStart();
void RedevIraTraceStop();

// Names of request minor functions and power states for the trace.
const char* PnpMinorName(UCHAR MinorFunction);
const char* PowerMinorName(UCHAR MinorFunction);
const char* SystemPowerStateName(ULONG State);
const char* DevicePowerStateName(ULONG State);
