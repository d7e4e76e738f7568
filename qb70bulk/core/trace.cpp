/*
 * Backs the tracing macro: Qb70TraceWrite prints each enabled message to standard error, prefixed
 * with its level and flag, and the flag word starts with every bit clear.
 */
#include "trace.h"

#include <cstdarg>
#include <cstdio>

volatile ULONG Qb70TraceEnabledFlags = 0;

void Qb70TraceStart() { TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "kxwbulk built %s %s", __DATE__, __TIME__); }

void Qb70TraceStop() {}

void Qb70TraceWrite(UCHAR level, ULONG flag, const char* format, ...) {
  std::fprintf(stderr, "[kxwbulk %u/%03x] ", level, flag);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}
