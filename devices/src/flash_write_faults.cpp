/*
 * Plans faults for flash write traffic by counting packets and streams. Each setter records a span
 * or a stream fault relative to the counts already seen. OnWritePacket and OnStream each advance
 * their own counter and check the recorded faults against the new number. Faults pile up until
 * Clear, which keeps the counters running.
 */
#include "kxdev/flash_write_faults.h"

#include <algorithm>

namespace kxdev {

FlashWriteFaults::Span FlashWriteFaults::SpanFrom(int seen, int from, int count) {
  // The last packet is summed in 64 bits and clamped to INT_MAX, so a huge count still ends the
  // span at INT_MAX; seen 10, from 2, count 3 covers packets 12 to 14.
  const long long last = static_cast<long long>(seen) + from + count - 1;
  return {seen + from, static_cast<int>(std::min<long long>(last, INT_MAX))};
}

void FlashWriteFaults::DropReportsFrom(int packet, int count) {
  std::lock_guard lock(mutex_);
  dropped_.push_back(SpanFrom(packets_, packet, count));
}

void FlashWriteFaults::CorruptReportsFrom(int packet, int count) {
  std::lock_guard lock(mutex_);
  corrupted_.push_back(SpanFrom(packets_, packet, count));
}

void FlashWriteFaults::StopProgrammingFrom(int packet, int count) {
  std::lock_guard lock(mutex_);
  unprogrammed_.push_back(SpanFrom(packets_, packet, count));
}

void FlashWriteFaults::SkipStreamPacket(int index, int stream) {
  std::lock_guard lock(mutex_);
  streamFaults_.push_back({streams_ + stream, index, false});
}

void FlashWriteFaults::RepeatStreamPacket(int index, int stream) {
  std::lock_guard lock(mutex_);
  streamFaults_.push_back({streams_ + stream, index, true});
}

void FlashWriteFaults::Clear() {
  std::lock_guard lock(mutex_);
  dropped_.clear();
  corrupted_.clear();
  unprogrammed_.clear();
  streamFaults_.clear();
}

FlashWriteFaults::PacketPlan FlashWriteFaults::OnWritePacket() {
  std::lock_guard lock(mutex_);
  // Packets are numbered from 1, so a SpanFrom offset of 1 names the next packet written.
  const int packet = ++packets_;
  auto any = [packet](const std::vector<Span>& spans) {
    return std::any_of(spans.begin(), spans.end(), [packet](const Span& s) { return s.Has(packet); });
  };
  PacketPlan plan;
  plan.program = !any(unprogrammed_);
  plan.report = !any(dropped_);
  plan.corruptReport = any(corrupted_);
  return plan;
}

FlashWriteFaults::StreamPlan FlashWriteFaults::OnStream() {
  std::lock_guard lock(mutex_);
  const int stream = ++streams_;
  StreamPlan plan;
  // When several faults name the same stream, the last recorded skip and the last recorded repeat
  // win.
  for (const StreamFault& f : streamFaults_) {
    if (f.stream != stream) continue;
    (f.repeat ? plan.repeat : plan.skip) = f.index;
  }
  return plan;
}

}  // namespace kxdev
