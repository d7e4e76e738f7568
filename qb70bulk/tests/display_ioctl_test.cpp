// The display module's control codes as a program sends them: through a
// handle on the device's interface, against the display product's bridge
// and chip. Buffers and counts that cannot work are refused before any
// traffic; a module that is not fitted is reported per code; the NVDS edits
// land byte for byte in the chip's store.
#include <atomic>
#include <cstring>

#include "core/ioctl_display_records.h"
#include "display/detection.h"
#include "display_fixture.h"
#include "kxdev/display_chip.h"

namespace kxtest {
namespace {

using kxsim::user::IoResult;

// These are the link values detection finds for the default module, and they match
// DisplayTest::UseDetectedLink's defaults.
constexpr ULONG kFreq = 16, kInitial = 9600, kTarget = 115200;

// AsBytes copies the record's raw memory, including any padding, which is what a program passes as
// the input buffer.
template <typename Record>
Bytes AsBytes(const Record& record) {
  Bytes bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  return bytes;
}

// FromBytes zero-fills any fields beyond a short output and ignores bytes past the record's size.
template <typename Record>
Record FromBytes(const Bytes& bytes) {
  Record record{};
  std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
  return record;
}

// With link set to false, the three link values stay 0. The driver must then use the detected link
// or detect it again, as the forgotten-module test shows.
BTDisplayQNOpParams Op(ULONG attempts, bool link = true) {
  BTDisplayQNOpParams p{};
  if (link) {
    p.UartFreqMHz = kFreq;
    p.InitialBaud = kInitial;
    p.TargetBaud = kTarget;
  }
  p.Attempts = attempts;
  p.RetryDelayMs = 100;
  return p;
}

BTDisplayQNTagParams TagOp(UCHAR tag, ULONG attempts = 5) {
  BTDisplayQNTagParams p{};
  p.Op = Op(attempts);
  p.Tag = tag;
  return p;
}

// TagWrite copies data into the fixed Data array, so data must fit that array. DataLength holds
// the byte count as a USHORT.
BTDisplayQNTagWriteParams TagWrite(UCHAR tag, const Bytes& data, ULONG writeAttempts = 5) {
  BTDisplayQNTagWriteParams p{};
  p.Op = Op(5);
  p.Tag = tag;
  std::memcpy(p.Data, data.data(), data.size());
  p.DataLength = static_cast<USHORT>(data.size());
  p.WriteAttempts = writeAttempts;
  p.WriteRetryDelayMs = 100;
  p.WriteBlockPostDelayMs = 10;
  return p;
}

BTDisplayQNTagEraseParams TagErase(UCHAR tag, ULONG writeAttempts = 5) {
  BTDisplayQNTagEraseParams p{};
  p.Op = Op(5);
  p.Tag = tag;
  p.WriteAttempts = writeAttempts;
  p.WriteRetryDelayMs = 100;
  p.WriteBlockPostDelayMs = 10;
  return p;
}

QB70_NVDS_ERASE_REQUEST StoreErase(ULONG attempts) { return {kFreq, kInitial, kTarget, attempts, 500}; }

// The request holds a whole image, so it is built on the heap. ImageLength is set independently of
// the image, which lets a case state 4095 bytes of a 4096-byte image.
Bytes StoreWrite(const Bytes& image, ULONG length, ULONG attempts = 5) {
  auto request = std::make_unique<QB70_NVDS_WRITE_REQUEST>();
  *request = {};
  request->UartFreqMHz = kFreq;
  request->InitialBaud = kInitial;
  request->TargetBaud = kTarget;
  std::memcpy(request->Image, image.data(), std::min<size_t>(image.size(), sizeof request->Image));
  request->ImageLength = length;
  request->Attempts = attempts;
  request->RetryDelayMs = 100;
  request->BlockPostDelayMs = 10;
  return AsBytes(*request);
}

// Cut truncates a serialized record to make an input that is too short.
Bytes Cut(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

class DisplayIoctlTest : public DisplayTest {
 protected:
  HANDLE handle = nullptr;

  void SetUp() override {
    DisplayTest::SetUp();
    // The fixture relies on the start having detected the default module; every test starts from
    // that state.
    ASSERT_EQ(aux->Detected, 1u);  // the start detected the module
    ASSERT_EQ(host.Open(device, &handle), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The handle is closed only if SetUp managed to open it.
    if (handle != nullptr) kxsim::user::CloseHandle(handle);
  }

  IoResult Call(ULONG code, const Bytes& input, size_t outputLength) {
    return kxsim::user::Control(handle, code, input, outputLength);
  }
  // Control transfers and bulk OUT packets since Mark().
  size_t Traffic() {
    size_t n = 0;
    for (const kxsim::UsbExchange& x : wheel->Port().Transcript())
      n += x.kind == kxsim::UsbExchange::Kind::Setup || x.kind == kxsim::UsbExchange::Kind::BulkOut;
    return n;
  }
  // If the output holds fewer than 4 bytes, WordOf returns 0xDEADBEEF, so a missing word cannot
  // pass as 0 or any small expected value.
  uint32_t WordOf(const IoResult& r) { return r.output.size() >= 4 ? FromBytes<uint32_t>(r.output) : 0xDEADBEEF; }
};

// Each case is checked for its status and for the absence of any control transfer or bulk OUT
// packet. After all cases, the store must still be the factory image and no long operation may be
// left counted.
TEST_F(DisplayIoctlTest, BuffersAndCountsThatCannotWorkAreRefusedBeforeAnyTraffic) {
  const Bytes factory = bridge->Nvds();
  struct Case {
    const char* what;
    ULONG code;
    Bytes input;
    size_t output;
    NTSTATUS status;
  };
  // Outputs: whole-store reads need 4096 bytes and record reads need 4112; one byte less is too
  // small. Any count of 101 attempts is refused, and so is a store-write length below the image
  // size.
  const Case cases[] = {
      {"store size, no output", 0x222054, {}, 0, STATUS_INVALID_PARAMETER},
      {"store size, 3 bytes", 0x222054, {}, 3, STATUS_INVALID_PARAMETER},
      {"whole store, output below the store", 0x222054, AsBytes(Op(5)), 4095, STATUS_BUFFER_TOO_SMALL},
      {"whole store, short record", 0x222054, Cut(AsBytes(Op(5)), 31), 4096, STATUS_BUFFER_TOO_SMALL},
      {"whole store, 101 attempts", 0x222054, AsBytes(Op(101)), 4096, STATUS_INVALID_PARAMETER},
      {"tag read, short record", 0x222058, Cut(AsBytes(TagOp(1)), 35), 4, STATUS_BUFFER_TOO_SMALL},
      {"tag read, 3-byte output", 0x222058, AsBytes(TagOp(1)), 3, STATUS_INVALID_PARAMETER},
      {"tag read, 101 attempts", 0x222058, AsBytes(TagOp(1, 101)), 4, STATUS_INVALID_PARAMETER},
      {"tag write, short record", 0x22205C, Cut(AsBytes(TagWrite(50, {1})), 315), 12, STATUS_BUFFER_TOO_SMALL},
      {"tag write, short output", 0x22205C, AsBytes(TagWrite(50, {1})), 11, STATUS_BUFFER_TOO_SMALL},
      {"tag write, 101 write attempts", 0x22205C, AsBytes(TagWrite(50, {1}, 101)), 12, STATUS_INVALID_PARAMETER},
      {"tag erase, short record", 0x222060, Cut(AsBytes(TagErase(2)), 55), 4, STATUS_BUFFER_TOO_SMALL},
      {"tag erase, 101 write attempts", 0x222060, AsBytes(TagErase(2, 101)), 4, STATUS_INVALID_PARAMETER},
      {"store erase, short record", 0x222064, Cut(AsBytes(StoreErase(5)), 19), 4, STATUS_BUFFER_TOO_SMALL},
      {"store erase, 101 attempts", 0x222064, AsBytes(StoreErase(101)), 4, STATUS_INVALID_PARAMETER},
      {"store write, short record", 0x222068, Cut(StoreWrite(factory, 4096), 4127), 12, STATUS_BUFFER_TOO_SMALL},
      {"store write, 4095 bytes of 4096", 0x222068, StoreWrite(factory, 4095), 12, STATUS_INVALID_PARAMETER},
      {"store write, 101 attempts", 0x222068, StoreWrite(factory, 4096, 101), 12, STATUS_INVALID_PARAMETER},
      {"record read, short output", 0x22206C, AsBytes(Op(5)), 4111, STATUS_BUFFER_TOO_SMALL},
      {"record read, 101 attempts", 0x222074, AsBytes(Op(101)), 4112, STATUS_INVALID_PARAMETER},
      {"tag record, short record", 0x222070, Cut(AsBytes(TagOp(1)), 35), 4112, STATUS_BUFFER_TOO_SMALL},
      {"tag record, 101 attempts", 0x222070, AsBytes(TagOp(1, 101)), 4112, STATUS_INVALID_PARAMETER},
      {"clock, 3 bytes", 0x222078, {}, 3, STATUS_BUFFER_TOO_SMALL},
      {"board revision, 3 bytes", 0x22207C, {}, 3, STATUS_BUFFER_TOO_SMALL},
      {"presence, 3 bytes", 0x222080, {}, 3, STATUS_BUFFER_TOO_SMALL},
      {"stress test, 3-byte input", 0x222098, {2, 0, 0}, 4, STATUS_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Mark clears the transcripts, so each case's traffic is counted on its own.
    Mark();
    const IoResult r = Call(c.code, c.input, c.output);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Traffic(), 0u);
  }
  EXPECT_EQ(bridge->Nvds(), factory);
  EXPECT_EQ(ctx->LongOperationCount, 0);
}

TEST_F(DisplayIoctlTest, AModuleNotFittedIsReportedByEveryCode) {
  bridge->FitModule(std::nullopt);
  const Bytes anyImage = NvdsImage().RequiredTags().Build();
  struct Case {
    ULONG code;
    Bytes input;
    size_t output;
    NTSTATUS status;
    size_t information;
    size_t resultAt;  // where the record holds 0x400050 (SIZE_MAX: no record)
  };
  // The whole-store and tag reads fail with STATUS_DEVICE_NOT_CONNECTED and return no record. The
  // write, erase and record codes succeed and report the absence in their result field at
  // resultAt.
  const Case cases[] = {
      {0x222054, AsBytes(Op(5)), 4096, STATUS_DEVICE_NOT_CONNECTED, 0, SIZE_MAX},
      {0x222058, AsBytes(TagOp(1)), 4, STATUS_DEVICE_NOT_CONNECTED, 0, SIZE_MAX},
      {0x22205C, AsBytes(TagWrite(50, {1, 2})), 12, STATUS_SUCCESS, 12, 4},
      {0x222060, AsBytes(TagErase(2)), 4, STATUS_SUCCESS, 4, 0},
      {0x222064, AsBytes(StoreErase(5)), 4, STATUS_SUCCESS, 4, 0},
      {0x222068, StoreWrite(anyImage, 4096), 12, STATUS_SUCCESS, 12, 4},
      {0x22206C, AsBytes(Op(5)), 4112, STATUS_SUCCESS, 4112, 4104},
      {0x222070, AsBytes(TagOp(1)), 4112, STATUS_SUCCESS, 4112, 4108},
      {0x222074, AsBytes(Op(5)), 4112, STATUS_SUCCESS, 4112, 4104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    Mark();
    // Stale bytes in the caller's buffer must not come back.
    const IoResult r = kxsim::user::Control(handle, c.code, c.input, c.output, Bytes(c.output, 0xA5));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, c.information);
    if (c.resultAt != SIZE_MAX) {
      ASSERT_EQ(r.output.size(), c.output);
      Bytes expected(c.output, 0);
      const ULONG absent = BTDISPLAY_RESULT_MODULE_ABSENT;
      std::memcpy(expected.data() + c.resultAt, &absent, 4);
      EXPECT_EQ(r.output, expected);
    }
    // One presence request, nothing for the chip.
    EXPECT_EQ(Requests(), (std::vector<std::tuple<uint8_t, uint16_t, uint16_t>>{{0x4D, 0, 0}}));
    // Only the presence request reaches the bus: no bulk OUT packet is sent to the chip.
    EXPECT_TRUE(BulkOut().empty());
  }
  // The store's size needs no module; the presence code says there is none.
  IoResult r = Call(0x222054, {}, 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(WordOf(r), 4096u);
  r = Call(0x222080, {}, 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(WordOf(r), 0u);
}

TEST_F(DisplayIoctlTest, LinkValuesAndTheirProductGates) {
  IoResult r = Call(0x222078, {}, 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(WordOf(r), 16u);  // the default module's chip clock, as the start detected it
  r = Call(0x22207C, {}, 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // The board revision is compared with the value the start stored in aux->BoardRevision.
  EXPECT_EQ(WordOf(r), aux->BoardRevision);
  r = Call(0x222080, {}, 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(WordOf(r), 1u);
  // When the presence request is stalled, the code returns a failure status rather than reporting
  // 0.
  bridge->StallRequests(1);  // the presence request itself fails
  EXPECT_NE(Call(0x222080, {}, 4).status, STATUS_SUCCESS);

}

// Other products: the clock and presence only on the display product, the
// board revision also on product 19; refused before the buffers are looked at.
TEST(DisplayIoctlGates, OtherProductsRefuseTheDisplayProductsValues) {
  // Products 1 and 19 refuse the clock and presence codes even with a 0-byte output, which shows
  // the product check comes before the buffer checks. Product 19 does answer the board revision.
  for (ULONG type : {1u, 19u}) {
    SCOPED_TRACE(type);
    // Each product type gets its own freshly started unit and handle.
    auto unit = std::make_unique<TransportUnit>();
    ASSERT_EQ(unit->Start(type), STATUS_SUCCESS);
    HANDLE h = nullptr;
    ASSERT_EQ(unit->host.Open(unit->device, &h), STATUS_SUCCESS);
    EXPECT_EQ(kxsim::user::Control(h, 0x222078, {}, 4).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(kxsim::user::Control(h, 0x222080, {}, 4).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(kxsim::user::Control(h, 0x222080, {}, 0).status, STATUS_INVALID_DEVICE_REQUEST);
    const IoResult revision = kxsim::user::Control(h, 0x22207C, {}, 4);
    EXPECT_EQ(revision.status, type == 19 ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(kxsim::user::CloseHandle(h), STATUS_SUCCESS);
  }
}

TEST_F(DisplayIoctlTest, WholeStoreReads) {
  const Bytes factory = bridge->Nvds();
  ASSERT_EQ(factory.size(), 4096u);

  IoResult r = Call(0x222054, {}, 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(WordOf(r), 4096u);

  // The raw store read returns exactly the chip's 4096 bytes.
  r = Call(0x222054, AsBytes(Op(5)), 4096);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.output, factory);

  // Both record codes fill the same QB70_NVDS_READ_RECORD. Its CRC is ChipCrc16 over the whole
  // image.
  for (ULONG code : {0x22206Cu, 0x222074u}) {
    SCOPED_TRACE(code);
    r = Call(code, AsBytes(Op(5)), 4112);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.information, 4112u);
    const auto record = FromBytes<QB70_NVDS_READ_RECORD>(r.output);
    EXPECT_EQ(Bytes(record.Image, record.Image + 4096), factory);
    EXPECT_EQ(record.ImageLength, 4096u);
    EXPECT_EQ(record.Crc, kxdev::ChipCrc16(factory.data(), factory.size()));
    EXPECT_EQ(record.ResultCode, BTDISPLAY_RESULT_SUCCESS);
    EXPECT_EQ(record.Valid, 1);
  }

  // No attempt at all is no image, never success.
  r = Call(0x222074, AsBytes(Op(0)), 4112);
  EXPECT_EQ(FromBytes<QB70_NVDS_READ_RECORD>(r.output).ResultCode, BTDISPLAY_RESULT_WRONG_LENGTH);
  // A record without a target rate gets all three link parameters and the
  // default timing, whatever it set itself.
  BTDisplayQNOpParams partial = Op(0);
  partial.TargetBaud = 0;
  r = Call(0x222074, AsBytes(partial), 4112);
  // The same zero attempts now succeed, because a record without a target rate gets the default
  // timing in place of its own.
  EXPECT_EQ(FromBytes<QB70_NVDS_READ_RECORD>(r.output).ResultCode, BTDISPLAY_RESULT_SUCCESS);

  // A presence request that fails counts as a module fitted.
  bridge->StallRequests(1);
  // A stalled presence request is taken as a fitted module, so the read goes ahead and succeeds.
  r = Call(0x222074, AsBytes(Op(5)), 4112);
  EXPECT_EQ(FromBytes<QB70_NVDS_READ_RECORD>(r.output).ResultCode, BTDISPLAY_RESULT_SUCCESS);
  EXPECT_EQ(ctx->LongOperationCount, 0);
}

TEST_F(DisplayIoctlTest, ARequestsDumpFlagWritesAFileOnlyWhenTheSettingAllowsIt) {
  BTDisplayQNOpParams p = Op(5);
  p.DumpToFile = 1;
  // The file names are read from the same host on each pass, so they accumulate. The loop must run
  // 0 before 1; in the other order, both passes would count the one file.
  for (ULONG allowed : {0u, 1u}) {
    SCOPED_TRACE(allowed);
    ctx->NvdsDumpFilesAllowed = allowed;
    const IoResult r = Call(0x222074, AsBytes(p), 4112);
    ASSERT_EQ(FromBytes<QB70_NVDS_READ_RECORD>(r.output).ResultCode, BTDISPLAY_RESULT_SUCCESS);
    size_t dumps = 0;
    // A dump file is recognised by its name prefix.
    for (const std::string& name : host.system.files.Names())
      dumps += name.rfind("\\GLOBAL??\\C:\\NVDS_Read_Op_", 0) == 0;
    EXPECT_EQ(dumps, allowed);
  }
}

TEST_F(DisplayIoctlTest, AStoreReadOnceTheModuleWasForgottenDetectsItAgain) {
  aux->Detected = 0;
  aux->UartFreqMHz = aux->InitialBaud = aux->TargetBaud = 0;
  // With detection cleared and no link values in the request, the read runs detection again, which
  // sets Detected and the 16 MHz clock.
  IoResult r = Call(0x222074, AsBytes(Op(5, false)), 4112);
  EXPECT_EQ(FromBytes<QB70_NVDS_READ_RECORD>(r.output).ResultCode, BTDISPLAY_RESULT_SUCCESS);
  EXPECT_EQ(aux->Detected, 1u);
  EXPECT_EQ(aux->UartFreqMHz, 16u);

  // A chip that never answers leaves no link parameters to use.
  aux->Detected = 0;
  aux->UartFreqMHz = aux->InitialBaud = aux->TargetBaud = 0;
  bridge->chipFaults.SetSilent(true);
  r = Call(0x22205C, AsBytes([] {
             BTDisplayQNTagWriteParams p = TagWrite(50, {1});
             p.Op.TargetBaud = 0;
             return p;
           }()),
           12);
  // A chip that never answers still lets the request succeed; the failure is
  // BTDISPLAY_RESULT_NO_CHIP in the result record.
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(FromBytes<QB70_NVDS_WRITE_RESULT>(r.output).ResultCode, BTDISPLAY_RESULT_NO_CHIP);
  aux->Detected = 0;
  // With nothing detected and an all-zero record, the tag read is refused at the request level
  // with STATUS_INVALID_DEVICE_STATE.
  EXPECT_EQ(Call(0x222058, AsBytes(BTDisplayQNTagParams{}), 4).status, STATUS_INVALID_DEVICE_STATE);
}

TEST_F(DisplayIoctlTest, TaggedEditsLandInTheChipsStore) {
  const Bytes factory = bridge->Nvds();
  const Bytes data = {0xC0, 0xFF, 0xEE, 0x01, 0x02};

  // Write tag 50: a new record at the end of the chain.
  IoResult r = Call(0x22205C, AsBytes(TagWrite(50, data)), 12);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  auto written = FromBytes<QB70_NVDS_WRITE_RESULT>(r.output);
  EXPECT_EQ(written.ResultCode, BTDISPLAY_RESULT_SUCCESS);
  // BytesWritten counts the tag's data bytes (5), not the padded record.
  EXPECT_EQ(written.BytesWritten, data.size());
  const Bytes stored = bridge->Nvds();
  // The CRC covers the whole 4096-byte store after the write.
  EXPECT_EQ(written.Crc, kxdev::ChipCrc16(stored.data(), stored.size()));
  // Only the free space changed: the record, padded to 4 with 0xFF.
  const size_t tail = [&] {
    size_t end = factory.size();
    while (end > 0 && factory[end - 1] == 0xFF) --end;
    return (end + 3) / 4 * 4;
  }();
  Bytes expected = factory;
  // The record is tag 50, status 0x06, length 5 as two little-endian bytes, the data, then three
  // 0xFF bytes to fill 12 bytes.
  const Bytes record = {50, 0x06, 5, 0, 0xC0, 0xFF, 0xEE, 0x01, 0x02, 0xFF, 0xFF, 0xFF};
  std::copy(record.begin(), record.end(), expected.begin() + static_cast<long>(tail));
  EXPECT_EQ(stored, expected);

  // Read it back: its length, its data, and the fixed record.
  r = Call(0x222058, AsBytes(TagOp(50)), 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // A 4-byte output gets the tag's data length instead of the data.
  EXPECT_EQ(WordOf(r), 5u);
  r = Call(0x222058, AsBytes(TagOp(50)), 64);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // With room for the data, the output is exactly the 5 data bytes.
  EXPECT_EQ(r.output, data);
  r = Call(0x222070, AsBytes(TagOp(50)), 4112);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  const auto tagRecord = FromBytes<QB70_NVDS_TAG_READ_RECORD>(r.output);
  EXPECT_EQ(tagRecord.Tag, 50);
  EXPECT_EQ(Bytes(tagRecord.Data, tagRecord.Data + 5), data);
  EXPECT_EQ(tagRecord.DataLength, 5u);
  // The store has not changed since the write, so the image CRC equals the write's CRC.
  EXPECT_EQ(tagRecord.ImageCrc, written.Crc);
  EXPECT_EQ(tagRecord.ResultCode, BTDISPLAY_RESULT_SUCCESS);

  // Erase it: the store is the factory's again.
  r = Call(0x222060, AsBytes(TagErase(50)), 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(WordOf(r), BTDISPLAY_RESULT_SUCCESS);
  // Erasing restores the store byte for byte, so the record's space is 0xFF again.
  EXPECT_EQ(bridge->Nvds(), factory);

  // A tag that is not there: never a success.
  EXPECT_EQ(Call(0x222058, AsBytes(TagOp(50)), 4).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Call(0x222058, AsBytes(TagOp(50)), 64).status, STATUS_UNSUCCESSFUL);
  r = Call(0x222070, AsBytes(TagOp(50)), 4112);
  EXPECT_EQ(FromBytes<QB70_NVDS_TAG_READ_RECORD>(r.output).ResultCode, BTDISPLAY_RESULT_TAG_NOT_FOUND);
  r = Call(0x222060, AsBytes(TagErase(50)), 4);
  // Erasing a tag that is not there fails and leaves the store unchanged.
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(bridge->Nvds(), factory);
  EXPECT_EQ(ctx->LongOperationCount, 0);
}

TEST_F(DisplayIoctlTest, WholeStoreEraseAndWrite) {
  const Bytes factory = bridge->Nvds();
  IoResult r = Call(0x222064, AsBytes(StoreErase(5)), 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(WordOf(r), BTDISPLAY_RESULT_SUCCESS);
  // A whole-store erase leaves all 4096 bytes at 0xFF.
  EXPECT_EQ(bridge->Nvds(), Bytes(4096, 0xFF));

  const Bytes image = NvdsImage().RequiredTags().Record(60, {9, 8, 7}).Build();
  r = Call(0x222068, StoreWrite(image, 4096), 12);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  const auto result = FromBytes<QB70_NVDS_WRITE_RESULT>(r.output);
  EXPECT_EQ(result.ResultCode, BTDISPLAY_RESULT_SUCCESS);
  EXPECT_EQ(result.BytesWritten, 4096u);
  EXPECT_EQ(result.Crc, kxdev::ChipCrc16(image.data(), image.size()));
  EXPECT_EQ(bridge->Nvds(), image);
  // This check makes sure the write actually changed the store rather than matching the factory
  // image by chance.
  EXPECT_NE(image, factory);
}

TEST_F(DisplayIoctlTest, LongOperationCountIsRaisedWhileTheStoreIsRead) {
  // Looked at 50 ms (virtual) into a whole-store read, which takes longer.
  std::atomic<LONG> during{-1};
  host.system.scheduler.ScheduleAfter(kxsim::Ms(50), [&] {
    during = InterlockedCompareExchange(&ctx->LongOperationCount, 0, 0);
  });
  const kxsim::Ticks start = Now();
  const IoResult r = Call(0x222074, AsBytes(Op(5)), 4112);
  EXPECT_EQ(FromBytes<QB70_NVDS_READ_RECORD>(r.output).ResultCode, BTDISPLAY_RESULT_SUCCESS);
  // The read outlasts 50 ms, so the callback ran while the read was in progress.
  ASSERT_GT(Now() - start, kxsim::Ms(50));
  EXPECT_EQ(during.load(), 1);
  // The count is back to 0 once the read finishes.
  EXPECT_EQ(ctx->LongOperationCount, 0);
}

TEST_F(DisplayIoctlTest, StressTestThroughItsCode) {
  // The low 16 bits give 2 rounds, and bit 16 is set. A result word of 0 means no round failed.
  const uint32_t twoRoundsRestore = 2 | (1u << 16);
  IoResult r = Call(0x222098, AsBytes(twoRoundsRestore), 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 4u);
  EXPECT_EQ(WordOf(r), 0u);
  r = Call(0x222098, AsBytes(uint32_t{0}), 4);  // no rounds
  // Zero rounds does nothing, and the result word reports BTDISPLAY_STRESS_FAILED_TO_START.
  EXPECT_EQ(WordOf(r), BTDISPLAY_STRESS_FAILED_TO_START);
}

}  // namespace
}  // namespace kxtest
