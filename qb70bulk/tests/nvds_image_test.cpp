// NVDS images in memory: padded lengths, the record chain and its lookups,
// the tail, validation with its repair, and taking a tag out of an image.
#include "display_fixture.h"

namespace kxtest {
namespace {

class NvdsImageTest : public DisplayTest {
 protected:
  // The 0xDEAD start value shows whether the call wrote the tail. The helper returns 0 when the
  // call fails, so a case tail of 0 covers both failure and no tail, and *full is left alone on
  // failure.
  ULONG Tail(const Bytes& image, BOOLEAN* full = nullptr) {
    ULONG tail = 0xDEAD;
    BOOLEAN isFull = FALSE;
    if (!AcquireNVDSTagDataTailPtr(wdf, image.data(), static_cast<ULONG>(image.size()), &tail, &isFull)) return 0;
    if (full != nullptr) *full = isFull;
    return tail;
  }
  // The image is taken by non-const reference because validation may rewrite stray free-space
  // bytes in place.
  bool Valid(Bytes& image) { return IsNVDSSpaceValid(wdf, image.data(), static_cast<ULONG>(image.size())); }
  // The sixth output is not asked for; length and offset are optional.
  bool Find(const Bytes& image, uint8_t tag, ULONG* length = nullptr, ULONG* offset = nullptr) {
    return IsTaggedDataPresent(wdf, image.data(), static_cast<ULONG>(image.size()), tag, length, nullptr, offset);
  }
};

TEST_F(NvdsImageTest, PaddedLengths) {
  // Lengths round up to the next multiple of 4, and 0 stays 0: 5 gives 8 and 9 gives 12.
  const std::pair<ULONG, ULONG> cases[] = {{0, 0}, {1, 4}, {3, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 12}, {256, 256}};
  for (const auto& [length, padded] : cases) EXPECT_EQ(GetRoundedValidTagDataLen(wdf, length), padded) << length;
}

TEST_F(NvdsImageTest, RecordsFollowEachOtherByTheirPaddedLength) {
  // The returned offsets are record starts. The first record starts at 4; tag 9 takes 4 + 8, so
  // tag 10 starts at 16, and tag 10 takes 4 + 4, so tag 11 starts at 24.
  const Bytes image = NvdsImage().Record(9, {1, 2, 3, 4, 5}).Record(10, {7}).Record(11, {8, 9}).Build();
  struct Case {
    uint8_t tag;
    bool found;
    ULONG length, offset;
  };
  // A record of 5 bytes takes 4 + 8; one of 1 byte takes 4 + 4.
  for (const Case& c : {Case{9, true, 5, 4}, Case{10, true, 1, 16}, Case{11, true, 2, 24}, Case{12, false, 0, 0},
                        Case{0xFF, false, 0, 0}}) {
    SCOPED_TRACE(c.tag);
    // The 99 values catch unwritten outputs: a tag that is not found must still set length and
    // offset to 0.
    ULONG length = 99, offset = 99;
    EXPECT_EQ(Find(image, c.tag, &length, &offset), c.found);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(offset, c.offset);
  }
}

TEST_F(NvdsImageTest, TheTailNeverFallsInsideTheLastRecord) {
  const NvdsImage records = NvdsImage().RequiredTags();
  Bytes endsInFill = NvdsImage().RequiredTags().Record(20, {0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).Build();
  Bytes stray = records.Build();
  // A single non-0xFF byte at 3000 moves the tail to 3004, past the 4-byte word that holds it.
  stray[3000] = 0x00;
  Bytes full = records.Build();
  // Using the last byte makes the tail 4096 and flags the image full.
  full[4095] = 0x00;
  struct Case {
    const char* name;
    Bytes image;
    ULONG tail;  // 0: none
    bool full;
  };
  const Case cases[] = {
      {"records then free space", records.Build(), static_cast<ULONG>(records.Used()), false},
      {"last record's data end in 0xFF", endsInFill, static_cast<ULONG>(records.Used() + 4 + 8), false},
      {"a stray byte in the free space", stray, 3004, false},
      {"last byte used", full, 4096, true},
      {"erased store", Bytes(4096, 0xFF), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BOOLEAN isFull = FALSE;
    EXPECT_EQ(Tail(c.image, &isFull), c.tail);
    EXPECT_EQ(isFull != FALSE, c.full);
  }
}

TEST_F(NvdsImageTest, Validation) {
  // Every other tag from 1–5 and 11–19 is present, so the only difference from a valid store is
  // the missing tag 12.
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
  Bytes zeroLength = NvdsImage().RequiredTags().Build();
  const size_t used = NvdsImage().RequiredTags().Used();
  // The header is written right where the chain's free space begins. A record of length 0 there
  // would stall the walk, so the image is refused.
  zeroLength[used] = 30;  // tag 30, status 6, length 0
  zeroLength[used + 1] = 6;
  zeroLength[used + 2] = 0;
  zeroLength[used + 3] = 0;
  Bytes pastTheEnd = NvdsImage().RequiredTags().Build();
  // The header claims 8 bytes from 4092, which would end at 4100, beyond the 4096-byte image.
  pastTheEnd[4088] = 30;  // a record header whose data would run past the image
  pastTheEnd[4089] = 6;
  pastTheEnd[4090] = 8;
  pastTheEnd[4091] = 0;
  struct Case {
    const char* name;
    Bytes image;
    bool valid;
  };
  const Case cases[] = {
      {"every required tag", NvdsImage().RequiredTags().Build(), true},
      {"tag 12 missing", noTag12, false},
      {"erased store", Bytes(4096, 0xFF), false},
      {"too short", Bytes{'N', 'V', 'D', 'S'}, false},
      {"record of length 0 in the chain", zeroLength, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case validates a copy, because Valid may repair the bytes it is given.
    Bytes image = c.image;
    EXPECT_EQ(Valid(image), c.valid);
  }
  // Past the chain's end everything is free space: a header there is not a
  // record, and validation sets it back to 0xFF.
  EXPECT_TRUE(Valid(pastTheEnd));
  // The four header bytes at 4088 are set back to 0xFF, leaving the image byte-for-byte equal to a
  // clean build.
  EXPECT_EQ(pastTheEnd, NvdsImage().RequiredTags().Build());
}

TEST_F(NvdsImageTest, StrayBytesInTheFreeSpaceAreRepairedButAFullImageIsLeftAlone) {
  const Bytes clean = NvdsImage().RequiredTags().Build();
  Bytes image = clean;
  // Both stray bytes, at 2000 and 4094, are repaired because byte 4095 is still 0xFF, so the image
  // is not full.
  image[2000] = 0x5A;
  image[4094] = 0x00;
  ASSERT_TRUE(Valid(image));
  EXPECT_EQ(image, clean);

  Bytes full = clean;
  full[3000] = 0x5A;
  // Once byte 4095 is used, the stray byte at 3000 is kept as it is, and validation still passes.
  full[4095] = 0x00;  // the last byte is used: the image is full
  const Bytes before = full;
  EXPECT_TRUE(Valid(full));
  EXPECT_EQ(full, before);
}

TEST_F(NvdsImageTest, TakingATagOutOfAnImage) {
  const Bytes image = NvdsImage().RequiredTags().Record(100, {0x07, 0x02, 0x31, 0x00}).Build();
  struct Case {
    const char* name;
    uint8_t tag;
    ULONG size;
    ULONG destinationSize;
    NTSTATUS status;
    ULONG result;
    ULONG length;
  };
  const Case cases[] = {
      {"found", 100, 4096, 4, STATUS_SUCCESS, BTDISPLAY_RESULT_SUCCESS, 4},
      {"destination too small", 100, 4096, 3, STATUS_SUCCESS, BTDISPLAY_RESULT_NO_ROOM, 0},
      {"not there", 101, 4096, 4, STATUS_SUCCESS, BTDISPLAY_RESULT_TAG_NOT_FOUND, 0},
      {"image of another size", 100, 4095, 4, STATUS_INVALID_DEVICE_STATE, BTDISPLAY_RESULT_BAD_GEOMETRY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BTDisplayQNTagParams params{};
    params.Tag = c.tag;
    UCHAR destination[8] = {};
    // Length starts at 99, so every failure case must reset it to 0.
    ULONG length = 99, result = 0;
    EXPECT_EQ(BTDisplayQNReadTaggedDataFromNVDSFile(wdf, image.data(), c.size, &params, destination, c.destinationSize,
                                                    &length, &result),
              c.status);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(length, c.length);
    if (c.length != 0) {
      EXPECT_EQ(Bytes(destination, destination + 4), (Bytes{0x07, 0x02, 0x31, 0x00}));
    }
  }
}

}  // namespace
}  // namespace kxtest
