// kxctl watch / send: the packet services, as a program reading from and
// writing to a wheel uses them.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "core/capability_records.h"
#include "core/ioctl_codes.h"
#include "device_calls.h"
#include "session.h"

namespace kxctl {

namespace {

// While watched, the simulated wheel is turned: it reports its position on
// its bulk IN pipe every kReportPeriodMs of virtual time.
constexpr int64_t kReportPeriodMs = 8;
// The first byte of every simulated report.
constexpr uint8_t kPositionReport = 0x01;

// Set by the SIGINT handler and polled by RunWatch's loop between waits.
std::atomic<bool> gInterrupted{false};

// The capability record's packet sizes (through the record's code).
bool PacketSizes(HANDLE h, ULONG* maxPacket, ULONG* outMaxPacket) {
  // The sizes are read from fixed offsets of the returned record; a failed request leaves both
  // outputs untouched.
  const auto caps = Call(h, IOCTL_QB70_GET_BASIC_CAPS, {}, sizeof(BASIC_CAPS));
  if (!NT_SUCCESS(caps.status)) return false;
  *maxPacket = Word(caps.output, offsetof(BASIC_CAPS, MaxPacket));
  *outMaxPacket = Word(caps.output, offsetof(BASIC_CAPS, OutMaxPacketSize));
  return true;
}

// Schedules report i at (i+1)*8 ms of virtual time, made of the type byte, i's low byte, and a
// little-endian position. For i = 2 the position is 0x8000 + 194 = 0x80C2, so the report 01 02 C2
// 80 arrives at 24 ms.
void TurnTheWheel(kxdev::UsbWheel& wheel, unsigned reports) {
  for (unsigned i = 0; i < reports; ++i) {
    const uint16_t position = static_cast<uint16_t>(0x8000 + 97 * i);
    wheel.SendAfter(kxsim::Ms(kReportPeriodMs * (i + 1)),
                    {kPositionReport, static_cast<uint8_t>(i), static_cast<uint8_t>(position),
                     static_cast<uint8_t>(position >> 8)});
  }
}

// The first handle comes from OpenChosen and the others are further opens of the same device. Each
// handle holds one pending read of maxPacket bytes, and the loop reports whichever read completes
// first.
int RunWatch(const Options& options, unsigned handles, unsigned count, int64_t forMs) {
  Session session(options);
  HANDLE first = session.OpenChosen();
  if (first == nullptr) return kExitUsage;
  ULONG maxPacket = 0, outMaxPacket = 0;
  if (!PacketSizes(first, &maxPacket, &outMaxPacket)) return Fail("the capability record could not be read");
  std::vector<HANDLE> opened{first};
  for (unsigned i = 1; i < handles; ++i) {
    HANDLE h = nullptr;
    const NTSTATUS status = session.Open(options.device, &h);
    if (!NT_SUCCESS(status)) return Fail(FailureText("opening handle " + std::to_string(i), status));
    opened.push_back(h);
  }
  std::deque<kxsim::user::AsyncControl> reads;
  // `reads` is indexed in parallel with `opened`, so the index that WaitForAny returns names both
  // the read and its handle.
  for (HANDLE h : opened) reads.emplace_back(h, IOCTL_QB70_READ_PACKET, std::span<const uint8_t>{}, maxPacket);
  // Exactly `count` reports are scheduled, and only if the session's host simulates a wheel for
  // this device.
  if (kxdev::UsbWheel* wheel = session.host().Wheel(session.Device(options.device))) TurnTheWheel(*wheel, count);

  std::signal(SIGINT, [](int) { gInterrupted = true; });
  kxsim::Scheduler& scheduler = session.host().system.scheduler;
  const kxsim::Ticks end = scheduler.Now() + kxsim::Ms(forMs);
  nlohmann::json packets = nlohmann::json::array();
  unsigned received = 0;
  // The loop ends when `count` packets have arrived, on Ctrl-C, when the virtual-time budget runs
  // out, or when a wait completes nothing.
  while (received < count && !gInterrupted) {
    std::vector<kxsim::user::Overlapped*> records;
    // The record pointers are rebuilt each pass because the completed read is replaced at the end
    // of the loop.
    for (auto& r : reads) records.push_back(&r.Record());
    const kxsim::Ticks now = scheduler.Now();
    if (now >= end) break;
    // The wait is limited to the virtual time left before `end`.
    const auto done = kxsim::user::WaitForAny(records, end - now);
    if (!done) break;
    const auto result = reads[*done].Result();
    // A failed read ends the whole watch through Fail, and no JSON is printed.
    if (!NT_SUCCESS(result.status))
      return Fail(FailureText("the read of handle " + std::to_string(*done), result.status));
    ++received;
    const nlohmann::json packet = {{"handle", *done}, {"t_ms", scheduler.Now() / kxsim::kTicksPerMs},
                                   {"hex", HexBytes(result.output)}};
    if (options.json)
      packets.push_back(packet);
    else
      std::printf("handle %zu: %s\n", *done, HexBytes(result.output).c_str());
    // A new read is pended on the same handle so that it can receive the next packet.
    reads[*done] = kxsim::user::AsyncControl(opened[*done], IOCTL_QB70_READ_PACKET, {}, maxPacket);
  }
  if (options.json) std::printf("%s\n", nlohmann::json({{"packets", packets}}).dump().c_str());
  // The count summary is printed only when fewer packets arrived than asked for; it reports the
  // full --for budget.
  if (!options.json && received < count)
    std::printf("%u packet(s) in %lld ms of virtual time\n", received, static_cast<long long>(forMs));
  // Running out of time or being interrupted still exits OK.
  return kExitOk;
}

int RunSend(const Options& options, const std::string& hex, bool sync) {
  std::vector<uint8_t> packet;
  if (!ParseHexBytes(hex, &packet) || packet.empty()) return Fail("send takes the packet as hex bytes: '" + hex + "'");
  Session session(options);
  HANDLE h = session.OpenChosen();
  if (h == nullptr) return kExitUsage;
  ULONG maxPacket = 0, outMaxPacket = 0;
  if (!PacketSizes(h, &maxPacket, &outMaxPacket)) return Fail("the capability record could not be read");
  // The driver takes at least one whole packet of the OUT pipe.
  if (packet.size() < outMaxPacket) packet.resize(outMaxPacket, 0);
  // A synchronous send returns a 4-byte count and an asynchronous one returns 8 bytes.
  const auto result = Call(h, IOCTL_QB70_SEND_PACKET, packet, sync ? 4 : 8);
  uint64_t carried = 0;
  // `carried` starts at zero, so a 4-byte reply, or no output from a failed send, leaves the rest
  // of it zero.
  std::memcpy(&carried, result.output.data(), std::min(result.output.size(), sizeof carried));
  if (options.json) {
    std::printf("%s\n", nlohmann::json({{"status", StatusHex(result.status)},
                                        {"statusName", StatusName(result.status)},
                                        {"bytes", carried}})
                            .dump()
                            .c_str());
  } else if (NT_SUCCESS(result.status)) {
    std::printf("sent %llu bytes (%s)\n", static_cast<unsigned long long>(carried), sync ? "synchronous" : "asynchronous");
  } else {
    std::fprintf(stderr, "kxctl: %s\n", FailureText("the send", result.status).c_str());
  }
  return NT_SUCCESS(result.status) ? kExitOk : kExitFailedRequest;
}

}  // namespace

void AddPacketCommands(CLI::App& app, const Options& options, Action& action) {
  auto* watch = app.add_subcommand("watch", "pend reads on N handles and print each packet they receive");
  // Defaults: one handle, eight packets, 1000 ms of virtual time; the Range checks reject values
  // outside those bounds at parse time.
  auto handles = std::make_shared<unsigned>(1);
  auto count = std::make_shared<unsigned>(8);
  auto forMs = std::make_shared<int64_t>(1000);
  watch->add_option("--handles", *handles, "handles reading at once")->check(CLI::Range(1u, 64u));
  watch->add_option("--count", *count, "stop after K packets")->check(CLI::Range(1u, 100000u));
  watch->add_option("--for", *forMs, "stop after MS milliseconds of virtual time")->check(CLI::Range(1, 3600000));
  watch->callback([&, handles, count, forMs] {
    action = [&, handles, count, forMs] { return RunWatch(options, *handles, *count, *forMs); };
  });

  auto* send = app.add_subcommand("send", "send one bulk packet (padded with zeros to the OUT pipe's packet size)");
  auto hex = std::make_shared<std::string>();
  auto sync = std::make_shared<bool>(false);
  send->add_option("HEX", *hex, "the packet's bytes in hex")->required();
  // The flag only selects the reply size passed to the send request; the same code is used either
  // way.
  send->add_flag("--sync", *sync, "the synchronous send (4-byte count, one packet, 500 ms time-out)");
  send->callback([&, hex, sync] { action = [&, hex, sync] { return RunSend(options, *hex, *sync); }; });
}

}  // namespace kxctl
