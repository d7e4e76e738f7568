#include "common/utc_clock.h"

namespace kx {

namespace {
constexpr uint64_t kMsPerDay = 86400000;
}  // namespace

uint64_t UtcMsOfDay(UtcClock& clock, uint64_t counter_ms, uint64_t (*read_utc_ms)()) {
  const uint64_t checked = clock.checked_at_ms.load(std::memory_order_acquire);
  // Unsigned: a reading older than the last check (another thread's) also
  // reads the clock again.
  if (checked == 0 || counter_ms - checked >= kUtcRecheckMs) {
    const uint64_t utc = read_utc_ms();
    clock.utc_minus_counter_ms.store(static_cast<int64_t>(utc - counter_ms), std::memory_order_relaxed);
    clock.checked_at_ms.store(counter_ms != 0 ? counter_ms : 1, std::memory_order_release);
    return utc % kMsPerDay;
  }
  const int64_t offset = clock.utc_minus_counter_ms.load(std::memory_order_relaxed);
  return (counter_ms + static_cast<uint64_t>(offset)) % kMsPerDay;
}

}  // namespace kx
