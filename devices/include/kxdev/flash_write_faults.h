// Faults of the vendor-request firmware's flash writes and flash stream,
// for tests of the host's failure paths. Packets of writes are counted over
// the data packets the unit takes while a write is open, from the moment a
// fault is armed (1 = the next packet). Streams are counted over whole-flash
// streams (request 71), from the moment a fault is armed (1 = the next).
// (Faults that stop the unit altogether, answer late or take it off the bus
// at a packet are FlashSessionFaults.)
#pragma once

#include <climits>
#include <mutex>
#include <vector>

namespace kxdev {

class FlashWriteFaults {
 public:
  // The progress reports of `count` packets from the `packet`-th on are
  // not sent.
  void DropReportsFrom(int packet, int count = 1);
  // ... are sent with their first data byte inverted.
  void CorruptReportsFrom(int packet, int count = 1);
  // `count` packets from the `packet`-th on are taken but do not program:
  // the flash keeps what it held (erased where the write erased it), and
  // the reports tell what it holds.
  void StopProgrammingFrom(int packet, int count = INT_MAX);
  // In the `stream`-th stream from now, packet `index` (0 = the first) is
  // left out, or sent twice.
  void SkipStreamPacket(int index, int stream = 1);
  void RepeatStreamPacket(int index, int stream = 1);
  void Clear();

  // What happens to the data packet that has just arrived.
  struct PacketPlan {
    bool program = true;
    bool report = true;
    bool corruptReport = false;
  };
  PacketPlan OnWritePacket();
  // What happens to the stream that is about to start (-1: nothing).
  struct StreamPlan {
    int skip = -1;
    int repeat = -1;
  };
  StreamPlan OnStream();

 private:
  struct Span {
    int first;
    int last;
    bool Has(int n) const { return n >= first && n <= last; }
  };
  struct StreamFault {
    int stream;
    int index;
    bool repeat;
  };
  static Span SpanFrom(int seen, int from, int count);

  std::mutex mutex_;
  int packets_ = 0;
  int streams_ = 0;
  std::vector<Span> dropped_, corrupted_, unprogrammed_;
  std::vector<StreamFault> streamFaults_;
};

}  // namespace kxdev
