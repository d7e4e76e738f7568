// The NVDS store through the link, against the chip model: whole-store
// read, erase and write with their attempts, and the tagged records, with
// the image on the chip checked byte for byte afterwards.
#include <functional>
#include <string>

#include "display_fixture.h"
#include "kxdev/display_chip.h"

namespace kxtest {
namespace {

// The store the tagged tests start from: every required tag, tag 2 with 4
// bytes, tag 7 with 3 bytes and a status byte of its own, tag 15 with 16.
NvdsImage BaseImage(Bytes tag2 = {0x21, 0x22, 0x23, 0x24}, Bytes tag7 = {0x71, 0x72, 0x73},
                    Bytes tag15 = Bytes(16, 0x15), std::optional<Bytes> tag42 = std::nullopt) {
  // The records go in tag order 1–5, 7, 11–19, then 100, with tag 42 only when given. Tag 42
  // therefore lands last, matching where a new tag is appended. Tag 7 gets 0x07 as its status
  // byte.
  NvdsImage image;
  image.Record(1, {0x3C, 0x5A, 0x11, 0x0E, 0x08, 0x00}).Record(2, tag2).Record(3, {3, 3}).Record(4, {4, 4});
  image.Record(5, {5, 5}).Record(7, tag7, 0x07);
  for (uint8_t tag = 11; tag <= 19; ++tag) image.Record(tag, tag == 15 ? tag15 : Bytes{tag, tag});
  image.Record(100, {0x07, 0x02, 0x31, 0x00});
  if (tag42) image.Record(42, *tag42);
  return image;
}

class NvdsStoreTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // Every test in this fixture starts from a detected link.
    UseDetectedLink();
  }

  // A whole-store read with attempts, link brought up and taken down.
  Bytes ReadStore(BTDisplayQNOpParams params, NTSTATUS* status, ULONG* result) {
    // The call allocates the image itself and may leave it null. The bytes are copied out before
    // the pool block is freed with the driver's tag.
    UCHAR* image = nullptr;
    ULONG length = 0;
    *status = BTDisplayQNReadNVDSWithRetryDelays(wdf, &params, TRUE, TRUE, &image, 4096, &length, result);
    Bytes bytes;
    if (image != nullptr) {
      bytes.assign(image, image + length);
      ExFreePoolWithTag(image, QB70_POOL_TAG);
    }
    return bytes;
  }

  BTDisplayQNTagWriteParams WriteParams(uint8_t tag, const Bytes& data, ULONG writeAttempts = 5) {
    BTDisplayQNTagWriteParams p{};
    // The tagged write reuses the standard read settings for its read of the store. Its attempt
    // count is set separately, with 100 ms between attempts and 10 ms after each block.
    p.Op = ReadParams();
    p.Tag = tag;
    std::copy(data.begin(), data.end(), p.Data);
    p.DataLength = static_cast<USHORT>(data.size());
    p.WriteAttempts = writeAttempts;
    p.WriteRetryDelayMs = 100;
    p.WriteBlockPostDelayMs = 10;
    return p;
  }

  struct Outcome {
    NTSTATUS status;
    ULONG result;
    ULONG written;
    USHORT crc;
  };
  Outcome WriteTag(BTDisplayQNTagWriteParams p) {
    Outcome o{};
    // The skip-validation flags are passed from the params, so a case can turn off the check
    // before the write, the check after it, or both.
    o.status = BTDisplayQNWriteTaggedDataToNVDS(wdf, &p, TRUE, TRUE, p.SkipValidationBefore, p.SkipValidationAfter,
                                                &o.written, &o.result, &o.crc);
    return o;
  }
  Outcome EraseTag(uint8_t tag) {
    BTDisplayQNTagEraseParams p{};
    p.Op = ReadParams();
    p.Tag = tag;
    p.WriteAttempts = 5;
    p.WriteRetryDelayMs = 100;
    p.WriteBlockPostDelayMs = 10;
    Outcome o{};
    o.status = BTDisplayQNEraseTaggedDataFromNVDS(wdf, &p, &o.written, &o.result);
    return o;
  }
  // The CRC comes from the chip model's own routine, which gives an independent check of the CRC
  // the driver reports.
  static USHORT Crc(const Bytes& image) { return kxdev::ChipCrc16(image.data(), image.size()); }
  // The data of every write-block command the chip took, in order.
  Bytes BlocksWritten() {
    Bytes data;
    // Frames with command 0x45 are write blocks. Their payloads, joined in order, are compared
    // against whole images, so each payload is just block data.
    for (const auto& [command, payload] : Frames())
      if (command == 0x45) data.insert(data.end(), payload.begin(), payload.end());
    return data;
  }
};

TEST_F(NvdsStoreTest, WholeStoreReadReturnsTheChipsImage) {
  Mark();
  // The timer request count is recorded first so the test can show the read asked for the fine
  // timer at least once.
  const auto timerRequests = host.system.TimerResolutionState().setRequests;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG result = 0;
  const Bytes image = ReadStore(ReadParams(), &status, &result);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(result, BTDISPLAY_RESULT_SUCCESS);
  EXPECT_EQ(image, bridge->Nvds());
  EXPECT_EQ(image, kxdev::FactoryNvdsImage({}));
  // The divisor on connecting, the three information words, the start
  // address, then sixteen reads of 256 bytes.
  std::vector<uint8_t> commands = {0x34, 0x36, 0x37, 0x38, 0x3B};
  // Five setup commands come first, then 16 reads of 256 bytes, making 4096 in all.
  commands.insert(commands.end(), 16, 0x46);
  EXPECT_EQ(FrameCommands(), commands);
  for (const auto& [command, payload] : Frames())
    if (command == 0x46) {
      // Every read frame carries the same four payload bytes.
      EXPECT_EQ(payload, (Bytes{0x00, 0x01, 0x00, 0x00}));
    }
  EXPECT_FALSE(LinkUp());
  // The fine timer was asked for and given back.
  EXPECT_GT(host.system.TimerResolutionState().setRequests, timerRequests);
  EXPECT_FALSE(host.system.TimerResolutionState().raised);
}

TEST_F(NvdsStoreTest, ReadsWithoutAnImage) {
  Mark();
  ULONG length = 0, result = 0;
  // With no buffer and a length of 0, the call succeeds and reports the 4096 bytes it would need.
  EXPECT_EQ(BTDisplayQNReadNVDS(wdf, 16, 9600, 115200, TRUE, TRUE, FALSE, FALSE, nullptr, 0, &length, &result),
            STATUS_SUCCESS);
  EXPECT_EQ(length, 4096u);
  // No attempt: nothing read, and that is no success.
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // With zero attempts nothing is read and nothing is sent. The status is still STATUS_SUCCESS,
  // and the failure shows only in the result.
  EXPECT_TRUE(ReadStore(ReadParams(0), &status, &result).empty());
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(result, BTDISPLAY_RESULT_WRONG_LENGTH);
  EXPECT_TRUE(bridge->Transcript().empty());
}

TEST_F(NvdsStoreTest, ReadsAtTheSlowerTargetRateAndThroughAChipReset) {
  struct Case {
    const char* name;
    ULONG targetBaud;
    int resetAtFrame;  // 0: none
  };
  for (const Case& c : {Case{"57600", 57600, 0}, Case{"chip resets in the middle", 115200, 12}}) {
    SCOPED_TRACE(c.name);
    UseDetectedLink(16, 9600, c.targetBaud);
    // A reset at frame 12 falls in the middle of the block reads. A value of 0 means no reset.
    bridge->chipFaults.ResetAtFrame(c.resetAtFrame);
    Mark();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG result = 0;
    EXPECT_EQ(ReadStore(ReadParams(), &status, &result), bridge->Nvds());
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(result, BTDISPLAY_RESULT_SUCCESS);
    size_t midway = 0;
    // Only resets noted as happening during a command are counted, so the reset the fault caused
    // is counted once.
    for (const DisplayEvent& e : Events(DisplayEvent::Kind::ChipReset)) midway += e.note == "reset during a command";
    EXPECT_EQ(midway, c.resetAtFrame != 0 ? 1u : 0u);
    EXPECT_EQ(RequestCount(0x48, 0xDBDB), c.resetAtFrame != 0 ? 2u : 1u);  // the attempt after the reset reconnects
  }
}

TEST_F(NvdsStoreTest, TaggedWritesLeaveTheExpectedImage) {
  const Bytes twelve = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
  struct Case {
    const char* name;
    uint8_t tag;
    Bytes data;
    Bytes after;  // the whole store afterwards
  };
  const Case cases[] = {
      // Every record behind tag 2 moves up by 8 bytes; the header stays.
      {"grow tag 2 from 4 to 12 bytes", 2, twelve, BaseImage(twelve).Build()},
      // Moved down; the end is free space again.
      {"shrink tag 15 from 16 to 5 bytes",
       15,
       {1, 2, 3, 4, 5},
       BaseImage({0x21, 0x22, 0x23, 0x24}, {0x71, 0x72, 0x73}, {1, 2, 3, 4, 5}).Build()},
      // In place: the fourth padded byte is 0xFF and the status byte 0x07 stays.
      {"same length", 7, {0x01, 0x02, 0x03}, BaseImage({0x21, 0x22, 0x23, 0x24}, {0x01, 0x02, 0x03}).Build()},
      {"new tag at the tail",
       42,
       {0x42},
       BaseImage({0x21, 0x22, 0x23, 0x24}, {0x71, 0x72, 0x73}, Bytes(16, 0x15), Bytes{0x42}).Build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is reset to the base image before each case, so each expected image is built from
    // the same starting point.
    bridge->SetNvds(BaseImage().Build());
    Mark();
    // Every tagged write erases the whole store and rewrites all 4096 bytes. Growing tag 2 from
    // padded 4 to 12 bytes shifts everything after it by 8.
    const Outcome o = WriteTag(WriteParams(c.tag, c.data));
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    EXPECT_EQ(o.result, BTDISPLAY_RESULT_SUCCESS);
    EXPECT_EQ(o.written, c.data.size());
    EXPECT_EQ(bridge->Nvds(), c.after);
    // The reported CRC is that of the whole image after the write.
    EXPECT_EQ(o.crc, Crc(c.after));
    // Read, then one erase of the store, then the whole image in 16 blocks.
    std::vector<uint8_t> commands = FrameCommands();
    // Everything before the erase is the read of the store. From the erase on, the test expects
    // exactly the erase, two setup commands and 16 block writes.
    const auto erase = std::find(commands.begin(), commands.end(), 0x42);
    ASSERT_NE(erase, commands.end());
    std::vector<uint8_t> writeCommands = {0x42, 0x39, 0x3B};
    writeCommands.insert(writeCommands.end(), 16, 0x45);
    EXPECT_EQ(std::vector<uint8_t>(erase, commands.end()), writeCommands);
    EXPECT_EQ(BlocksWritten(), c.after);
    EXPECT_FALSE(LinkUp());
  }
}

TEST_F(NvdsStoreTest, AShrinkOfAFullStoreFreesItsEnd) {
  // Records up to the last byte, the last one's data ending in 0xFF.
  NvdsImage full = BaseImage();
  // The filler leaves room for its own 4-byte header, so the chain ends exactly at byte 4096.
  Bytes filler(4096 - full.Used() - 4, 0x5A);
  // The last data byte is 0xFF, so the store's final byte looks erased even though a record uses
  // it.
  filler.back() = 0xFF;
  full.Record(60, filler);
  ASSERT_EQ(full.Used(), 4096u);
  bridge->SetNvds(full.Build());
  // Shrinking tag 15 from 16 to 4 bytes moves tag 60 down 12 bytes and leaves the last 12 bytes
  // erased.
  const Outcome o = WriteTag(WriteParams(15, {1, 2, 3, 4}));
  EXPECT_EQ(o.result, BTDISPLAY_RESULT_SUCCESS);
  NvdsImage after = BaseImage({0x21, 0x22, 0x23, 0x24}, {0x71, 0x72, 0x73}, {1, 2, 3, 4});
  after.Record(60, filler);
  EXPECT_EQ(bridge->Nvds(), after.Build());  // the 12 bytes freed at the end are 0xFF
}

TEST_F(NvdsStoreTest, AFullStoreTakesNoNewOrLongerRecord) {
  NvdsImage image = BaseImage();
  // Here the filler does not end in 0xFF, so the last byte is used and the store is full.
  image.Record(60, Bytes(4096 - image.Used() - 4, 0x5A));
  const Bytes full = image.Build();
  struct Case {
    const char* name;
    uint8_t tag;
    Bytes data;
    ULONG result;
  };
  const Case cases[] = {
      {"new record", 42, {1}, BTDISPLAY_RESULT_NO_ROOM},
      {"longer record", 2, {1, 2, 3, 4, 5}, BTDISPLAY_RESULT_NO_ROOM},
      {"same length", 2, {9, 9, 9, 9}, BTDISPLAY_RESULT_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge->SetNvds(full);
    Mark();
    const Outcome o = WriteTag(WriteParams(c.tag, c.data));
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    EXPECT_EQ(o.result, c.result);
    // A write that does not fit is refused as NO_ROOM before any erase; only the same-length
    // rewrite erases the store.
    EXPECT_EQ(FrameCount(0x42), c.result == BTDISPLAY_RESULT_SUCCESS ? 1 : 0);
  }
  Bytes after = full;
  // The first record starts at 4, and tag 1 takes 4 + 8, so tag 2's header is at 16 and its data
  // at 20.
  std::fill_n(after.begin() + 20, 4, 9);  // tag 2's data, behind the header and tag 1
  EXPECT_EQ(bridge->Nvds(), after);
}

TEST_F(NvdsStoreTest, InvalidStoresAreRefusedOrRepaired) {
  Bytes stray = BaseImage().Build();
  // A stray byte at 3001 is repaired during validation, so the write goes ahead and the result
  // carries no trace of it.
  stray[3001] = 0x00;
  Bytes noTag12 = NvdsImage()
                      .Record(1, {1})
                      .Record(2, {2})
                      .Record(3, {3})
                      .Record(4, {4})
                      .Record(5, {5})
                      .Record(11, {11})
                      .Record(13, {13})
                      .Record(14, {14})
                      .Record(15, {15})
                      .Record(16, {16})
                      .Record(17, {17})
                      .Record(18, {18})
                      .Record(19, {19})
                      .Build();
  struct Case {
    const char* name;
    Bytes image;
    bool skipBefore;
    ULONG result;
    Bytes after;
  };
  const Case cases[] = {
      {"tag 12 missing", noTag12, false, BTDISPLAY_RESULT_IMAGE_INVALID, noTag12},
      {"erased store", Bytes(4096, 0xFF), false, BTDISPLAY_RESULT_IMAGE_INVALID, Bytes(4096, 0xFF)},
      {"erased store, not validated", Bytes(4096, 0xFF), true, BTDISPLAY_RESULT_BAD_GEOMETRY, Bytes(4096, 0xFF)},
      {"stray byte in the free space", stray, false, BTDISPLAY_RESULT_SUCCESS,
       BaseImage({0x21, 0x22, 0x23, 0x24}, {0x77, 0x77, 0x77}).Build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge->SetNvds(c.image);
    BTDisplayQNTagWriteParams p = WriteParams(7, {0x77, 0x77, 0x77});
    // The read is told to skip validation too. An erased store then reaches the write unchecked,
    // which refuses it for bad geometry, and the store is left unchanged.
    p.Op.SkipValidation = c.skipBefore;  // the read does not validate either
    p.SkipValidationBefore = c.skipBefore;
    Mark();
    const Outcome o = WriteTag(p);
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(bridge->Nvds(), c.after);
  }
}

TEST_F(NvdsStoreTest, ARewriteWhoseEveryAttemptFailsPutsTheImageReadBack) {
  const Bytes original = BaseImage().Build();
  bridge->SetNvds(original);
  // The first block fails in each of the two attempts. The driver then erases once more and writes
  // back the image it read, giving three erases.
  bridge->chipFaults.FailWrites(2);  // the first block of both attempts
  Mark();
  const Outcome o = WriteTag(WriteParams(2, {1, 2, 3, 4, 5, 6, 7, 8}, 2));
  EXPECT_EQ(o.status, STATUS_SUCCESS);
  EXPECT_EQ(o.result, BTDISPLAY_RESULT_BLOCK_WRITE_FAILED);
  EXPECT_EQ(o.written, 0u);
  // On failure, the written count and the CRC are both reported as 0.
  EXPECT_EQ(o.crc, 0u);
  EXPECT_EQ(bridge->Nvds(), original);
  EXPECT_EQ(FrameCount(0x42), 3);  // two attempts and the restore
}

TEST_F(NvdsStoreTest, TaggedErase) {
  const Bytes original = BaseImage().Build();
  bridge->SetNvds(original);
  Mark();
  // The written count is 3, the length of tag 7's data. The records after tag 7 close up the gap.
  Outcome o = EraseTag(7);
  EXPECT_EQ(o.status, STATUS_SUCCESS);
  EXPECT_EQ(o.result, BTDISPLAY_RESULT_SUCCESS);
  EXPECT_EQ(o.written, 3u);
  NvdsImage without;
  without.Record(1, {0x3C, 0x5A, 0x11, 0x0E, 0x08, 0x00}).Record(2, {0x21, 0x22, 0x23, 0x24}).Record(3, {3, 3});
  without.Record(4, {4, 4}).Record(5, {5, 5});
  for (uint8_t tag = 11; tag <= 19; ++tag) without.Record(tag, tag == 15 ? Bytes(16, 0x15) : Bytes{tag, tag});
  without.Record(100, {0x07, 0x02, 0x31, 0x00});
  EXPECT_EQ(bridge->Nvds(), without.Build());
  EXPECT_FALSE(LinkUp());

  Mark();
  // Erasing a tag that is gone fails with STATUS_UNSUCCESSFUL, unlike tagged writes and reads,
  // which report failure only in the result. No erase is sent.
  o = EraseTag(7);
  EXPECT_EQ(o.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(o.result, BTDISPLAY_RESULT_TAG_NOT_FOUND);
  EXPECT_EQ(o.written, 0u);
  EXPECT_EQ(FrameCount(0x42), 0);
  EXPECT_FALSE(LinkUp());
}

TEST_F(NvdsStoreTest, TaggedRead) {
  const Bytes image = BaseImage().Build();
  bridge->SetNvds(image);
  struct Case {
    const char* name;
    uint8_t tag;
    ULONG destinationSize;
    ULONG attempts;
    ULONG result;
    ULONG length;
  };
  const Case cases[] = {
      {"found", 1, 8, 5, BTDISPLAY_RESULT_SUCCESS, 6},
      {"length only", 15, 0, 5, BTDISPLAY_RESULT_SUCCESS, 16},
      {"destination too small", 15, 8, 5, BTDISPLAY_RESULT_NO_ROOM, 0},
      {"not there", 42, 8, 5, BTDISPLAY_RESULT_TAG_NOT_FOUND, 0},
      {"no read attempt", 1, 8, 0, BTDISPLAY_RESULT_WRONG_LENGTH, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BTDisplayQNTagParams p{};
    p.Op = ReadParams(c.attempts);
    p.Tag = c.tag;
    UCHAR destination[8] = {};
    ULONG length = 99, result = 0;
    USHORT crc = 0;
    EXPECT_EQ(BTDisplayQNReadTaggedDataFromNVDS(wdf, &p, c.destinationSize != 0 ? destination : nullptr,
                                                c.destinationSize, &length, &crc, &result),
              STATUS_SUCCESS);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(length, c.length);
    // The CRC of the read image is reported whenever a read took place, even when the tag is
    // missing or does not fit. With zero attempts it stays 0.
    EXPECT_EQ(crc, c.attempts != 0 ? Crc(image) : 0);
    if (c.length == 6) {
      EXPECT_EQ(Bytes(destination, destination + 6), (Bytes{0x3C, 0x5A, 0x11, 0x0E, 0x08, 0x00}));
    }
    EXPECT_FALSE(LinkUp());
  }
}

TEST_F(NvdsStoreTest, WholeStoreEraseAndWrite) {
  ULONG result = 0;
  // The whole-store erase takes five attempts 100 ms apart and leaves all 4096 bytes as 0xFF.
  EXPECT_EQ(BTDisplayQNEraseNVDSWithRetryDelays(wdf, 16, 9600, 115200, 5, 100, &result), STATUS_SUCCESS);
  EXPECT_EQ(result, BTDISPLAY_RESULT_SUCCESS);
  EXPECT_EQ(bridge->Nvds(), Bytes(4096, 0xFF));
  EXPECT_FALSE(LinkUp());

  // One attempt from a link that is down: the connect flag is honoured.
  const Bytes image = BaseImage().Build();
  Mark();
  ULONG written = 0;
  // There is a single attempt, and the TRUE flags let the call connect and disconnect on its own.
  EXPECT_EQ(BTDisplayQNWriteNVDSWithRetryDelays(wdf, 16, 9600, 115200, TRUE, TRUE, 1, 100, 0, 10, image.data(), 4096,
                                                &written, &result),
            STATUS_SUCCESS);
  EXPECT_EQ(result, BTDISPLAY_RESULT_SUCCESS);
  EXPECT_EQ(written, 4096u);
  EXPECT_EQ(bridge->Nvds(), image);
  EXPECT_FALSE(LinkUp());
  // Each block was paced: no byte was lost in the bridge.
  EXPECT_EQ(bridge->Snapshot().overruns, 0u);
  EXPECT_EQ(BlocksWritten(), image);
  // The chip programs a block before it takes the next.
  const auto frames = Events(DisplayEvent::Kind::Frame);
  const auto blocks =
      std::count_if(frames.begin(), frames.end(), [](const DisplayEvent& e) { return e.command == 0x45; });
  // Exactly 16 block frames reach the chip, one per 256-byte block of the image.
  EXPECT_EQ(blocks, 16);
}

TEST_F(NvdsStoreTest, ArgumentsThatCannotWorkAreRefusedBeforeAnyTraffic) {
  const Bytes image = BaseImage().Build();
  UCHAR block[260] = {};
  struct Case {
    const char* name;
    std::function<NTSTATUS(ULONG*)> call;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"block of 6 bytes",
       [&](ULONG* r) {
         ULONG w = 0;
         // Both a 6-byte block and a 260-byte block are refused before the link is touched.
         return BTDisplayQNWriteData(wdf, 16, 9600, 115200, 500, 0, block, 6, &w, r);
       },
       STATUS_INVALID_DEVICE_REQUEST},
      {"block of 260 bytes",
       [&](ULONG* r) {
         ULONG w = 0;
         return BTDisplayQNWriteData(wdf, 16, 9600, 115200, 500, 0, block, 260, &w, r);
       },
       STATUS_INVALID_DEVICE_REQUEST},
      {"image of 4095 bytes",
       [&](ULONG* r) {
         ULONG w = 0;
         // A whole-store write must be exactly 4096 bytes; 4095 is refused.
         return BTDisplayQNWriteNVDS(wdf, 16, 9600, 115200, 0, 0, 10, image.data(), 4095, &w, r);
       },
       STATUS_INVALID_PARAMETER},
      {"tagged write without data",
       [&](ULONG* r) {
         BTDisplayQNTagWriteParams p = WriteParams(2, {1});
         p.DataLength = 0;
         ULONG w = 0;
         USHORT crc = 0;
         return BTDisplayQNWriteTaggedDataToNVDS(wdf, &p, TRUE, TRUE, FALSE, FALSE, &w, r, &crc);
       },
       STATUS_INVALID_PARAMETER},
      {"tagged write of 257 bytes",
       [&](ULONG* r) {
         BTDisplayQNTagWriteParams p = WriteParams(2, {1});
         // A tagged write of 257 bytes is refused, as is one with no data, while writes of up to
         // 16 bytes in the tests above are accepted.
         p.DataLength = 257;
         ULONG w = 0;
         USHORT crc = 0;
         return BTDisplayQNWriteTaggedDataToNVDS(wdf, &p, TRUE, TRUE, FALSE, FALSE, &w, r, &crc);
       },
       STATUS_INVALID_PARAMETER},
      {"tagged write with 101 attempts",
       [&](ULONG* r) {
         BTDisplayQNTagWriteParams p = WriteParams(2, {1});
         // An attempt count of 101 is refused.
         p.Op.Attempts = 101;
         ULONG w = 0;
         USHORT crc = 0;
         return BTDisplayQNWriteTaggedDataToNVDS(wdf, &p, TRUE, TRUE, FALSE, FALSE, &w, r, &crc);
       },
       STATUS_INVALID_PARAMETER},
      {"tagged write of the free-space tag",
       [&](ULONG* r) {
         // Tag 0xFF matches the value of erased free space, so it can be neither written nor
         // erased.
         BTDisplayQNTagWriteParams p = WriteParams(0xFF, {1});
         ULONG w = 0;
         USHORT crc = 0;
         return BTDisplayQNWriteTaggedDataToNVDS(wdf, &p, TRUE, TRUE, FALSE, FALSE, &w, r, &crc);
       },
       STATUS_INVALID_PARAMETER},
      {"tagged erase of the free-space tag",
       [&](ULONG* r) {
         BTDisplayQNTagEraseParams p{};
         p.Op = ReadParams();
         p.Tag = 0xFF;
         ULONG erased = 0;
         return BTDisplayQNEraseTaggedDataFromNVDS(wdf, &p, &erased, r);
       },
       STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    ULONG result = 0;
    EXPECT_EQ(c.call(&result), c.status);
    EXPECT_EQ(result, BTDISPLAY_RESULT_BAD_ARGUMENT);
    // Each refusal sets BAD_ARGUMENT and leaves the bridge transcript empty.
    EXPECT_TRUE(bridge->Transcript().empty());
  }
}

TEST_F(NvdsStoreTest, TheDeviceGoingAwayEndsTheAttempts) {
  // The port is disconnected before any call, so every attempt finds the device gone.
  wheel->Port().Disconnect();
  NTSTATUS status = STATUS_SUCCESS;
  ULONG result = 0;
  EXPECT_TRUE(ReadStore(ReadParams(), &status, &result).empty());
  // A read reports NO_SUCH_DEVICE, while the whole-store write below reports STATUS_UNSUCCESSFUL;
  // both give the result DEVICE_GONE.
  EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(result, BTDISPLAY_RESULT_DEVICE_GONE);

  const Bytes image = BaseImage().Build();
  ULONG written = 0;
  EXPECT_EQ(BTDisplayQNWriteNVDSWithRetryDelays(wdf, 16, 9600, 115200, TRUE, TRUE, 5, 100, 0, 10, image.data(), 4096,
                                                &written, &result),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(result, BTDISPLAY_RESULT_DEVICE_GONE);
}

TEST_F(NvdsStoreTest, DumpFilesOnlyWhenTheSettingAllowsThem) {
  for (ULONG allowed : {0u, 1u}) {
    SCOPED_TRACE(allowed);
    // The context setting is what gates the dump: the request alone writes no file while it is 0.
    ctx->NvdsDumpFilesAllowed = allowed;
    BTDisplayQNOpParams p = ReadParams();
    p.DumpToFile = 1;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG result = 0;
    const Bytes image = ReadStore(p, &status, &result);
    ASSERT_EQ(result, BTDISPLAY_RESULT_SUCCESS);
    std::vector<std::string> dumps;
    for (const std::string& name : host.system.files.Names())
      if (name.find("NVDS_Read_Op_") != std::string::npos) dumps.push_back(name);
    if (allowed == 0) {
      EXPECT_TRUE(dumps.empty());
    } else {
      ASSERT_EQ(dumps.size(), 1u);
      EXPECT_EQ(dumps[0].rfind("\\GLOBAL??\\C:\\NVDS_Read_Op_", 0), 0u) << dumps[0];
      // The dump file holds exactly the image the read returned.
      EXPECT_EQ(host.system.files.Get(dumps[0]), image);
    }
  }
}

}  // namespace
}  // namespace kxtest
