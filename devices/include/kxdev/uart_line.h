// One direction of a UART wire (8 data bits, no parity, one stop bit).
//
// The sending end puts whole frames on the line at its own baud rate, one
// after the other; the receiving end samples the line at its own rate: it
// waits for a falling edge, takes the data bits in the middle of its own bit
// times and checks the stop bit. With rates within a few percent of each
// other the bytes come through unchanged; with rates further apart the
// receiver finds start edges inside frames and samples where the sender
// never put the bits, so other bytes (often with framing errors) arrive, as
// on a real wire.
//
// Times are virtual-clock ticks (100 ns) as doubles: a bit at 115200 baud
// lasts 86.8 ticks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace kxdev {

class UartLine {
 public:
  struct Received {
    uint8_t byte;
    double at;          // when the receiver sampled its stop bit
    bool framingError;  // the stop bit was not there
  };

  // Puts `byte` on the line at `baud`, when the line is free but not before
  // `earliest`. Returns the time its stop bit ends.
  double Send(double earliest, uint8_t byte, double baud);
  // When the last frame put on the line ends.
  double IdleFrom() const { return idleFrom_; }
  // Frames that have not begun by `now`: what still waits in the sender's
  // buffer.
  size_t WaitingAt(double now) const;
  // The bytes a receiver at `baud` has completely sampled by `now`, in order.
  std::vector<Received> Receive(double now, double baud);
  // True while frames are on the line that the receiver has not finished with.
  bool Busy() const { return !frames_.empty(); }
  // When the `count`th frame the receiver has not started on ends (the last
  // frame's end when fewer are left; 0 when none is).
  double EndOfFrame(size_t count) const;
  // True while a frame is on the wire at `now`.
  bool SendingAt(double now) const;
  // Frames not yet begun by `now` are taken back (the sender's buffer is
  // flushed); the one on the wire finishes.
  void DropWaiting(double now);

 private:
  struct Frame {
    double start;
    double bitTime;
    uint8_t byte;
    double End() const { return start + 10 * bitTime; }
  };
  // Line level at `t`: 1 when idle, else the frame's bit there.
  int Level(double t) const;
  // The first falling edge at or after `from`; negative when there is none.
  double NextFallingEdge(double from) const;

  std::deque<Frame> frames_;
  double idleFrom_ = 0;
  double cursor_ = 0;  // the receiver looks for its next start edge from here
};

}  // namespace kxdev
