// The reader path under load: 8192 packets streamed by a wheel through the
// continuous reader, captured, and fanned out to 1, 4 and 16 open handles
// whose reads client threads keep pending. Next to it, in the same run, the
// baseline: a minimal mutex-and-condition-variable hand-off of the same
// packets to the same number of consumers, each with buffers posted. Prints one line per handle count
// and, last, "ratio R": the worst driver/baseline time ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host/kxwbulk_host.h"
#include "kxsim/framework_host.h"
#include "transport/continuous_reader.h"

namespace {

constexpr int kPackets = 8192;
constexpr size_t kPacketSize = 64;
constexpr int kRepetitions = 5;
// Reads each client keeps pending, re-pending one for every read that
// completes. A handle without a read pending misses the packet (as user
// mode does when it falls behind); the window covers the whole burst so
// that every handle receives every packet, as the baseline's consumers do.
constexpr int kReadWindow = kPackets;
constexpr ULONG kPendReadCode = 0x222050;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Packet(int i) {
  std::vector<uint8_t> p(kPacketSize, static_cast<uint8_t>(i));
  p[0] = 3;  // the memory-packet code the capture is set to take
  std::memcpy(&p[1], &i, sizeof i);
  return p;
}

struct DriverRun {
  double seconds;
  long captured;
  long delivered;  // packets handed to reads, over all handles
};

DriverRun RunDriver(int handles) {
  kxsim::fx::SetReaderCompletionThreads(2);
  kxwbulk::Host host;
  auto device = host.PlugProduct(6);
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  PFDO_DATA context = FdoGetData(wdf);
  InterlockedExchange(&context->TargetedCode, 3);
  InterlockedExchange(&context->TargetedCaptureEnabled, 1);

  std::vector<WDFFILEOBJECT> files;
  for (int h = 0; h < handles; ++h) files.push_back(kxsim::fx::OpenHandle(*device.node, nullptr));
  std::atomic<long> delivered{0};
  std::vector<kxsim::ThreadHandle> clients;
  for (WDFFILEOBJECT file : files) {
    clients.push_back(host.system.scheduler.StartThread("client", [&, file] {
      std::deque<kxsim::fx::IoCall> window;
      auto pend = [&] {
        window.push_back(kxsim::fx::NewIoControl(file, kPendReadCode, {}, kPacketSize));
        PendBulkReadRequest(wdf, window.back().request);
      };
      for (int i = 0; i < kReadWindow; ++i) pend();
      for (;;) {
        window.front().Wait();
        const bool packet = window.front().Status() == STATUS_SUCCESS;
        window.pop_front();
        if (!packet) {  // the handle closed: the rest of the window is cancelled too
          for (auto& read : window) read.Wait();
          return;
        }
        delivered.fetch_add(1, std::memory_order_relaxed);
        pend();
      }
    }));
  }
  host.system.scheduler.Settle();  // every client has a read pending

  kxdev::UsbWheel* wheel = host.Wheel(device);
  const auto start = Clock::now();
  for (int i = 0; i < kPackets; ++i) wheel->Send(Packet(i));
  host.system.scheduler.Settle();  // every packet handed on, every client waiting again
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const long captured = ReadShared(&context->FilledCount);
  for (WDFFILEOBJECT file : files) kxsim::fx::CloseHandle(file);
  for (auto& c : clients) host.system.scheduler.Join(c);
  TransferAllFilledTargetedBulkBuffersToReadyList(wdf);
  kxsim::fx::SetReaderCompletionThreads(1);
  return {seconds, captured, delivered.load()};
}

// The same packets handed to the same number of consumers the way the
// driver hands them to reads, without the driver: each consumer keeps the
// same number of buffers posted; for every packet the producer, under one
// mutex, copies it into one posted buffer of every consumer and wakes it
// with that consumer's condition variable; the consumer takes its filled
// buffers and posts each one again.
double RunBaseline(int consumers) {
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < kPackets; ++i) packets.push_back(Packet(i));
  struct Consumer {
    std::deque<std::vector<uint8_t>*> posted;
    std::deque<std::vector<uint8_t>*> filled;
    std::vector<std::vector<uint8_t>> buffers;
    std::condition_variable wake;
  };
  std::mutex mutex;
  std::vector<Consumer> all(consumers);
  for (Consumer& c : all) {
    c.buffers.assign(kReadWindow, std::vector<uint8_t>(kPacketSize));
    for (auto& b : c.buffers) c.posted.push_back(&b);
  }
  std::vector<std::thread> threads;
  for (Consumer& c : all) {
    threads.emplace_back([&mutex, &c] {
      for (int received = 0; received < kPackets; ++received) {
        std::unique_lock lock(mutex);
        c.wake.wait(lock, [&c] { return !c.filled.empty(); });
        std::vector<uint8_t>* buffer = c.filled.front();
        c.filled.pop_front();
        c.posted.push_back(buffer);
      }
    });
  }
  const auto start = Clock::now();
  for (int i = 0; i < kPackets; ++i) {
    std::lock_guard lock(mutex);
    for (Consumer& c : all) {
      if (c.posted.empty()) continue;  // a consumer without a buffer misses the packet
      std::vector<uint8_t>* buffer = c.posted.front();
      c.posted.pop_front();
      std::memcpy(buffer->data(), packets[i].data(), kPacketSize);
      c.filled.push_back(buffer);
      c.wake.notify_one();
    }
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // "--driver-only N": the driver path alone with N handles, for profiling.
  if (argc == 3 && std::string(argv[1]) == "--driver-only") {
    const DriverRun run = RunDriver(std::atoi(argv[2]));
    std::printf("driver %.2f ms\n", run.seconds * 1e3);
    return 0;
  }
  double worst = 0;
  bool lossless = true;
  std::printf("%d packets of %zu bytes; %d reads pending per handle; median of %d runs\n", kPackets, kPacketSize,
              kReadWindow, kRepetitions);
  for (int handles : {1, 4, 16}) {
    std::vector<double> driver, baseline;
    long captured = kPackets;
    long delivered = 0;
    for (int r = 0; r < kRepetitions; ++r) {
      const DriverRun run = RunDriver(handles);
      driver.push_back(run.seconds);
      captured = std::min(captured, run.captured);
      delivered = run.delivered;
      baseline.push_back(RunBaseline(handles));
    }
    const double d = Median(driver), b = Median(baseline);
    const double ratio = d / b;
    worst = std::max(worst, ratio);
    lossless = lossless && captured == kPackets && delivered == static_cast<long>(kPackets) * handles;
    std::printf("handles %2d: driver %7.2f ms (%8.0f packets/s), baseline %7.2f ms, ratio %5.2f, captured %ld/%d, "
                "delivered to handles %ld/%ld\n",
                handles, d * 1e3, kPackets / d, b * 1e3, ratio, captured, kPackets, delivered,
                static_cast<long>(kPackets) * handles);
  }
  std::printf("%s\n", lossless ? "no packet lost" : "PACKETS LOST");
  std::printf("ratio %.2f\n", worst);
  return lossless ? 0 : 1;
}
