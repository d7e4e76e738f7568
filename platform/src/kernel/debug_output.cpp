// Debugger output: filtered like the platform's, kept as the last lines a
// debugger would have shown and copied to stderr.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

#include "kxsim/debug_output.h"
#include "platform/kernel.h"

namespace {

// Filters debugger print calls by level, writes each line that passes to stderr and keeps the
// latest lines in a bounded queue that tests read or clear through the kxsim functions. The mask
// is atomic so it can be set without the mutex, while the queue is guarded by the mutex. At most
// kKeptLines lines are kept, dropping the oldest first.
constexpr size_t kKeptLines = 1000;
std::atomic<ULONG> gFilterMask{0};
std::mutex gMutex;
std::deque<std::string> gLines;

bool Passes(ULONG level) {
  // Levels 0 to 31 are bit numbers turned into a mask, and larger values are used as a mask
  // already. The error level passes whatever the mask holds.
  const ULONG bit = level <= 31 ? (1u << level) : level;
  return (bit & (gFilterMask.load() | (1u << DPFLTR_ERROR_LEVEL))) != 0;
}

}  // namespace

namespace kxsim {

void SetDebugFilterMask(ULONG mask) { gFilterMask = mask; }

std::vector<std::string> DebugOutput() {
  std::lock_guard lock(gMutex);
  return {gLines.begin(), gLines.end()};
}

void ClearDebugOutput() {
  std::lock_guard lock(gMutex);
  gLines.clear();
}

}  // namespace kxsim

ULONG vDbgPrintEx(ULONG, ULONG level, PCCH format, va_list arguments) {
  if (!Passes(level)) return STATUS_SUCCESS;
  char line[512];
  // A line longer than the 512-byte buffer is cut short by vsnprintf.
  std::vsnprintf(line, sizeof line, format, arguments);
  std::fputs(line, stderr);
  std::lock_guard lock(gMutex);
  gLines.emplace_back(line);
  if (gLines.size() > kKeptLines) gLines.pop_front();
  return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG componentId, ULONG level, PCSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const ULONG result = vDbgPrintEx(componentId, level, format, arguments);
  va_end(arguments);
  return result;
}
