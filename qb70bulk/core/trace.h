// Developer tracing. Each message belongs to one of twelve flag bits and costs
// one test of a flag word unless a trace consumer enabled that bit; the texts
// are not part of the driver's behaviour.
#pragma once

#include "platform/nt_types.h"

inline constexpr ULONG TRACE_DRIVER = 0x001;
inline constexpr ULONG TRACE_DEVICE = 0x002;
inline constexpr ULONG TRACE_IDENTIFY = 0x004;
inline constexpr ULONG TRACE_SETTINGS = 0x008;
inline constexpr ULONG TRACE_EVENTLOG = 0x010;
inline constexpr ULONG TRACE_CAPS = 0x020;
inline constexpr ULONG TRACE_READER = 0x040;
inline constexpr ULONG TRACE_SEND = 0x080;
inline constexpr ULONG TRACE_PROTOCOL = 0x100;
inline constexpr ULONG TRACE_IOCTL = 0x200;
inline constexpr ULONG TRACE_POWER = 0x400;
inline constexpr ULONG TRACE_DISPLAY = 0x800;

inline constexpr UCHAR TRACE_LEVEL_ERROR = 2;
inline constexpr UCHAR TRACE_LEVEL_WARNING = 3;
inline constexpr UCHAR TRACE_LEVEL_INFORMATION = 4;
inline constexpr UCHAR TRACE_LEVEL_VERBOSE = 5;

// Bits enabled by a trace consumer (0 = tracing costs one test per message).
extern volatile ULONG Qb70TraceEnabledFlags;

void Qb70TraceStart();
void Qb70TraceStop();
void Qb70TraceWrite(UCHAR level, ULONG flag, const char* format, ...) __attribute__((format(printf, 3, 4)));

#define TraceEvents(level, flag, ...)                                  \
  do {                                                                 \
    if ((Qb70TraceEnabledFlags & (flag)) != 0) Qb70TraceWrite(level, flag, __VA_ARGS__); \
  } while (0)
