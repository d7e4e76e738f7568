// The bootloader's command protocol against the bootloader firmware model:
// the bytes on the wire, acknowledgements, retries, time-outs and the
// answer slot.
#include <algorithm>

#include "firmware/bulk_protocol.h"
#include "kxdev/bootloader_wheel.h"
#include "transport_fixture.h"

namespace kxtest {
namespace {

using kxsim::UsbExchange;

// Fixture for products whose model is a BootloaderWheel. It keeps a typed pointer to that model
// and recovers the packets the driver sent from the port transcript.
class ProtocolTest : public TransportTest {
 protected:
  kxdev::BootloaderWheel* bootloader = nullptr;

  // Clears the transcript after start-up, so that PacketsSent reports only the packets caused by
  // the test body.
  void StartBootloaderProduct(ULONG type) {
    Start(type);
    bootloader = dynamic_cast<kxdev::BootloaderWheel*>(wheel);
    ASSERT_NE(bootloader, nullptr);
    wheel->Port().ClearTranscript();
  }
  // Keeps only the bulk-out exchanges, in the order they were sent. Exchanges of any other kind in
  // the transcript are ignored.
  std::vector<std::vector<uint8_t>> PacketsSent() {
    std::vector<std::vector<uint8_t>> packets;
    for (const UsbExchange& x : wheel->Port().Transcript())
      if (x.kind == UsbExchange::Kind::BulkOut) packets.push_back(x.data);
    return packets;
  }
  // Virtual time from the simulated scheduler. Tests compare differences of it, so a time-out
  // costs nothing in real time.
  kxsim::Ticks Now() { return host.system.scheduler.Now(); }
  // EEPROM bytes 0x8000.. of the unit; a read of 0x8004 must see the B0s.
  void WriteEepromMarks() {
    bootloader->WriteMemory(0x8000, std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3});
  }
  // Needs WriteEepromMarks first. If the read were handed any other answer, such as the A0 bytes
  // of 0x8000 or leftover 0xEE bytes, the echo or the data check would fail.
  void ExpectTheReadOf8004GetsItsOwnAnswer() {
    UCHAR data[4] = {};
    ULONG read = 0, pad = 0;
    USHORT echo = 0;
    ASSERT_EQ(ReadData(wdf, QB70_MEMORY_EEPROM, 0x8004, data, 4, FALSE, &read, &pad, &echo), STATUS_SUCCESS);
    EXPECT_EQ(echo, 0x8004);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 4), (std::vector<uint8_t>{0xB0, 0xB1, 0xB2, 0xB3}));
  }
};

// Builds an expected packet from its leading bytes padded with zeros to size. For example, {0xFF,
// 0x38} with size 12 gives FF 38 followed by ten zero bytes.
std::vector<uint8_t> Packet(std::initializer_list<uint8_t> head, size_t size) {
  std::vector<uint8_t> p(head);
  p.resize(size, 0);
  return p;
}

// Traces one full session on product 3. Enter sends FF 38, and the write sends FF 39 with the
// address low byte first (0x1008 goes out as 08 10) followed by the 8 data bytes, which fills the
// 12-byte packet exactly. The read sends FF 3C with the same address, and exit sends FF 3B. Every
// packet is zero-filled to 12 bytes.
TEST_F(ProtocolTest, EnterWriteReadAndExitOnTheWire) {
  StartBootloaderProduct(3);  // 12-byte packets, flash from 0x1000, 8-byte payloads
  ASSERT_EQ(EnterBootloader(wdf), STATUS_SUCCESS);
  EXPECT_TRUE(bootloader->InBootloader());
  EXPECT_EQ(ReadShared(&ctx->InBootloader), 1);

  const UCHAR block[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  // Both start at 99, so the checks below show that the call set them.
  ULONG sent = 99, pad = 99;
  USHORT echo = 0;
  ASSERT_EQ(WriteFlashBlock(wdf, QB70_MEMORY_FLASH, 0x1008, block, 8, FALSE, &sent, &pad, &echo), STATUS_SUCCESS);
  EXPECT_EQ(sent, 8u);
  EXPECT_EQ(pad, 0u);
  EXPECT_EQ(echo, 0x1008);
  EXPECT_EQ(bootloader->ReadMemory(0x1008, 8), std::vector<uint8_t>(block, block + 8));

  UCHAR back[8] = {};
  ULONG read = 0;
  ASSERT_EQ(ReadData(wdf, QB70_MEMORY_FLASH, 0x1008, back, 8, FALSE, &read, &pad, &echo), STATUS_SUCCESS);
  EXPECT_EQ(read, 8u);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 8), std::vector<uint8_t>(block, block + 8));

  ASSERT_EQ(ExitBootloader(wdf), STATUS_SUCCESS);
  EXPECT_EQ(ReadShared(&ctx->InBootloader), 0);
  EXPECT_FALSE(bootloader->InBootloader());
  EXPECT_EQ(bootloader->ExitCount(), 20);  // sent the full number of times

  const auto packets = PacketsSent();
  // One enter, one write, one read and twenty exit packets make 23 in all.
  ASSERT_EQ(packets.size(), 1u + 1u + 1u + 20u);
  EXPECT_EQ(packets[0], Packet({0xFF, 0x38}, 12));
  EXPECT_EQ(packets[1], Packet({0xFF, 0x39, 0x08, 0x10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 12));
  // The read request carries the command and the address; every byte after them is zero.
  EXPECT_EQ(packets[2], Packet({0xFF, 0x3C, 0x08, 0x10}, 12));
  for (size_t i = 3; i < packets.size(); ++i) EXPECT_EQ(packets[i], Packet({0xFF, 0x3B}, 12));
}

// Enter and exit act on the driver's InBootloader mark. Exit while unmarked fails and sends
// nothing, and enter while already marked succeeds without sending. Once exit clears the mark, a
// flash write is refused before anything is sent.
TEST_F(ProtocolTest, EnterAndExitDependOnTheMark) {
  StartBootloaderProduct(3);
  EXPECT_EQ(ExitBootloader(wdf), STATUS_UNSUCCESSFUL);  // not marked: nothing sent
  EXPECT_TRUE(PacketsSent().empty());
  // Outside the bootloader any answer acknowledges, whatever its first byte.
  ASSERT_EQ(EnterBootloader(wdf), STATUS_SUCCESS);
  EXPECT_EQ(PacketsSent().size(), 1u);
  ASSERT_EQ(EnterBootloader(wdf), STATUS_SUCCESS);  // already marked: nothing sent
  EXPECT_EQ(PacketsSent().size(), 1u);
  UCHAR data[8] = {};
  // The count starts at 7 so that the check after the refused write shows the call reset it to 0.
  ULONG count = 7, pad = 0;
  USHORT echo = 0;
  ASSERT_EQ(ExitBootloader(wdf), STATUS_SUCCESS);
  EXPECT_EQ(WriteFlashBlock(wdf, QB70_MEMORY_FLASH, 0x1000, data, 8, FALSE, &count, &pad, &echo),
            STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(count, 0u);
}

// The first two answers carry a wrong first byte, so the same packet is sent three times. The
// write succeeds on the third attempt and still echoes its own address.
TEST_F(ProtocolTest, AGarbageAnswerIsRetriedWithTheSamePacket) {
  StartBootloaderProduct(3);
  ASSERT_EQ(EnterBootloader(wdf), STATUS_SUCCESS);
  wheel->Port().ClearTranscript();
  bootloader->faults.BadFirstByte(2);
  const UCHAR block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ULONG sent = 0, pad = 0;
  USHORT echo = 0;
  ASSERT_EQ(WriteFlashBlock(wdf, QB70_MEMORY_FLASH, 0x1010, block, 8, FALSE, &sent, &pad, &echo), STATUS_SUCCESS);
  const auto packets = PacketsSent();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0], packets[1]);
  EXPECT_EQ(packets[1], packets[2]);
  EXPECT_EQ(echo, 0x1010);
}

// With d answers dropped, min(d + 1, 20) packets go out. With 20 drops all twenty attempts time
// out, and the read fails after 20 × 250 ms = 5000 ms of virtual time.
TEST(ProtocolCases, DroppedAnswersAreRetriedUpToTwentyAttempts) {
  struct Case {
    int dropped;
    NTSTATUS status;
    size_t packets;
  } cases[] = {{0, STATUS_SUCCESS, 1}, {1, STATUS_SUCCESS, 2}, {19, STATUS_SUCCESS, 20}, {20, STATUS_UNSUCCESSFUL, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dropped);
    // Each case gets a fresh host on product 5, so no retry or fault state carries over between
    // cases.
    kxwbulk::Host host;
    auto device = host.PlugProduct(5);
    ASSERT_TRUE(device.Started());
    auto* model = dynamic_cast<kxdev::BootloaderWheel*>(host.Wheel(device));
    auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
    PFDO_DATA context = FdoGetData(wdf);
    // Sets both the model and the driver mark directly, so no enter packet is sent and counted.
    model->SetInBootloader(true);
    InterlockedExchange(&context->InBootloader, 1);
    model->Port().ClearTranscript();
    model->faults.DropAnswers(c.dropped);
    UCHAR data[8] = {};
    ULONG read = 0, pad = 0;
    USHORT echo = 0;
    const kxsim::Ticks start = host.system.scheduler.Now();
    EXPECT_EQ(ReadData(wdf, QB70_MEMORY_EEPROM, 0x8004, data, 4, FALSE, &read, &pad, &echo), c.status);
    // Each dropped answer costs one answer time-out of 250 ms, in virtual time.
    const kxsim::Ticks elapsed = host.system.scheduler.Now() - start;
    EXPECT_GE(elapsed, kxsim::Ms(250) * c.dropped);
    EXPECT_LT(elapsed, kxsim::Ms(250) * c.dropped + kxsim::Ms(10));
    size_t packets = 0;
    for (const auto& x : model->Port().Transcript()) packets += x.kind == UsbExchange::Kind::BulkOut;
    EXPECT_EQ(packets, c.packets);
    EXPECT_EQ(read, c.status == STATUS_SUCCESS ? 4u : 0u);
    // Nothing is left armed or signalled for the next command.
    EXPECT_EQ(ReadShared(&context->AnswerWanted), 0);
    EXPECT_EQ(KeReadStateEvent(&context->AnswerEvent), 0);
    EXPECT_EQ(context->BulkBuffersOutstanding, 0);
  }
}

// The raw exchange waits only 50 ms, but the answer is delayed by 100 ms. The answer therefore
// arrives during the sleep, after the wait has given up and disarmed the slot.
TEST_F(ProtocolTest, ALateAnswerIsNeverTakenByTheNextCommand) {
  StartBootloaderProduct(3);
  WriteEepromMarks();
  // A raw exchange that gives up before its answer comes.
  bootloader->faults.AnswerLate(kxsim::Ms(100), 1);
  // A read of 0x8000, whose answer would carry the A0 bytes. If the next command took that answer,
  // its echo and data would be wrong.
  const UCHAR first[12] = {0xFF, 0x3C, 0x00, 0x80};
  UCHAR answer[12] = {};
  // Armed before the packet is sent, so an answer that comes back quickly still finds the slot
  // armed.
  ArmBulkAnswer(ctx);
  ASSERT_EQ(FirmwareSendBulk(wdf, first, sizeof first, 50, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(WaitForBulkAnswer(wdf, answer, 12, 50, nullptr), STATUS_UNSUCCESSFUL);
  host.system.scheduler.Sleep(kxsim::Ms(100));  // the late answer arrives while nobody waits
  EXPECT_EQ(KeReadStateEvent(&ctx->AnswerEvent), 0);
  ExpectTheReadOf8004GetsItsOwnAnswer();  // the next command gets its own answer
}

// A 13-byte answer is longer than product 3's 12-byte packet, so the wait is refused at once with
// no virtual time spent. An armed wait that gets no answer ends after exactly its 250 ms and
// disarms the slot.
TEST_F(ProtocolTest, WaitForAnAnswerChecksItsLengthAndTimesOut) {
  StartBootloaderProduct(3);
  UCHAR answer[64];
  kxsim::Ticks start = Now();
  EXPECT_EQ(WaitForBulkAnswer(wdf, answer, 13, 250, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Now(), start);
  ArmBulkAnswer(ctx);
  EXPECT_EQ(WaitForBulkAnswer(wdf, answer, 12, 250, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Now() - start, kxsim::Ms(250));
  EXPECT_EQ(ReadShared(&ctx->AnswerWanted), 0);  // given up
  // Saved and restored so the fixture's capabilities are unchanged after the check.
  const UCHAR whatever = ctx->BasicCaps.BulkAnswersSupported;
  ctx->BasicCaps.BulkAnswersSupported = 0;
  EXPECT_EQ(GetBulkData(wdf, 250, 12, answer, nullptr), STATUS_INVALID_DEVICE_REQUEST);
  ctx->BasicCaps.BulkAnswersSupported = whatever;
  const UCHAR packet[12] = {0xFF, 0x3C};
  ULONG written = 77;
  WDFUSBPIPE out = ctx->BulkOutPipe;
  ctx->BulkOutPipe = nullptr;
  EXPECT_EQ(FirmwareSendBulk(wdf, packet, 12, 50, &written), STATUS_INVALID_DEVICE_STATE);
  // The refused send does not touch the caller's count.
  EXPECT_EQ(written, 77u);  // left alone
  ctx->BulkOutPipe = out;
}

// The reader claims the slot before the wait's 250 ms time-out but stores and signals at 300 ms.
// Because the slot is already claimed, the waiter keeps waiting past its time-out and succeeds at
// 300 ms instead of failing at 250 ms.
TEST_F(ProtocolTest, AnAnswerTheReaderClaimedInTimeIsWaitedFor) {
  StartBootloaderProduct(3);
  ArmBulkAnswer(ctx);
  // The reader claims the slot at once, but its store and signal come late.
  ASSERT_EQ(InterlockedCompareExchange(&ctx->AnswerWanted, 0, 1), 1);
  // Stores 12 bytes of 0x77 and the length under AnswerLock, then signals the event.
  host.system.scheduler.ScheduleAfter(kxsim::Ms(300), [this] {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&ctx->AnswerLock, &handle);
    std::fill(ctx->AnswerBuffer, ctx->AnswerBuffer + 12, 0x77);
    ctx->AnswerLength = 12;
    KeReleaseInStackQueuedSpinLock(&handle);
    KeSetEvent(&ctx->AnswerEvent, 0, FALSE);
  });
  UCHAR answer[12] = {};
  const kxsim::Ticks start = Now();
  EXPECT_EQ(WaitForBulkAnswer(wdf, answer, 12, 250, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Now() - start, kxsim::Ms(300));
  EXPECT_EQ(std::vector<uint8_t>(answer, answer + 12), std::vector<uint8_t>(12, 0x77));
}

// If the read took the stale signal, it would return the 0xEE bytes instead of B0..B3.
TEST_F(ProtocolTest, ArmingForgetsASignalLeftFromBefore) {
  StartBootloaderProduct(3);
  WriteEepromMarks();
  // A signal and an answer left over from an earlier exchange.
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&ctx->AnswerLock, &handle);
  std::fill(ctx->AnswerBuffer, ctx->AnswerBuffer + 12, 0xEE);
  KeReleaseInStackQueuedSpinLock(&handle);
  KeSetEvent(&ctx->AnswerEvent, 0, FALSE);
  ExpectTheReadOf8004GetsItsOwnAnswer();
}

// After a final stop the answer buffer is gone. A stray signal then makes the wait fail with a
// device-state error instead of copying from a null buffer.
TEST_F(ProtocolTest, NoAnswerIsCopiedOnceTheReaderStoppedForGood) {
  StartBootloaderProduct(3);
  ASSERT_EQ(StopContinuousReader(wdf, 1), STATUS_SUCCESS);
  ASSERT_EQ(ctx->AnswerBuffer, nullptr);
  KeSetEvent(&ctx->AnswerEvent, 0, FALSE);
  UCHAR answer[12];
  EXPECT_EQ(WaitForBulkAnswer(wdf, answer, 12, 250, nullptr), STATUS_INVALID_DEVICE_STATE);
}

// The payload records claim 40 bytes, but the packet holds only 8. Sixteen bytes are refused for
// both flash and EEPROM with a zero count and nothing sent, while 8 bytes still go through.
TEST_F(ProtocolTest, DataThatDoesNotFitOnePacketIsRefusedUnsent) {
  StartBootloaderProduct(3);  // 12-byte packets: 8 data bytes behind the header
  ASSERT_EQ(EnterBootloader(wdf), STATUS_SUCCESS);
  wheel->Port().ClearTranscript();
  // Records that promise more than a packet holds.
  ctx->BasicCaps.FlashMaxPayload = 40;
  ctx->BasicCaps.EepromMaxPayload = 40;
  const UCHAR data[16] = {};
  ULONG sent = 5, pad = 0;
  USHORT echo = 0;
  EXPECT_EQ(WriteFlashBlock(wdf, QB70_MEMORY_FLASH, 0x1000, data, 16, FALSE, &sent, &pad, &echo),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(WriteEEPROMData(wdf, 0x8000, data, 16, FALSE, &sent, &pad, &echo), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(sent, 0u);
  EXPECT_TRUE(PacketsSent().empty());
  EXPECT_EQ(WriteFlashBlock(wdf, QB70_MEMORY_FLASH, 0x1000, data, 8, FALSE, &sent, &pad, &echo), STATUS_SUCCESS);
}

// All 20 attempts get a wrong first byte. Inside the bootloader none of them acknowledges, so the
// read fails with a zero count.
TEST_F(ProtocolTest, InTheBootloaderOnlyTheAckByteAcknowledges) {
  StartBootloaderProduct(3);
  ASSERT_EQ(EnterBootloader(wdf), STATUS_SUCCESS);
  bootloader->faults.BadFirstByte(20);
  UCHAR data[8] = {};
  ULONG read = 0, pad = 0;
  USHORT echo = 0;
  EXPECT_EQ(ReadData(wdf, QB70_MEMORY_FLASH, 0x1000, data, 8, FALSE, &read, &pad, &echo), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(read, 0u);
}

// One row of the range table: read chooses ReadData over WriteData, and status is the expected
// result.
struct RangeCase {
  const char* what;
  bool read;
  ULONG memoryType;
  USHORT address;
  ULONG length;
  NTSTATUS status;
};

// Worked bounds: 0x1FF8 + 8 = 0x2000 ends right at the top, while 0x1FFA + 8 = 0x2002 runs past
// it. 0x1004 is 4 past an 8-byte boundary, and 0x0FF8 lies below 0x1000. For EEPROM, 0x803F + 1
// still fits, but 0x803C + 5 = 0x8041 does not.
TEST_F(ProtocolTest, AddressRangeAlignmentAndLengthChecks) {
  StartBootloaderProduct(3);  // flash 0x1000..0x1FFF (read from 0), align 7, payload 8; EEPROM 0x8000..0x803F
  ASSERT_EQ(EnterBootloader(wdf), STATUS_SUCCESS);
  const RangeCase cases[] = {
      {"write at the lowest writable address", false, 2, 0x1000, 8, STATUS_SUCCESS},
      {"write one unit below it", false, 2, 0x0FF8, 8, STATUS_INVALID_ADDRESS},
      {"read below the lowest writable address", true, 2, 0x0800, 8, STATUS_SUCCESS},
      {"block ending exactly at the top", false, 2, 0x1FF8, 8, STATUS_SUCCESS},
      {"block one unit past the top", true, 2, 0x1FFA, 8, STATUS_INVALID_ADDRESS},
      {"misaligned write", false, 2, 0x1004, 8, STATUS_INVALID_ADDRESS},
      {"largest payload", false, 2, 0x1010, 8, STATUS_SUCCESS},
      {"payload one too long", false, 2, 0x1010, 9, STATUS_INVALID_PARAMETER},
      {"unknown memory type", false, 4, 0x1000, 8, STATUS_INVALID_PARAMETER},
      {"no third space here", true, 3, 0x3FC0, 8, STATUS_INVALID_DEVICE_REQUEST},
      {"EEPROM below its range", false, 1, 0x7FFF, 1, STATUS_INVALID_ADDRESS},
      {"EEPROM at its top", false, 1, 0x803F, 1, STATUS_SUCCESS},
      {"EEPROM past its top", true, 1, 0x803C, 5, STATUS_INVALID_ADDRESS},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    wheel->Port().ClearTranscript();
    UCHAR data[16] = {};
    ULONG count = 0, pad = 0;
    USHORT echo = 0;
    const NTSTATUS status = c.read ? ReadData(wdf, c.memoryType, c.address, data, c.length, FALSE, &count, &pad, &echo)
                                   : WriteData(wdf, c.memoryType, c.address, data, c.length, FALSE, &count, &pad, &echo);
    EXPECT_EQ(status, c.status);
    // Only refused cases must leave the wire silent and the count at zero; accepted cases may
    // send.
    if (status != STATUS_SUCCESS) {
      EXPECT_TRUE(PacketsSent().empty());
      EXPECT_EQ(count, 0u);
    }
  }
}

// Product 4 is not put in the bootloader here. The odd address 0x1401 is refused with nothing sent
// and the count left at 0.
TEST_F(ProtocolTest, MisalignedReadIsRefusedWithNothingSent) {
  StartBootloaderProduct(4);  // reads must be 2-aligned
  UCHAR data[8] = {1, 2};
  ULONG read = 0, pad = 0;
  USHORT echo = 0;
  EXPECT_EQ(ReadData(wdf, QB70_MEMORY_FLASH, 0x1401, data, 2, FALSE, &read, &pad, &echo), STATUS_INVALID_ADDRESS);
  EXPECT_TRUE(PacketsSent().empty());
  EXPECT_EQ(read, 0u);
}

// The EEPROM write succeeds on product 4 without entering the bootloader. The echo is checked only
// in its high byte, 0xA4.
TEST_F(ProtocolTest, EepromCountsEchoAndInterleavedPacking) {
  StartBootloaderProduct(4);  // EEPROM in 2-byte units at 0xA400; flash words of 3 data bytes and 1 pad byte
  const UCHAR one = 0x5A;
  ULONG sent = 0, pad = 0;
  USHORT echo = 0;
  ASSERT_EQ(WriteEEPROMData(wdf, 0xA403, &one, 1, FALSE, &sent, &pad, &echo), STATUS_SUCCESS);
  auto packets = PacketsSent();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0][1], 0x3A);
  EXPECT_EQ(packets[0][2], 0x03);  // the address's low byte only
  EXPECT_EQ(packets[0][3], 1);     // one byte in 2-byte units still counts 1
  EXPECT_EQ(echo & 0xFF00, 0xA400);

  ASSERT_EQ(EnterBootloader(wdf), STATUS_SUCCESS);
  wheel->Port().ClearTranscript();
  const UCHAR six[6] = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5};
  ASSERT_EQ(WriteFlashBlock(wdf, QB70_MEMORY_FLASH, 0x1400, six, 6, TRUE, &sent, &pad, &echo), STATUS_SUCCESS);
  packets = PacketsSent();
  ASSERT_EQ(packets.size(), 1u);
  // With interleave on, each word takes 3 data bytes and then one zero pad. D0 D1 D2 00 is
  // followed by D3 D4 D5, and that word's pad falls in the zero fill at the end of the packet.
  EXPECT_EQ(packets[0], Packet({0xFF, 0x39, 0x00, 0x14, 0xD0, 0xD1, 0xD2, 0x00, 0xD3, 0xD4, 0xD5}, 12));
  EXPECT_EQ(pad, 1u);
  UCHAR back[6] = {};
  ULONG read = 0;
  // The interleaved read returns only the 6 data bytes, with the pads removed.
  ASSERT_EQ(ReadData(wdf, QB70_MEMORY_FLASH, 0x1400, back, 6, TRUE, &read, &pad, &echo), STATUS_SUCCESS);
  EXPECT_EQ(read, 6u);
  EXPECT_EQ(pad, 1u);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 6), std::vector<uint8_t>(six, six + 6));
}

// Only the address low byte goes on the wire, yet the echo reports the full 0x8003, with the high
// byte taken from the requested address.
TEST(ProtocolCases, EepromEchoCombinesTheAddressHighByte) {
  kxwbulk::Host host;
  auto device = host.PlugProduct(5);
  ASSERT_TRUE(device.Started());
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  const UCHAR data[1] = {7};
  ULONG sent = 0, pad = 0;
  USHORT echo = 0;
  ASSERT_EQ(WriteEEPROMData(wdf, 0x8003, data, 1, FALSE, &sent, &pad, &echo), STATUS_SUCCESS);
  EXPECT_EQ(echo, 0x8003);
  EXPECT_EQ(sent, 1u);
}

// Product 6 has no bootloader capabilities, so enter, read and write are all refused as device
// requests. The count, which starts at 5, is reset to 0.
TEST_F(ProtocolTest, CommandsNeedTheBootloaderCapabilities) {
  Start(6);  // a vendor-request product
  UCHAR data[8] = {};
  ULONG count = 5, pad = 0;
  USHORT echo = 0;
  EXPECT_EQ(EnterBootloader(wdf), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(ReadData(wdf, QB70_MEMORY_FLASH, 0x2000, data, 8, FALSE, &count, &pad, &echo), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(WriteData(wdf, QB70_MEMORY_FLASH, 0x2000, data, 8, FALSE, &count, &pad, &echo),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace kxtest
