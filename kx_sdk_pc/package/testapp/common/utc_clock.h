// The UTC time of day for the request channel's authentication word, derived
// from a cheap monotonic counter (in milliseconds) and an offset to the
// system clock that is read again at most once a second. The system clock
// itself is a slow call that does not scale over threads under Wine; reading
// it once a second still sees a changed system clock within a second.
#pragma once

#include <atomic>
#include <cstdint>

namespace kx {

inline constexpr uint64_t kUtcRecheckMs = 1000;

struct UtcClock {
  std::atomic<int64_t> utc_minus_counter_ms{0};
  std::atomic<uint64_t> checked_at_ms{0};  // counter milliseconds of the last reading; 0: never read
};

// UTC time of day in milliseconds for the counter reading `counter_ms`;
// `read_utc_ms` reads the system clock in milliseconds since a day boundary
// long past (1601-01-01), so that the offset to the counter stays positive.
uint64_t UtcMsOfDay(UtcClock& clock, uint64_t counter_ms, uint64_t (*read_utc_ms)());

// A performance counter reading in milliseconds, without overflow.
inline uint64_t CounterToMs(uint64_t counter, uint64_t frequency) {
  return counter / frequency * 1000 + counter % frequency * 1000 / frequency;
}

}  // namespace kx
