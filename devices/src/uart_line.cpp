#include "kxdev/uart_line.h"

#include <algorithm>

namespace kxdev {

namespace {

constexpr double kTicksPerSecond = 1e7;

// Level of bit `k` of a frame: start bit low, data bits LSB first, stop bit high.
int FrameBit(uint8_t byte, int k) {
  if (k == 0) return 0;
  if (k <= 8) return (byte >> (k - 1)) & 1;
  return 1;
}

}  // namespace

double UartLine::Send(double earliest, uint8_t byte, double baud) {
  const double start = std::max(earliest, idleFrom_);
  frames_.push_back({start, kTicksPerSecond / baud, byte});
  idleFrom_ = frames_.back().End();
  return idleFrom_;
}

size_t UartLine::WaitingAt(double now) const {
  auto first =
      std::upper_bound(frames_.begin(), frames_.end(), now, [](double t, const Frame& f) { return t < f.start; });
  return static_cast<size_t>(frames_.end() - first);
}

void UartLine::DropWaiting(double now) {
  while (!frames_.empty() && frames_.back().start > now) frames_.pop_back();
  idleFrom_ = frames_.empty() ? now : std::max(now, frames_.back().End());
}

double UartLine::EndOfFrame(size_t count) const {
  double end = 0;
  for (const Frame& f : frames_) {
    if (f.start < cursor_) continue;
    end = f.End();
    if (--count == 0) break;
  }
  return end;
}

bool UartLine::SendingAt(double now) const {
  for (const Frame& f : frames_)
    if (f.start <= now && now < f.End()) return true;
  return false;
}

int UartLine::Level(double t) const {
  // The last frame that began at or before t.
  auto after =
      std::upper_bound(frames_.begin(), frames_.end(), t, [](double time, const Frame& f) { return time < f.start; });
  if (after == frames_.begin()) return 1;
  const Frame& f = *(after - 1);
  if (t >= f.End()) return 1;
  return FrameBit(f.byte, static_cast<int>((t - f.start) / f.bitTime));
}

double UartLine::NextFallingEdge(double from) const {
  for (const Frame& f : frames_) {
    if (f.End() <= from) continue;
    // The start edge (the line was high before: idle or a stop bit), then
    // every 1-to-0 step between data bits.
    if (f.start >= from) return f.start;
    for (int k = 2; k <= 8; ++k) {
      const double edge = f.start + k * f.bitTime;
      if (edge >= from && FrameBit(f.byte, k - 1) == 1 && FrameBit(f.byte, k) == 0) return edge;
    }
  }
  return -1;
}

std::vector<UartLine::Received> UartLine::Receive(double now, double baud) {
  std::vector<Received> received;
  const double bit = kTicksPerSecond / baud;
  for (;;) {
    const double edge = NextFallingEdge(cursor_);
    if (edge < 0 || edge > now) {
      // Nothing starts before `now`: the receiver has idled up to it.
      cursor_ = std::max(cursor_, now);
      break;
    }
    const double stopSample = edge + 9.5 * bit;
    if (stopSample > now) break;  // this character is still coming in
    uint8_t byte = 0;
    for (int i = 0; i < 8; ++i) byte |= static_cast<uint8_t>(Level(edge + (i + 1.5) * bit) << i);
    received.push_back({byte, stopSample, Level(stopSample) == 0});
    cursor_ = stopSample;
  }
  while (!frames_.empty() && frames_.front().End() <= cursor_) frames_.pop_front();
  return received;
}

}  // namespace kxdev
