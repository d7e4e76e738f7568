// The continuous reader: fan-out to pending reads, the capture, the answer
// slot, failures and their reset, stops, and the buffer pool.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "transport_fixture.h"

namespace kxtest {
namespace {

// Lets a braced byte list be passed where a byte vector is expected.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

class ReaderTest : public TransportTest {};

// A packet reaches only the handles that have a read pending when it arrives. Each such read
// completes with the whole 64-byte buffer.
TEST_F(ReaderTest, EveryHandleWithAReadPendingGetsThePacket) {
  Start(6);
  const WDFFILEOBJECT first = Open(), second = Open(), third = Open();
  auto readFirst = PendRead(first, 64);
  auto readThird = PendRead(third, 64);
  DeviceSends(Bytes({1, 2, 3}));
  for (auto* read : {&readFirst, &readThird}) {
    ASSERT_TRUE(read->Done());
    const auto result = read->Result();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 64u);
    EXPECT_EQ(result.output, AsRead(Bytes({1, 2, 3})));  // the rest zeroed, not left as it was
  }
  // The second handle missed that packet; its read takes the next one.
  auto readSecond = PendRead(second, 64);
  // Runs any queued work, to show that the earlier packet is not replayed to the late read.
  host.system.scheduler.Settle();
  EXPECT_FALSE(readSecond.Done());
  DeviceSends(Bytes({9}));
  ASSERT_TRUE(readSecond.Done());
  EXPECT_EQ(readSecond.Result().output, AsRead(Bytes({9})));
}

// Product 10. Three reads are posted on one handle and take the three packets in the order the
// reads were posted. Each read reports 64 bytes even though its buffer holds 100.
TEST_F(ReaderTest, ReadsOfOneHandleTakePacketsInOrder) {
  Start(10);
  const WDFFILEOBJECT h = Open();
  std::vector<kxsim::fx::IoCall> reads;
  for (int i = 0; i < 3; ++i) reads.push_back(PendRead(h, 100));  // larger than MaxPacket
  for (uint8_t i = 1; i <= 3; ++i) wheel->Send({i, i});
  host.system.scheduler.Settle();
  for (uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(reads[i].Done());
    EXPECT_EQ(reads[i].Result().information, 64u);
    EXPECT_EQ(reads[i].Result().output, AsRead({static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 1)}));
  }
}

// A 63-byte read is refused at once. Closing the handle cancels its pending read with no data. A
// request handed over after the close is cancelled too, and the outstanding-request count of zero
// shows none is left stranded.
TEST_F(ReaderTest, ReadRequestsAreCheckedAndEndWithTheirHandle) {
  Start(6);
  const WDFFILEOBJECT h = Open();
  auto tooSmall = PendRead(h, 63);
  ASSERT_TRUE(tooSmall.Done());
  EXPECT_EQ(tooSmall.Result().status, STATUS_BUFFER_TOO_SMALL);

  auto pending = PendRead(h, 64);
  EXPECT_FALSE(pending.Done());
  // A read made before clean-up but handed over after it is refused, never stranded.
  auto late = kxsim::fx::NewIoControl(h, kPendReadCode, {}, 64);
  Close(h);
  ASSERT_TRUE(pending.Done());
  EXPECT_EQ(pending.Result().status, STATUS_CANCELLED);
  EXPECT_EQ(pending.Result().information, 0u);
  PendBulkReadRequest(wdf, late.request);
  ASSERT_TRUE(late.Done());
  EXPECT_EQ(late.Result().status, STATUS_CANCELLED);
  EXPECT_EQ(kxsim::fx::OutstandingRequests(), 0u);
}

// A 37-byte packet exceeds product 2's MaxPacket of 36. It completes no read and leaves the armed
// slot unclaimed, and the next 36-byte packet is delivered normally.
TEST_F(ReaderTest, PacketLongerThanMaxPacketReachesNobody) {
  Start(2);  // answers of 36 bytes on a 64-byte pipe
  ASSERT_EQ(ctx->BasicCaps.MaxPacket, 36u);
  const WDFFILEOBJECT h = Open();
  auto read = PendRead(h, 36);
  InterlockedExchange(&ctx->AnswerWanted, 1);
  DeviceSends(std::vector<uint8_t>(37, 0x11));
  EXPECT_FALSE(read.Done());
  EXPECT_EQ(ReadShared(&ctx->AnswerWanted), 1);
  DeviceSends(std::vector<uint8_t>(36, 0x22));
  ASSERT_TRUE(read.Done());
  EXPECT_EQ(read.Result().output, std::vector<uint8_t>(36, 0x22));
  EXPECT_EQ(ctx->AnswerLength, 36u);
}

// The empty packet completes the read with 64 zero bytes, so the earlier 3, 7 in the reused buffer
// does not leak into it. The leftover 3 is not captured either, and FilledCount stays at 1.
TEST_F(ReaderTest, EmptyPacketCompletesReadsAndAnswersButIsNeverCaptured) {
  Start(6);
  const WDFFILEOBJECT h = Open();
  InterlockedExchange(&ctx->TargetedCode, 3);
  InterlockedExchange(&ctx->TargetedCaptureEnabled, 1);
  DeviceSends(Bytes({3, 7}));  // leaves a 3 in the reused buffer
  ASSERT_EQ(ReadShared(&ctx->FilledCount), 1);
  auto read = PendRead(h, 64);
  InterlockedExchange(&ctx->AnswerWanted, 1);
  DeviceSends({});
  ASSERT_TRUE(read.Done());
  EXPECT_EQ(read.Result().information, 64u);
  EXPECT_EQ(read.Result().output, std::vector<uint8_t>(64, 0));
  EXPECT_EQ(ctx->AnswerLength, 0u);
  EXPECT_EQ(ReadShared(&ctx->FilledCount), 1);
  // Returns the one captured entry to the ready list.
  TransferAllFilledTargetedBulkBuffersToReadyList(wdf);
}

// One capture row: code and code2 go to TargetedCode and TargetedCode2, firstByte is the packet's
// first byte, and captured is the expected outcome.
struct CaptureCase {
  const char* what;
  ULONG productType;
  LONG enabled;
  LONG code;
  LONG code2;
  uint8_t firstByte;
  bool captured;
};

// Each case starts a fresh unit and sends a two-byte packet led by firstByte. Note that 0x103 does
// not match 3 even though its low byte is 3, and that the UART code 0x40 is captured only on
// product 18.
TEST(ReaderCases, CaptureTakesOnlyTheSelectedKinds) {
  const CaptureCase cases[] = {
      {"selected memory packet", 6, 1, 3, 0, 3, true},
      {"capture off", 6, 0, 3, 0, 3, false},
      {"a layout code, but not the selected one", 6, 1, 4, 0, 3, false},
      {"first packet code", 6, 1, 1, 0, 1, true},
      {"second packet code", 6, 1, 2, 0, 2, true},
      {"progress report", 6, 1, 4, 0, 4, true},
      {"a code the layout does not know", 6, 1, 9, 0, 9, false},
      {"alternative memory code", 6, 1, 0, 5, 5, true},
      {"alternative selection with the main code", 6, 1, 0, 3, 3, false},
      {"codes above a byte never match", 6, 1, 0x103, 0, 3, false},
      {"display UART bytes", 18, 1, 0x40, 0, 0x40, true},
      {"UART code on a product without a display", 6, 1, 0x40, 0, 0x40, false},
      {"product with its own codes: old code", 25, 1, 3, 0, 3, false},
      {"product with its own codes: its memory code", 25, 1, 6, 0, 6, true},
      {"product with its own codes: no first packet code", 25, 1, 1, 0, 1, false},
  };
  for (const CaptureCase& c : cases) {
    SCOPED_TRACE(c.what);
    TransportUnit unit;
    ASSERT_EQ(unit.Start(c.productType), STATUS_SUCCESS);
    PFDO_DATA context = unit.ctx;
    InterlockedExchange(&context->TargetedCode, c.code);
    InterlockedExchange(&context->TargetedCode2, c.code2);
    InterlockedExchange(&context->TargetedCaptureEnabled, c.enabled);
    unit.wheel->Send({c.firstByte, 0xAB});
    unit.host.system.scheduler.Settle();
    EXPECT_EQ(ReadShared(&context->FilledCount), c.captured ? 1 : 0);
    if (c.captured) {
      // Exactly one entry is filled, so the head of FilledList is it. Byte 2 being zero shows the
      // rest of the buffer was cleared.
      auto* entry = CONTAINING_RECORD(context->FilledList.Flink, BULK_BUFFER_ENTRY, Links);
      EXPECT_EQ(entry->ReceivedLength, 2u);
      EXPECT_EQ(entry->Buffer[0], c.firstByte);
      EXPECT_EQ(entry->Buffer[1], 0xAB);
      EXPECT_EQ(entry->Buffer[2], 0);
    }
  }
}

// With the ready list empty, the packet cannot be captured, yet it still completes the read and
// fills the answer slot. The list and the count of 8200 are restored afterwards so the pool adds
// up again.
TEST_F(ReaderTest, CaptureWithoutReadyEntryStillFeedsReadsAndAnswer) {
  Start(6);
  // Take every ready entry away, as consumers holding them all would.
  LIST_ENTRY held;
  InitializeListHead(&held);
  while (!IsListEmpty(&ctx->ReadyList)) InsertTailList(&held, RemoveHeadList(&ctx->ReadyList));
  const LONG ready = InterlockedExchange(&ctx->ReadyCount, 0);
  EXPECT_EQ(ready, 8200);
  InterlockedExchange(&ctx->TargetedCode, 3);
  InterlockedExchange(&ctx->TargetedCaptureEnabled, 1);
  const WDFFILEOBJECT h = Open();
  auto read = PendRead(h, 64);
  InterlockedExchange(&ctx->AnswerWanted, 1);
  DeviceSends(Bytes({3, 1}));
  EXPECT_EQ(ReadShared(&ctx->FilledCount), 0);
  EXPECT_TRUE(read.Done());
  EXPECT_EQ(ctx->AnswerLength, 2u);
  while (!IsListEmpty(&held)) InsertTailList(&ctx->ReadyList, RemoveHeadList(&held));
  InterlockedExchange(&ctx->ReadyCount, ready);
}

// Product 3. Unarmed, a packet leaves no signal. Once armed, the first packet claims the slot and
// the later 0xEE packet does not overwrite it. The second zero-timeout wait timing out shows there
// was exactly one signal.
TEST_F(ReaderTest, AnswerSlotTakesOnePacketWhenArmed) {
  Start(3);  // 12-byte answers
  DeviceSends(Bytes({0xFF, 0x38}));
  EXPECT_EQ(KeReadStateEvent(&ctx->AnswerEvent), 0);  // not armed: nothing kept
  KeClearEvent(&ctx->AnswerEvent);
  InterlockedExchange(&ctx->AnswerWanted, 1);
  DeviceSends(Bytes({0xFF, 0x38, 0x01}));
  DeviceSends(Bytes({0xEE}));
  EXPECT_EQ(ReadShared(&ctx->AnswerWanted), 0);
  EXPECT_EQ(ctx->AnswerLength, 3u);
  EXPECT_EQ(std::vector<uint8_t>(ctx->AnswerBuffer, ctx->AnswerBuffer + 12),
            (std::vector<uint8_t>{0xFF, 0x38, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&ctx->AnswerEvent, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&ctx->AnswerEvent, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

// Forty packets arrive over four completion threads, with 3 handles × 40 reads pending. There is
// exactly one signal and a 2-byte answer. A set is used because the order is not checked, only
// that each handle saw all 40 distinct first bytes.
TEST_F(ReaderTest, ConcurrentCompletionsClaimTheSlotOnceAndFanOutEveryPacket) {
  kxsim::fx::SetReaderCompletionThreads(4);
  Start(6);
  constexpr int kPackets = 40;
  std::vector<WDFFILEOBJECT> hs = {Open(), Open(), Open()};
  std::vector<std::vector<kxsim::fx::IoCall>> reads(hs.size());
  for (size_t h = 0; h < hs.size(); ++h)
    for (int i = 0; i < kPackets; ++i) reads[h].push_back(PendRead(hs[h], 64));
  KeClearEvent(&ctx->AnswerEvent);
  InterlockedExchange(&ctx->AnswerWanted, 1);
  for (int i = 0; i < kPackets; ++i) wheel->Send({static_cast<uint8_t>(i), 0x5A});
  host.system.scheduler.Settle();
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&ctx->AnswerEvent, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&ctx->AnswerEvent, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(ctx->AnswerLength, 2u);
  for (size_t h = 0; h < hs.size(); ++h) {
    std::set<uint8_t> seen;
    for (auto& r : reads[h]) {
      ASSERT_TRUE(r.Done());
      seen.insert(r.Result().output[0]);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kPackets)) << "handle " << h;
  }
}

// For products 6 and 2, a bulk-in stall logs exactly two entries with this id, one for the failure
// and one for the reset. Two pipe resets follow, and a later packet claims the armed slot, showing
// the reader runs again.
TEST(ReaderCases, StallIsLoggedResetOnceAndTheReaderGoesOn) {
  for (ULONG type : {6u, 2u}) {
    SCOPED_TRACE(type);
    TransportUnit unit;
    ASSERT_EQ(unit.Start(type), STATUS_SUCCESS);
    kxdev::UsbWheel* w = unit.wheel;
    w->Port().ClearTranscript();
    w->Port().StallIn(kxdev::kBulkInEndpoint);  // every pending read fails at once
    unit.host.system.scheduler.Settle();
    std::vector<std::string> texts;
    for (const auto& e : unit.host.system.eventLog.Entries())
      if (e.messageId == 0xC008000D) texts.push_back(e.text);
    const std::string pdo = unit.device.node->pdoName;
    EXPECT_EQ(texts, (std::vector<std::string>{"dev " + pdo + " Creader fail, status:0xc0000001/0xc0000004.",
                                               "dev " + pdo + " Creader fail, reset status:0x0."}));
    std::vector<std::string> resets;
    for (const auto& x : w->Port().Transcript())
      if (x.kind == kxsim::UsbExchange::Kind::PipeReset) resets.push_back(x.outcome);
    // The driver's own reset (keeping the stall on the product that asks for
    // it), then the framework's reset before it restarts the reader.
    EXPECT_EQ(resets, (std::vector<std::string>{type == 2 ? "keep stall" : "clear stall", "clear stall"}));
    InterlockedExchange(&unit.ctx->AnswerWanted, 1);
    w->Send({0x42});
    unit.host.system.scheduler.Settle();
    EXPECT_EQ(ReadShared(&unit.ctx->AnswerWanted), 0);  // packets flow again
  }
}

// Product 10. A disconnect logs exactly one failure entry and allocates no further pool blocks.
// The pending read is cancelled only when its handle is closed.
TEST_F(ReaderTest, DeviceGoneFailsTheReaderOnceWithoutARestartLoop) {
  Start(10);
  const WDFFILEOBJECT h = Open();
  auto read = PendRead(h, 64);
  const size_t blocks = host.system.pool.OutstandingBlocks();
  wheel->Port().Disconnect();
  host.system.scheduler.Settle();
  const auto entries = host.system.eventLog.Entries();
  ASSERT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.messageId == 0xC008000D; }), 1);
  EXPECT_NE(entries.back().text.find("Creader fail, status:0xc000000e/0xc0007000"), std::string::npos);
  EXPECT_FALSE(read.Done());  // reads stay pending until their handle goes
  EXPECT_EQ(host.system.pool.OutstandingBlocks(), blocks);
  Close(h);
  EXPECT_EQ(read.Result().status, STATUS_CANCELLED);
}

// A read-complete routine that keeps running until the test lets it go.
std::atomic<bool> gInHook{false};
// Set by the test to let SlowHook return.
std::atomic<bool> gReleaseHook{false};
// Signals that it has started, then spins until it is released, holding one completion open.
void SlowHook(WDFUSBPIPE, WDFMEMORY, size_t, PVOID) {
  gInHook = true;
  while (!gReleaseHook) std::this_thread::yield();
}

// A stop started while a completion is running must block until that completion returns. The
// default hook is put back at the end.
TEST_F(ReaderTest, StopReturnsOnlyAfterRunningCompletionsReturn) {
  Start(6);
  gInHook = false;
  gReleaseHook = false;
  ctx->BasicCaps.ReadCompleteHook = SlowHook;
  wheel->Send({1});
  while (!gInHook) std::this_thread::yield();
  std::atomic<bool> stopped{false};
  auto stopper = host.system.scheduler.StartThread("stopper", [&] {
    EXPECT_EQ(StopContinuousReader(wdf, 0), STATUS_SUCCESS);
    stopped = true;
  });
  // Polls until the stopper is actually blocked in its wait, so the not-stopped check below is
  // meaningful.
  while (host.system.scheduler.WaitingFor(stopper) == nullptr ||
         std::string(host.system.scheduler.WaitingFor(stopper)) != "reader to stop")
    std::this_thread::yield();
  EXPECT_FALSE(stopped);
  gReleaseHook = true;
  host.system.scheduler.Join(stopper);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(ReadShared(&ctx->ReaderRunning), 0);
  ctx->BasicCaps.ReadCompleteHook = EvtUsbBulkPipeReadCompleteNoHook;
}

// A power stop (argument 0) keeps the 3 captured packets. The packet sent while stopped waits in
// the device and is captured after the restart. That makes 4 filled entries and a ReadyCount of
// 8200 − 4 = 8196, until the transfer returns them.
TEST_F(ReaderTest, PowerStopAndStartKeepCapturedPacketsAndEntries) {
  Start(6);
  InterlockedExchange(&ctx->TargetedCode, 3);
  InterlockedExchange(&ctx->TargetedCaptureEnabled, 1);
  for (int i = 0; i < 3; ++i) DeviceSends(Bytes({3, static_cast<uint8_t>(i)}));
  ASSERT_EQ(StopContinuousReader(wdf, 0), STATUS_SUCCESS);
  EXPECT_EQ(ReadShared(&ctx->ReaderRunning), 0);
  wheel->Send({3, 9});  // waits in the device while no read is posted
  host.system.scheduler.Settle();
  EXPECT_EQ(ReadShared(&ctx->FilledCount), 3);
  ASSERT_EQ(StartContinuousReader(wdf, 0), STATUS_SUCCESS);
  host.system.scheduler.Settle();
  EXPECT_EQ(ReadShared(&ctx->FilledCount), 4);
  EXPECT_EQ(ReadShared(&ctx->ReadyCount), 8196);
  TransferAllFilledTargetedBulkBuffersToReadyList(wdf);
  EXPECT_EQ(ReadShared(&ctx->ReadyCount), 8200);
  EXPECT_EQ(ReadShared(&ctx->FilledCount), 0);
}

// A final stop waits for the held buffer. An allocation at 150 ms is refused while the count is
// still 1. The free comes at 250 ms, and the stop, which checks in 100 ms steps, returns at 300
// ms.
TEST_F(ReaderTest, FinalStopWaitsForHeldBuffersAndRefusesNewOnes) {
  Start(6);
  UCHAR* held = nullptr;
  ASSERT_EQ(AllocateBulkBuffer(wdf, &held), STATUS_SUCCESS);
  NTSTATUS duringStop = STATUS_SUCCESS;
  LONG countDuringStop = -1;
  host.system.scheduler.ScheduleAfter(kxsim::Ms(150), [&] {
    UCHAR* refused = nullptr;
    duringStop = AllocateBulkBuffer(wdf, &refused);
    countDuringStop = ctx->BulkBuffersOutstanding;
  });
  host.system.scheduler.ScheduleAfter(kxsim::Ms(250), [&] { FreeBulkBuffer(wdf, held); });
  const kxsim::Ticks start = host.system.scheduler.Now();
  EXPECT_EQ(StopContinuousReader(wdf, 1), STATUS_SUCCESS);
  EXPECT_EQ(host.system.scheduler.Now() - start, kxsim::Ms(300));  // 100 ms steps
  EXPECT_EQ(duringStop, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(countDuringStop, 1);
  EXPECT_EQ(ctx->BulkBuffersOutstanding, 0);
  EXPECT_EQ(ReadShared(&ctx->BulkBufferLookasideReady), 0);
  EXPECT_EQ(ctx->AnswerBuffer, nullptr);
  // Stopped for good: a start of the same preparation does nothing.
  EXPECT_EQ(StartContinuousReader(wdf, 0), STATUS_SUCCESS);
  EXPECT_EQ(ReadShared(&ctx->ReaderRunning), 0);
}

// Starting with argument 1 after a final stop rebuilds the pool of 8200 entries, and the reader
// runs and delivers packets again.
TEST_F(ReaderTest, NewPreparationAfterAFinalStopRunsTheReaderAgain) {
  Start(6);
  ASSERT_EQ(StopContinuousReader(wdf, 1), STATUS_SUCCESS);
  ASSERT_EQ(StartContinuousReader(wdf, 1), STATUS_SUCCESS);
  EXPECT_EQ(ReadShared(&ctx->ReaderRunning), 1);
  EXPECT_EQ(ReadShared(&ctx->ReadyCount), 8200);
  const WDFFILEOBJECT h = Open();
  auto read = PendRead(h, 64);
  DeviceSends(Bytes({7}));
  EXPECT_TRUE(read.Done());
}

}  // namespace
}  // namespace kxtest
