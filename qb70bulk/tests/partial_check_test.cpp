// Progress reports as the reader captures them, checked against an image
// (RunningPartialCheck) or only counted; the queue flushed; sectors compared
// at the edge of the device's image; the file checksum on a padded copy.
#include "firmware/partial_check.h"
#include "vendor_update_support.h"

namespace kxtest {
namespace {

constexpr uint8_t kProgressCode = 4;

// A report of product 10's layout (narrow address, 32 data bytes), or of
// product 6's (a high address byte after the data).
Bytes Report(uint32_t address, const Bytes& data, bool highByte = false, uint8_t code = kProgressCode) {
  Bytes r(3 + data.size() + (highByte ? 1 : 0));
  r[0] = code;
  r[1] = static_cast<uint8_t>(address);
  r[2] = static_cast<uint8_t>(address >> 8);
  std::copy(data.begin(), data.end(), r.begin() + 3);
  if (highByte) r.back() = static_cast<uint8_t>(address >> 16);
  return r;
}

class PartialCheckTest : public VendorTest {
 protected:
  // The image the reports are checked against: an application image of
  // product 10 from 0x2000 on.
  Bytes image = Pattern(0x2000, 10);
  ULONG count = 5;

  void Capture(uint8_t code) { SetTargetedCapture(ctx, code, 0, 1); }
  // What the image holds for a report at `address` (chunk 0x100 behind it).
  Bytes Held(uint32_t address) const {
    const size_t at = address - 0x100 - 0x2000;
    return Bytes(image.begin() + at, image.begin() + at + 32);
  }
  ULONG Check(const UCHAR* withImage) {
    return RunningPartialCheck(wdf, 0, 3, withImage, static_cast<ULONG>(image.size()), &count);
  }
};

TEST_F(PartialCheckTest, EmptyQueueIsAllClearAndCountsNothing) {
  StartProduct(10);
  EXPECT_EQ(Check(image.data()), QB70_PARTIAL_CHECK_ALL_CLEAR);
  EXPECT_EQ(count, 5u);
}

TEST_F(PartialCheckTest, FirstDifferingReportGivesItsChunkAndLeavesTheRestQueued) {
  StartProduct(10);
  Capture(kProgressCode);
  for (uint32_t a : {0x2100u, 0x2140u, 0x2180u}) DeviceSends(Report(a, Held(a)));
  Bytes wrong = Held(0x21C0);
  wrong[31] ^= 1;
  DeviceSends(Report(0x21C0, wrong));
  DeviceSends(Report(0x2200, Held(0x2200)));
  DeviceSends(Report(0x2240, Held(0x2240)));
  EXPECT_EQ(Check(image.data()), 0x20C0u);
  EXPECT_EQ(count, 5u) << "back at its value on entry";
  EXPECT_EQ(ReadShared(&ctx->FilledCount), 2);
  EXPECT_EQ(Check(image.data()), QB70_PARTIAL_CHECK_ALL_CLEAR);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(ReadShared(&ctx->ReadyCount), static_cast<LONG>(QB70_READY_ENTRY_COUNT)) << "every entry back";
}

// Reports that are counted but never compared: the verdict stays all-clear
// although each one's bytes differ from the image.
TEST(PartialCheck, ReportsThatAreCountedAndSkipped) {
  const Bytes image = Pattern(0x2000, 10);
  struct Case {
    const char* name;
    Bytes report;
    uint8_t captured;  // the capture's code
  };
  const Bytes junk(32, 0xEE);
  Bytes shortReport = Report(0x2100, junk);
  shortReport.resize(20);
  const Case cases[] = {
      {"another code", Report(0x2100, junk, false, 3), 3},
      {"address 0", Report(0, junk), kProgressCode},
      {"shorter than its layout", shortReport, kProgressCode},
      {"its chunk lies before the image", Report(0x20E0, junk), kProgressCode},
      {"its chunk runs past the image's end", Report(0x4100, junk), kProgressCode},
      {"below the range of the kind", Report(0x1000, junk), kProgressCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(10), STATUS_SUCCESS);
    SetTargetedCapture(u.ctx, c.captured, 0, 1);
    u.DeviceSends(c.report);
    ASSERT_EQ(ReadShared(&u.ctx->FilledCount), 1);
    ULONG n = 0;
    EXPECT_EQ(RunningPartialCheck(u.wdf, 0, 3, image.data(), 0x2000, &n), QB70_PARTIAL_CHECK_ALL_CLEAR);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(ReadShared(&u.ctx->FilledCount), 0);
  }
}

TEST_F(PartialCheckTest, FromBootloaderVersion8EveryReportIsOnlyCounted) {
  StartProduct(6);
  ctx->BasicCaps.MainBootloaderVersion = 8;  // as preparation stores it
  Capture(kProgressCode);
  for (uint32_t a : {0x2900u, 0x2940u, 0x2980u}) DeviceSends(Report(a, Bytes(32, 0x00), true));
  EXPECT_EQ(Check(image.data()), QB70_PARTIAL_CHECK_ALL_CLEAR);
  EXPECT_EQ(count, 8u);
}

TEST_F(PartialCheckTest, WithoutAnImageTheLastAddressInRangeComesBackUnreduced) {
  StartProduct(6);
  ctx->BasicCaps.MainBootloaderVersion = 7;  // a bootloader whose reports are compared
  Capture(kProgressCode);
  DeviceSends(Report(0x12900, Bytes(32, 1), true));
  DeviceSends(Report(0x12940, Bytes(32, 2), true));
  DeviceSends(Report(0, Bytes(32, 3), true));
  EXPECT_EQ(Check(nullptr), 0x12940u) << "the high address byte counts";
  EXPECT_EQ(count, 8u);
}

TEST_F(PartialCheckTest, ASecondMicrocontrollerBeyondTheProductsLeavesTheQueueAlone) {
  StartProduct(23);
  Capture(kProgressCode);
  DeviceSends(Report(0x2100, Bytes(32, 1)));
  EXPECT_EQ(RunningPartialCheck(wdf, 2, 3, nullptr, 0, &count), QB70_PARTIAL_CHECK_ALL_CLEAR);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(ReadShared(&ctx->FilledCount), 1);
  // Microcontroller 1 is selected for the check and given back.
  EXPECT_EQ(RunningPartialCheck(wdf, 1, 2, nullptr, 0, &count), 0x2100u);
  EXPECT_EQ(ctx->CurrentMcuReferenceCount, 0);
  EXPECT_EQ(ctx->CurrentMcu, 0u);
  EXPECT_EQ(model->SelectedMcu(), 0);
}

TEST_F(PartialCheckTest, FlushWaitsForLateReportsThenDropsThemAll) {
  StartProduct(10);
  Capture(kProgressCode);
  wheel->SendAfter(kxsim::Ms(30), Report(0x2100, Held(0x2100)));
  DeviceSends(Report(0x2140, Held(0x2140)));
  const kxsim::Ticks start = host.system.scheduler.Now();
  FlushPartialCheckQueue(wdf);
  EXPECT_EQ(host.system.scheduler.Now() - start, kxsim::Ms(50));
  EXPECT_EQ(ReadShared(&ctx->FilledCount), 0);
  EXPECT_EQ(ReadShared(&ctx->ReadyCount), static_cast<LONG>(QB70_READY_ENTRY_COUNT));
}

// Sectors compared where the device's image ends: the allowance lets a
// sector reach past it, and what lies past it counts as erased flash. The
// buffers are exactly as long as the images, so a read past one is caught.
TEST_F(PartialCheckTest, SectorsAtTheEndOfTheDeviceImage) {
  StartProduct(6);
  const Bytes device = Pattern(0x800, 1);
  Bytes file(0x800);
  std::copy(device.begin() + 0x400, device.end(), file.begin());
  std::fill(file.begin() + 0x400, file.end(), 0xFF);
  struct Case {
    const char* name;
    ULONG length, deviceOffset, imageOffset, allowance;
    NTSTATUS status;
    BOOLEAN needed;
  } cases[] = {
      {"inside the image, equal", 0x400, 0x400, 0, 0, STATUS_SUCCESS, FALSE},
      {"inside the image, different", 0x400, 0x000, 0, 0, STATUS_SUCCESS, TRUE},
      {"ends exactly at image + allowance", 0x400, 0x800, 0x400, 0x400, STATUS_SUCCESS, FALSE},
      {"half past the image, fill beyond", 0x400, 0x600, 0x200, 0x400, STATUS_SUCCESS, FALSE},
      {"one byte further", 0x400, 0x801, 0x400, 0x400, STATUS_INVALID_PARAMETER, FALSE},
      {"past the file's image", 0x400, 0x400, 0x401, 0x400, STATUS_INVALID_PARAMETER, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BOOLEAN needed = 7;
    const NTSTATUS status = IsUpdateNeededForDeviceSector(wdf, c.length, device.data(), c.deviceOffset, 0x800,
                                                          file.data(), c.imageOffset, 0x800, c.allowance, &needed);
    EXPECT_EQ(status, c.status);
    if (status == STATUS_SUCCESS) {
      EXPECT_EQ(needed, c.needed);
    }
  }
  // Past the image, a byte other than the fill byte makes the sector differ.
  file[0x7FF] = 0x00;
  BOOLEAN needed = FALSE;
  ASSERT_EQ(IsUpdateNeededForDeviceSector(wdf, 0x400, device.data(), 0x800, 0x800, file.data(), 0x400, 0x800, 0x400,
                                          &needed),
            STATUS_SUCCESS);
  EXPECT_TRUE(needed);
}

TEST_F(PartialCheckTest, FileChecksumOnAPaddedCopy) {
  StartProduct(10);
  // Two words: 0x04030201 and 0x00000605 (padded) sum to 0x04030806.
  Bytes six = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(CheckCRC(six.data(), 6, 0), STATUS_INVALID_PARAMETER);
  const uint32_t negated = 0u - 0x04030806u;
  Bytes sealed = six;
  sealed.resize(8, 0);
  sealed.insert(sealed.end(), {static_cast<uint8_t>(negated), static_cast<uint8_t>(negated >> 8),
                               static_cast<uint8_t>(negated >> 16), static_cast<uint8_t>(negated >> 24)});
  EXPECT_EQ(CheckCRC(sealed.data(), 12, 0), STATUS_SUCCESS);
  EXPECT_EQ(CheckCRC(sealed.data(), 0, 0), STATUS_INVALID_DEVICE_STATE);
  host.system.pool.FailWhen([](size_t size, uint32_t) { return size == 12; });
  EXPECT_EQ(CheckCRC(sealed.data(), 12, 0), STATUS_INSUFF_SERVER_RESOURCES);
  host.system.pool.ClearFailures();
}

}  // namespace
}  // namespace kxtest
