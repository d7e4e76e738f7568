// Whole-flash reads through the device's flash stream: the image of each
// layout, the size-only call, streams that miss, repeat or misplace
// packets, the 64 KB part of product 6, records that do not fit the pipe,
// the address dump, and the capture left as it was found.
#include <functional>

#include "firmware/memory_space_read.h"
#include "vendor_update_support.h"

namespace kxtest {
namespace {

// Collects what one call to the reader returned. The status starts as STATUS_PENDING, so an
// outcome the call never filled in cannot pass for success. gotImage tells an image that was
// handed back apart from an empty one.
struct ReadOutcome {
  NTSTATUS status = STATUS_PENDING;
  Bytes image;
  bool gotImage = false;
  ULONG size = 0;
  ULONG received = 0;
  BOOLEAN code2 = FALSE;
};

// Asks for the whole image and copies its r.size bytes into a Bytes before freeing the pool block.
// The tests can therefore compare images by value, and the pool counts stay clean. allowIncomplete
// is passed on as TRUE or FALSE.
ReadOutcome Read(VendorUnit& u, ULONG mcu, bool allowIncomplete) {
  ReadOutcome r;
  UCHAR* image = nullptr;
  r.status = ReadVortanDeviceMemorySpace(u.wdf, mcu, 0, allowIncomplete ? TRUE : FALSE, &image, &r.size, &r.received,
                                         &r.code2);
  if (image != nullptr) {
    r.gotImage = true;
    r.image.assign(image, image + r.size);
    // The caller owns the image the reader allocates, so it is freed here once it has been copied.
    ExFreePool(image);
  }
  return r;
}

// What the capture looks like when no one uses it.
void ExpectCaptureIdle(VendorUnit& u) {
  // The resting state the capture must return to after every read, whether it succeeded or failed.
  // Capture is off and both codes are zero. No entry is filled and all QB70_READY_ENTRY_COUNT
  // entries are ready. No long operation is counted, and the microcontroller reference has been
  // released.
  EXPECT_EQ(ReadShared(&u.ctx->TargetedCaptureEnabled), 0);
  EXPECT_EQ(ReadShared(&u.ctx->TargetedCode), 0);
  EXPECT_EQ(ReadShared(&u.ctx->TargetedCode2), 0) << "no memory packet is taken for a report later";
  EXPECT_EQ(ReadShared(&u.ctx->FilledCount), 0);
  EXPECT_EQ(ReadShared(&u.ctx->ReadyCount), static_cast<LONG>(QB70_READY_ENTRY_COUNT));
  EXPECT_EQ(ReadShared(&u.ctx->LongOperationCount), 0);
  EXPECT_EQ(u.ctx->CurrentMcuReferenceCount, 0);
}

// For each layout there is first a size-only call, then a full read. The image is compared with
// the model's flash, starting at the layout's readLow.
TEST(MemorySpaceRead, EachLayoutReadsBackTheWholeFlash) {
  struct Case {
    ULONG type;
    ULONG mcu;
    ULONG size;             // main flash and the extra area when it counts
    // The length of the stream request's data stage. Only product 6 sends 8 zero bytes, because
    // its extra area is counted in the size.
    size_t requestData;     // 8 zero bytes ask for the extra area
  } cases[] = {
      {6, 0, 0x20000, 8},   // 24-bit addresses, the extra area counted
      {10, 0, 0x10000, 0},  // the extra area excluded
      {23, 1, 0x4000, 0},   // the second microcontroller
      {25, 0, 0x100000, 0}, // 32-bit addresses, 256 data bytes in 512-byte packets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "product type " << c.type << " microcontroller " << c.mcu);
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(c.type), STATUS_SUCCESS);
    const kxdev::VendorFlash f = FlashOf(c.type, static_cast<uint8_t>(c.mcu));
    const Bytes expected = u.model->ReadMemory(f.readLow, c.size, static_cast<uint8_t>(c.mcu));

    // The size alone: nothing goes to the device.
    ULONG size = 0;
    // Starts as TRUE so that the size-only call is seen to clear it.
    BOOLEAN code2 = TRUE;
    // Passing no image pointer and no received counter asks for the size alone.
    ASSERT_EQ(ReadVortanDeviceMemorySpace(u.wdf, c.mcu, 0, FALSE, nullptr, &size, nullptr, &code2), STATUS_SUCCESS);
    EXPECT_EQ(size, c.size);
    EXPECT_FALSE(code2);
    // Every setup packet must be request 79, so the size-only path sends no stream request.
    for (const kxsim::SetupPacket& s : u.Requests()) EXPECT_EQ(s.bRequest, 79) << "only the selection";
    u.Forget();

    const ReadOutcome r = Read(u, c.mcu, false);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_TRUE(r.gotImage);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.received, c.size);
    EXPECT_TRUE(r.image == expected) << "the image differs from the device's flash";
    // A full read sends exactly one stream request, however many packets answer it.
    ASSERT_EQ(u.RequestsOf(kStream), 1u);
    for (const kxsim::UsbExchange& x : u.wheel->Port().Transcript()) {
      if (x.kind == kxsim::UsbExchange::Kind::Setup && x.setup.bRequest == kStream) {
        EXPECT_EQ(x.data, Bytes(c.requestData, 0));
      }
    }
    ExpectCaptureIdle(u);
    // The selection goes back to microcontroller 0 even after reading microcontroller 1.
    EXPECT_EQ(u.model->SelectedMcu(), 0) << "the selection is given back";
  }
}

// Streams that are not whole, with and without incomplete streams allowed.
TEST(MemorySpaceRead, StreamsWithMissingRepeatedOrMisplacedPackets) {
  // received is counted in data bytes of 32-byte packets. Skipping one of the 2048 packets leaves
  // 2047 * 32 = 0xFFE0. A repeated packet counts again, which brings one skip plus one repeat back
  // to 0x10000.
  struct Case {
    const char* name;
    std::function<void(kxdev::VendorWheel&)> arrange;
    NTSTATUS strict;      // without allowIncomplete
    NTSTATUS tolerant;    // with it
    ULONG received;       // data bytes placed by the tolerant read
    bool fifthPacketMissing;
  } cases[] = {
      {"the stream stops early", [](kxdev::VendorWheel& m) { m.writeFaults.SkipStreamPacket(2047); },
       STATUS_UNSUCCESSFUL, STATUS_SUCCESS, 0xFFE0, false},
      {"a packet is lost", [](kxdev::VendorWheel& m) { m.writeFaults.SkipStreamPacket(5); }, STATUS_UNSUCCESSFUL,
       STATUS_SUCCESS, 0xFFE0, true},
      {"one packet twice and another missing",
       [](kxdev::VendorWheel& m) {
         m.writeFaults.SkipStreamPacket(5);
         m.writeFaults.RepeatStreamPacket(9);
       },
       STATUS_UNSUCCESSFUL, STATUS_SUCCESS, 0x10000, true},
      {"a packet at an address off the grid", [](kxdev::VendorWheel& m) { m.faults.WrongEcho(); },
       STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool tolerant : {false, true}) {
      VendorUnit u;
      ASSERT_EQ(u.StartProduct(10), STATUS_SUCCESS);
      // The flash is captured before the faults are arranged, so the expected image is the
      // untouched one.
      const Bytes flash = u.model->ReadMemory(0, 0x10000);
      c.arrange(*u.model);
      const ReadOutcome r = Read(u, 0, tolerant);
      EXPECT_EQ(r.status, tolerant ? c.tolerant : c.strict) << (tolerant ? "tolerant" : "strict");
      ExpectCaptureIdle(u);
      if (!NT_SUCCESS(r.status)) {
        EXPECT_FALSE(r.gotImage);
        EXPECT_EQ(r.size, 0u);
        continue;
      }
      EXPECT_EQ(r.received, c.received);
      Bytes expected = flash;
      // Packet index 5 covers bytes 160 to 191, which keep the fill byte 0xFF.
      if (c.fifthPacketMissing) std::fill(expected.begin() + 5 * 32, expected.begin() + 6 * 32, 0xFF);
      // When the stream stops early, only the last 32 bytes stay at the fill byte.
      if (c.received < 0x10000 && !c.fifthPacketMissing) std::fill(expected.end() - 32, expected.end(), 0xFF);
      EXPECT_TRUE(r.image == expected) << "missing places keep the fill byte, the rest the flash";
    }
  }
}

// The first packet carries a first byte of 5, and only that read reports code2. The next read,
// with the normal answers, reports FALSE, so the flag is not kept between reads.
TEST(MemorySpaceRead, FirstCodeIsCode2FollowsTheFirstPacketOnly) {
  VendorUnit u;
  ASSERT_EQ(u.StartProduct(10), STATUS_SUCCESS);
  // The unit sends its first packet with the second code.
  u.model->faults.DropAnswers(1);
  u.wheel->onControl = [&u](const kxsim::SetupPacket& s, std::span<const uint8_t>) -> std::optional<kxsim::UsbReply> {
    if (s.bRequest != kStream) return std::nullopt;
    // A three-byte header beginning with 5, followed by the first 32 bytes of flash.
    Bytes first = {5, 0, 0};
    const Bytes data = u.model->ReadMemory(0, 32);
    first.insert(first.end(), data.begin(), data.end());
    u.wheel->SendAfter(kxdev::kAnswerLatency, first);
    return std::nullopt;
  };
  const ReadOutcome r = Read(u, 0, false);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_TRUE(r.code2);
  u.wheel->onControl = nullptr;
  const ReadOutcome again = Read(u, 0, false);
  ASSERT_EQ(again.status, STATUS_SUCCESS);
  EXPECT_FALSE(again.code2);
}

// Once the flash is shrunk to a high address of 0xFFFF, the read returns 0x10000 bytes and
// rewrites the records. FlashHigh becomes 0xFFFF and HighAddressByte becomes 0. A later size-only
// call then reports 0x10000 + 0x400 = 0x10400.
TEST(MemorySpaceRead, AProduct6UnitWith64KBOfFlashIsTakenForOneFromThenOn) {
  VendorUnit u;
  ASSERT_EQ(u.StartProduct(6), STATUS_SUCCESS);
  u.model->ShrinkFlash(0xFFFF);
  const ReadOutcome r = Read(u, 0, false);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.size, 0x10000u);
  EXPECT_TRUE(r.image == u.model->ReadMemory(0, 0x10000));
  EXPECT_EQ(u.ctx->BasicCaps.FlashHigh, 0xFFFFu);
  EXPECT_EQ(u.ctx->BasicCaps.DeviceLayout->HighAddressByte, 0);
  ULONG size = 0;
  BOOLEAN code2 = FALSE;
  ASSERT_EQ(ReadVortanDeviceMemorySpace(u.wdf, 0, 0, FALSE, nullptr, &size, nullptr, &code2), STATUS_SUCCESS);
  EXPECT_EQ(size, 0x10400u) << "64 KB and the extra area from now on";
}

// Each case corrupts the records after the start. The read must fail with no image and no request
// at all sent to the device.
TEST(MemorySpaceRead, RecordsThatCannotMakeAnImageAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    ULONG type;
    ULONG mcu;
    std::function<void(PFDO_DATA)> arrange;
    NTSTATUS status;
  } cases[] = {
      {"a flash of no whole packets", 10, 0, [](PFDO_DATA c) { c->BasicCaps.FlashHigh = 0xFFFE; },
       STATUS_INVALID_DEVICE_STATE},
      {"a packet layout longer than the pipe's packets", 25, 0, [](PFDO_DATA c) { c->BasicCaps.MaxPacket = 64; },
       STATUS_INVALID_DEVICE_STATE},
      {"no capture data size", 10, 0, [](PFDO_DATA c) { c->BasicCaps.DeviceLayout->CaptureDataSize = 0; },
       STATUS_INVALID_DEVICE_STATE},
      {"a microcontroller the product lacks", 23, 2, [](PFDO_DATA) {}, STATUS_INVALID_PARAMETER},
      {"the device in serial mode", 23, 0, [](PFDO_DATA c) { c->BulkMode = 1; }, STATUS_INVALID_DEVICE_REQUEST},
      {"a bootloader product", 1, 0, [](PFDO_DATA) {}, STATUS_INVALID_DEVICE_REQUEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(c.type), STATUS_SUCCESS);
    c.arrange(u.ctx);
    const ReadOutcome r = Read(u, c.mcu, true);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.gotImage);
    EXPECT_EQ(r.size, 0u);
    EXPECT_TRUE(u.Requests().empty());
    // The bootloader product is left out of the capture check.
    if (c.type != 1) ExpectCaptureIdle(u);
  }
}

TEST(MemorySpaceRead, AllocationFailuresReturnNoImageAndLeakNothing) {
  // 0x10000 is the image size. 0x10000 / 32 * 4 = 8192 bytes, one four-byte entry for each of the
  // 2048 packets.
  for (size_t failing : {size_t{0x10000}, size_t{0x10000 / 32 * 4}}) {
    SCOPED_TRACE(testing::Message() << "allocation of " << failing << " bytes fails");
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(10), STATUS_SUCCESS);
    const size_t baseline = u.host.system.pool.OutstandingBlocks();
    u.host.system.pool.FailWhen([failing](size_t size, uint32_t) { return size == failing; });
    const ReadOutcome r = Read(u, 0, false);
    // The failures are cleared straight after the read, so the checks that follow allocate
    // normally.
    u.host.system.pool.ClearFailures();
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(r.gotImage);
    EXPECT_EQ(u.host.system.pool.OutstandingBlocks(), baseline) << u.host.system.pool.DescribeOutstanding();
    ExpectCaptureIdle(u);
  }
}

// The dump holds one little-endian four-byte entry per packet taken, in arrival order. Repeating
// packet 2 and skipping packet 2047 keeps the count at 2048, so the file is 8192 bytes long.
TEST(MemorySpaceRead, TheAddressDumpListsEveryPacketInTheOrderTaken) {
  VendorUnit u;
  ASSERT_EQ(u.StartProduct(10), STATUS_SUCCESS);
  u.ctx->SavePartialAddressDumpRequestsToFile = 1;  // as the setting would set it
  // As many packets as the read waits for (one twice, the last left out):
  // a stream with more would end the wait before the last one came.
  u.model->writeFaults.RepeatStreamPacket(2);
  u.model->writeFaults.SkipStreamPacket(2047);
  ASSERT_EQ(Read(u, 0, true).status, STATUS_SUCCESS);
  std::vector<std::string> dumps;
  for (const std::string& name : u.host.system.files.Names())
    if (name.find("PartialDumpElemFile_Num_") != std::string::npos) dumps.push_back(name);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].rfind("\\GLOBAL??\\C:\\PartialDumpElemFile_Num_", 0), 0u) << dumps[0];
  const Bytes contents = *u.host.system.files.Get(dumps[0]);
  ASSERT_EQ(contents.size(), 2048u * 4);
  // Rebuilds entry i from four little-endian bytes.
  auto at = [&contents](size_t i) {
    return contents[4 * i] | contents[4 * i + 1] << 8 | contents[4 * i + 2] << 16 | contents[4 * i + 3] << 24;
  };
  EXPECT_EQ(at(0), 0);
  EXPECT_EQ(at(2), 0x40);
  // Entries 2 and 3 both hold 0x40. Every later entry is shifted by one, so entry 4 holds 0x60 and
  // entry 2047 holds 0xFFC0.
  EXPECT_EQ(at(3), 0x40) << "the repeated packet, as it was taken";
  EXPECT_EQ(at(4), 0x60);
  EXPECT_EQ(at(2047), 0xFFC0);

  // A dump file that cannot be created changes nothing of the read.
  u.host.system.files.FailOpensContaining("PartialDumpElemFile", STATUS_ACCESS_DENIED);
  // The dump file cannot be opened here, yet the read still succeeds.
  EXPECT_EQ(Read(u, 0, false).status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace kxtest
