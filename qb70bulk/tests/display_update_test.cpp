// The display module's firmware update, requested the way the update
// request handler requests it (UpdateDeviceFirmware with a file opened for
// the requester), against the bridge and the chip model: the loader's
// preparation as the chip receives it, the image in the chip's flash, the
// version in its NVDS, its boot record, and the event the update leaves.
#include "display/display_update.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "display/detection.h"
#include "display_fixture.h"
#include "firmware/bootloader_update.h"
#include "firmware_file_support.h"
#include "firmware_format.h"
#include "kxdev/display_chip.h"
#include "product_fit.h"

namespace kxtest {
namespace {

using Frame = std::pair<uint8_t, Bytes>;
using FrameList = std::vector<Frame>;

constexpr uint32_t kVersion = 0x00310208;  // build 0x0031, version 0x0208
const Bytes kVersionTag = {0x08, 0x02, 0x31, 0x00};
constexpr uint32_t kWriteLow = 0x1100;
constexpr uint32_t kErasedEnd = 0x10000;       // 15 sectors from 0x1000
constexpr uint32_t kDetectedVersion = 0x0207;  // what the factory NVDS says

Bytes Word(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// An application image of `size` bytes whose last byte is not 0xFF.
Bytes AppImage(size_t size, uint32_t seed) {
  Bytes image = Pattern(size, seed);
  image.back() = 0x5A;
  return image;
}

// The loader's preparation as the chip should receive it; the session word
// (0x4B) is random and compared by its size only.
FrameList Preparation(uint32_t eraseCount, uint32_t eraseStart, uint32_t length, uint16_t crc, uint32_t start) {
  // clang-format off
  return {{0x39, Word(1)},
          {0x3B, Word(eraseStart)},
          {0x42, Word(eraseCount)},
          {0x4B, Bytes(4)},
          {0x35, Word(8000000)},
          {0x3A, {0x18, 0x60, 0x67, 0x81, 0x02, 0xC7, 0xEC, 0x24}},
          {0x4C, Word(0x10000000)},
          {0x4D, Word(0x100000D4)},
          {0x3C, Word(length)},
          {0x3E, Word(crc)},
          {0x40, Word(kWriteLow)},
          {0x3B, Word(start)}};
  // clang-format on
}

bool SameFrame(const Frame& actual, const Frame& wanted) {
  if (actual.first != wanted.first) return false;
  return actual.first == 0x4B ? actual.second.size() == 4 : actual.second == wanted.second;
}

// Where `wanted` starts in `frames` at or after `from`, or npos.
size_t Find(const FrameList& frames, const FrameList& wanted, size_t from = 0) {
  for (size_t i = from; i + wanted.size() <= frames.size(); ++i) {
    bool same = true;
    for (size_t j = 0; j < wanted.size() && same; ++j) same = SameFrame(frames[i + j], wanted[j]);
    if (same) return i;
  }
  return std::string::npos;
}

size_t Count(const FrameList& frames, const FrameList& wanted) {
  size_t n = 0;
  for (size_t at = Find(frames, wanted); at != std::string::npos; at = Find(frames, wanted, at + 1)) ++n;
  return n;
}

// The payloads of the write-block frames from `from` on, joined, up to the
// first frame of another command.
Bytes BlocksFrom(const FrameList& frames, size_t from, size_t* blockCount = nullptr) {
  Bytes joined;
  size_t n = 0;
  for (size_t i = from; i < frames.size() && frames[i].first == 0x45; ++i, ++n)
    joined.insert(joined.end(), frames[i].second.begin(), frames[i].second.end());
  if (blockCount != nullptr) *blockCount = n;
  return joined;
}

// The factory NVDS with `tag100` as the data of tag 100.
Bytes NvdsWithVersionTag(const Bytes& tag100) {
  Bytes image = kxdev::FactoryNvdsImage(kxdev::DisplayChipConfig{});
  const Bytes header = {100, 0x06, 4, 0};
  const auto at = std::search(image.begin(), image.end(), header.begin(), header.end());
  std::copy(tag100.begin(), tag100.end(), at + 4);
  return image;
}

class DisplayUpdateTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // The update finds the module itself, whatever a start may have found.
    aux->Detected = 0;
    host.system.eventLog.Clear();
    timerUsersBefore = Qb70Driver.TimerResolutionUsers;
  }
  LONG timerUsersBefore = 0;

  void Setting(const char* name, ULONG value) {
    host.system.registry.SetDword(kxwbulk::Host::ParametersKeyPath(), name, value);
  }

  // A display firmware file made by kxfw for a chip on `clockMHz`; `edit`
  // changes its header fields before it is made.
  void PutFile(const Bytes& image, uint32_t clockMHz = 16, bool encipher = false,
               const std::function<void(kxfw::HeaderFields&)>& edit = {}) {
    kxfw::HeaderFields fields = kxfw::DisplayFields(clockMHz);
    fields.version = kVersion;
    fields.cipherA = 0x13579BDF;
    fields.cipherB = 0x2468ACE0;
    if (edit) edit(fields);
    host.system.files.Put(kFirmwarePath, kxfw::MakeFirmwareFile(fields, image, encipher));
  }

  // The update request: the file opened for the requester, the result
  // preset, then the product's update.
  ULONG Update(bool verifyOnly = false, std::u16string_view path = kFirmwarePathUnits) {
    RequestedFile requested(path);
    requested.request.VerifyOnly = verifyOnly ? 1 : 0;
    ULONG result = Qb70InitialResultCode(ctx->BasicCaps);
    ULONG mcu = 0;
    GetMCUNumberFromFileHeader(wdf, &requested.file, &mcu, &result);
    UpdateDeviceFirmware(wdf, &requested.request, &requested.file, mcu, &result);
    return result;
  }

  // Chip frames without the rate switches of every connect.
  FrameList LoaderFrames() {
    FrameList frames;
    for (Frame& f : Frames())
      if (f.first != 0x34) frames.push_back(std::move(f));
    return frames;
  }

  std::vector<std::string> EventTexts() {
    std::vector<std::string> texts;
    for (const auto& e : host.system.eventLog.Entries()) texts.push_back(e.text);
    return texts;
  }
  std::string EventText(ULONG code, ULONG pass, ULONG position) {
    const std::string head =
        code == 0x400001 ? "IOCTL Bulk Update succeeded for device " : "UpdateDeviceFirmware failure for device ";
    char results[96];
    std::snprintf(results, sizeof results, "Code:%x status:0, iter:%u, numBytesWr:%u", code, pass, position);
    return head + device.node->pdoName + ", Results:" + results + ".";
  }

  // The image as the chip should hold it: `length` bytes, fill past the file.
  static Bytes Sent(const Bytes& image, size_t length) {
    Bytes sent(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(std::min(length, image.size())));
    sent.resize(length, 0xFF);
    return sent;
  }

  // The chip holds `sent` from WriteLow and erased flash up to the end of
  // the area the update erases.
  void ExpectApplicationArea(const Bytes& sent) {
    EXPECT_EQ(bridge->Flash(0x1000, kWriteLow - 0x1000), Bytes(kWriteLow - 0x1000, 0xFF));
    EXPECT_EQ(bridge->Flash(kWriteLow, sent.size()), sent);
    const size_t end = kWriteLow + sent.size();
    EXPECT_EQ(bridge->Flash(end, kErasedEnd - end), Bytes(kErasedEnd - end, 0xFF));
  }
  // The chip boots `sent` from WriteLow.
  void ExpectBootRecord(const Bytes& sent) {
    const kxdev::ChipBootRecord boot = bridge->BootRecord();
    EXPECT_TRUE(boot.valid);
    EXPECT_EQ(boot.address, kWriteLow);
    EXPECT_EQ(boot.length, sent.size());
    EXPECT_EQ(boot.crc, kxdev::ChipCrc16(sent.data(), sent.size()));
  }
  // What every update leaves, whatever its outcome.
  void ExpectLeftTidy() {
    EXPECT_FALSE(LinkUp());
    EXPECT_EQ(ctx->LongOperationCount, 0);
    EXPECT_EQ(Qb70Driver.TimerResolutionUsers, timerUsersBefore);
    EXPECT_EQ(aux->TargetBaud, 115200u);
  }
};

TEST_F(DisplayUpdateTest, SucceedsAtTheFirstPass) {
  // 0x3001 bytes, then 300 bytes of 0xFF: sent as 0x3004 bytes.
  Bytes image = AppImage(0x3001, 1);
  image.resize(0x3001 + 300, 0xFF);
  const Bytes sent = Sent(image, 0x3004);
  const uint16_t crc = kxdev::ChipCrc16(sent.data(), sent.size());
  PutFile(image, 16, /*encipher=*/true);
  Mark();

  EXPECT_EQ(Update(), 0x400001u);

  const FrameList frames = LoaderFrames();
  const size_t prep = Find(frames, Preparation(15, 0x1000, 0x3004, crc, kWriteLow));
  ASSERT_NE(prep, std::string::npos);
  EXPECT_EQ(Count(frames, Preparation(15, 0x1000, 0x3004, crc, kWriteLow)), 1u);
  size_t blocks = 0;
  EXPECT_EQ(BlocksFrom(frames, prep + 12, &blocks), sent);
  EXPECT_EQ(blocks, 49u);  // 48 of 256 bytes and one of 4
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[frames.size() - 2], (Frame{0x47, {}}));
  EXPECT_EQ(frames.back(), (Frame{0x4A, {}}));
  EXPECT_EQ(bridge->LoadSettings().clockHz, 8000000u);  // the loader kept what it was told

  ExpectApplicationArea(sent);
  ExpectBootRecord(sent);
  EXPECT_TRUE(bridge->Snapshot().chipRunsApplication);
  EXPECT_EQ(bridge->Nvds(), NvdsWithVersionTag(kVersionTag));
  EXPECT_EQ(aux->DisplayFirmwareVersion, 0x0208u);
  EXPECT_EQ(ctx->SuccessfulUpdateCount, 1);
  EXPECT_EQ(RequestCount(0x4A, 57600), 0u);
  EXPECT_EQ(EventTexts(), std::vector<std::string>{EventText(0x400001, 0, 0x3004)});
  ExpectLeftTidy();
}

TEST_F(DisplayUpdateTest, AFailedBlockInSectorThreeRewritesThatSectorOnward) {
  const Bytes image = AppImage(0x3400, 2);  // flash 0x1100 to 0x44FF: into sector 3 (0x4000)
  const uint16_t crc = kxdev::ChipCrc16(image.data(), image.size());
  PutFile(image);
  bridge->chipFaults.FailWritesCovering(0x4200, 1);  // the third block of sector 3
  Mark();

  EXPECT_EQ(Update(), 0x400001u);

  const FrameList frames = LoaderFrames();
  const size_t first = Find(frames, Preparation(15, 0x1000, 0x3400, crc, kWriteLow));
  ASSERT_NE(first, std::string::npos);
  // Sectors 0 to 2 (0xF00 + 2 x 0x1000 bytes), two blocks of sector 3, and
  // the block at 0x4200 that failed.
  size_t blocks = 0;
  EXPECT_EQ(BlocksFrom(frames, first + 12, &blocks), Bytes(image.begin(), image.begin() + 0x3200));
  EXPECT_EQ(blocks, 50u);
  // The recovery erases the 12 sectors from 0x4000 and starts again at the
  // image offset of 0x4000, 0xF00 + 2 x 0x1000.
  const size_t recovery = first + 12 + 50;
  EXPECT_EQ(Find(frames, Preparation(12, 0x4000, 0x3400, crc, 0x4000), recovery), recovery);
  EXPECT_EQ(BlocksFrom(frames, recovery + 12, &blocks), Bytes(image.begin() + 0x2F00, image.end()));
  EXPECT_EQ(blocks, 5u);

  ExpectApplicationArea(image);  // the word the failed program zeroed was erased and written again
  ExpectBootRecord(image);
  EXPECT_EQ(bridge->Nvds(), NvdsWithVersionTag(kVersionTag));
  EXPECT_EQ(EventTexts(), std::vector<std::string>{EventText(0x400001, 0, 0x3400)});
  ExpectLeftTidy();
}

TEST_F(DisplayUpdateTest, AChipThatOnlyTakesBlocksAtTheLoweredSpeed) {
  const Bytes image = AppImage(0x1800, 3);
  const uint16_t crc = kxdev::ChipCrc16(image.data(), image.size());
  PutFile(image);
  bridge->chipFaults.OverrunLongFramesAbove(57600);
  Mark();

  EXPECT_EQ(Update(), 0x400001u);

  // Passes 0 and 1 at 115200: the first block never arrives whole; each of
  // its five attempts but the last is followed by a recovery from sector 0.
  // Pass 2 at 57600 goes through.
  const FrameList frames = LoaderFrames();
  const FrameList prep = Preparation(15, 0x1000, 0x1800, crc, kWriteLow);
  EXPECT_EQ(Count(frames, prep), 2u * 5 + 1);
  size_t last = std::string::npos;
  for (size_t at = Find(frames, prep); at != std::string::npos; at = Find(frames, prep, at + 1)) last = at;
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(BlocksFrom(frames, last + 12), image);
  // The bridge ran at 115200 until the first lowered pass, then at 57600 only.
  std::vector<uint32_t> rates;
  for (const auto& [request, value, index] : Requests())
    if (request == 0x4A && value != 9600 && value != 19200) rates.push_back(value | (uint32_t{index} << 16));
  ASSERT_FALSE(rates.empty());
  const auto lowered = std::find(rates.begin(), rates.end(), 57600u);
  ASSERT_NE(lowered, rates.end());
  EXPECT_TRUE(std::all_of(rates.begin(), lowered, [](uint32_t r) { return r == 115200; }));
  EXPECT_TRUE(std::all_of(lowered, rates.end(), [](uint32_t r) { return r == 57600; }));

  ExpectApplicationArea(image);
  ExpectBootRecord(image);
  EXPECT_EQ(bridge->Nvds(), NvdsWithVersionTag(kVersionTag));
  EXPECT_EQ(EventTexts(), std::vector<std::string>{EventText(0x400001, 2, 0x1800)});
  ExpectLeftTidy();  // TargetBaud is 115200 again
}

TEST_F(DisplayUpdateTest, ABlockThatNeverTakesItsDataFailsAllFivePasses) {
  const Bytes image = AppImage(0x3400, 4);
  const uint16_t crc = kxdev::ChipCrc16(image.data(), image.size());
  PutFile(image);
  // The third block of sector 3: every recovery writes the two before it
  // again, and the attempts of the failing block still run out.
  bridge->chipFaults.FailWritesCovering(0x4200, -1);
  Mark();

  EXPECT_EQ(Update(), 0x400046u);

  const FrameList frames = LoaderFrames();
  EXPECT_EQ(Count(frames, Preparation(15, 0x1000, 0x3400, crc, kWriteLow)), 5u);
  EXPECT_EQ(Count(frames, Preparation(12, 0x4000, 0x3400, crc, 0x4000)), 5u * 4);
  EXPECT_EQ(Count(frames, {{0x47, {}}}), 0u);
  // The last pass got as far as 0x4200: the image up to there, the failed
  // program's zeroed word, erased flash after it; nothing boots.
  EXPECT_EQ(bridge->Flash(kWriteLow, 0x3100), Bytes(image.begin(), image.begin() + 0x3100));
  EXPECT_EQ(bridge->Flash(0x4200, 8), (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(bridge->BootRecord().valid);
  EXPECT_FALSE(bridge->Snapshot().chipRunsApplication);
  EXPECT_EQ(bridge->Nvds(), NvdsWithVersionTag({0x07, 0x02, 0x31, 0x00}));
  EXPECT_EQ(aux->DisplayFirmwareVersion, kDetectedVersion);
  EXPECT_EQ(ctx->SuccessfulUpdateCount, 0);
  EXPECT_EQ(EventTexts(), std::vector<std::string>{EventText(0x400046, 5, 0x3100)});
  ExpectLeftTidy();
}

// Every step that can fail a pass, failing in all five: the update ends with
// that step's code, the pass counter at 5 and the image position the last
// pass reached; nothing boots when the image check was never passed.
TEST_F(DisplayUpdateTest, EveryFailingStepEndsWithItsCodeAfterFivePasses) {
  const Bytes image = AppImage(0x600, 11);
  PutFile(image);
  ASSERT_EQ(BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(wdf), STATUS_SUCCESS);
  struct Case {
    const char* name;
    std::function<void()> fault;
    ULONG result;
    ULONG position;  // reached in the last pass
    bool boots;      // the chip boots an image afterwards (the new one)
  };
  auto refuse = [this](uint8_t command, std::optional<uint32_t> word = std::nullopt) {
    return [=, this] { bridge->chipFaults.RefuseCommand(command, -1, word); };
  };
  const Case cases[] = {
      {"program mode", refuse(0x39), 0x400039, 0, true},  // nothing erased: the factory image still boots
      {"erase start", refuse(0x3B, 0x1000), 0x400044, 0, true},
      {"erase", refuse(0x42), 0x40003D, 0, true},
      {"session word", refuse(0x4B), 0x40003E, 0, false},
      {"clock", refuse(0x35), 0x40003A, 0, false},
      {"flash instruction codes", refuse(0x3A), 0x40003B, 0, false},
      {"memory-map word 0x4C", refuse(0x4C), 0x40003F, 0, false},
      {"memory-map word 0x4D", refuse(0x4D), 0x400040, 0, false},
      {"image length", refuse(0x3C), 0x400041, 0, false},
      {"image CRC", refuse(0x3E), 0x400042, 0, false},
      {"load address", refuse(0x40), 0x400043, 0, false},
      {"write start", refuse(0x3B, kWriteLow), 0x400045, 0, false},
      {"image check", refuse(0x47), 0x400047, 0x600, false},
      {"hand-over", refuse(0x4A), 0x400048, 0x600, true},
      {"silent chip", [this] { bridge->chipFaults.SetSilent(true); }, 0x400038, 0, true},
      // An NVDS without its required tags refuses every version-tag write.
      {"invalid NVDS", [this] { bridge->SetNvds(NvdsImage().Build()); }, 0x40004B, 0x600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge->FitModule(kxdev::DisplayChipConfig{});  // a chip with the factory image
    bridge->chipFaults.Clear();
    c.fault();
    host.system.eventLog.Clear();
    Mark();
    EXPECT_EQ(Update(), c.result);
    EXPECT_EQ(EventTexts(), std::vector<std::string>{EventText(c.result, 5, c.position)});
    // One preparation a pass (the NVDS writes' program mode is followed by
    // the store's address, 0).
    const FrameList frames = LoaderFrames();
    const size_t nvdsWrites = Count(frames, {{0x39, Word(1)}, {0x3B, Word(0)}});
    EXPECT_EQ(Count(frames, {{0x39, Word(1)}}) - nvdsWrites, c.name == std::string("silent chip") ? 0u : 5u);
    EXPECT_EQ(bridge->BootRecord().valid, c.boots);
    if (c.boots && c.position != 0) ExpectBootRecord(image);
    ExpectLeftTidy();
  }
  EXPECT_EQ(ctx->SuccessfulUpdateCount, 0);
}

// Files the update refuses, and files it takes with VerifyOnly: no frame
// reaches the chip and nothing in it changes.
TEST_F(DisplayUpdateTest, FileChecksBeforeAnyChipTraffic) {
  ASSERT_EQ(BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(wdf), STATUS_SUCCESS);
  const Bytes flashBefore = bridge->Flash(0, kErasedEnd);
  Bytes trailingFill = AppImage(0xF000, 5);  // 0xEE00 bytes sent: within the erased area
  std::fill(trailingFill.end() - 0x200, trailingFill.end(), 0xFF);
  const Bytes image = AppImage(0x800, 6);
  using Edit = std::function<void(kxfw::HeaderFields&)>;
  struct Case {
    const char* name;
    std::function<void()> put;
    bool verifyOnly;
    ULONG result;
    std::u16string_view path = kFirmwarePathUnits;
  };
  auto file = [this](Bytes bytes, uint32_t clock = 16, bool encipher = false, Edit edit = {}) {
    return [=, this] { PutFile(bytes, clock, encipher, edit); };
  };
  auto raw = [this](const std::function<void(Bytes&)>& damage) {
    return [=, this] {
      Bytes made = kxfw::MakeFirmwareFile(kxfw::DisplayFields(16), AppImage(0x800, 7), false);
      damage(made);
      host.system.files.Put(kFirmwarePath, made);
    };
  };
  // A file of 0x7F4 bytes, sent as it is, with one allocation of `size`
  // bytes failing.
  auto failAllocation = [this](size_t size) {
    return [=, this] {
      PutFile(AppImage(0x7F4, 12));
      host.system.pool.FailWhen([size](size_t s, uint32_t) { return s == size; });
    };
  };
  const Case cases[] = {
      {"taken, verify only", file(image), true, 0x400001},
      {"enciphered, verify only", file(image, 16, true), true, 0x400001},
      {"exactly up to the erased end", file(AppImage(0xEF00, 8)), true, 0x400001},
      {"trailing fill dropped first", file(trailingFill), true, 0x400001},
      {"one word past the erased end", file(AppImage(0xEF01, 9)), true, 0x400007},
      {"header only", file({}), false, 0x400007},
      {"other family", file(image, 16, false, [](kxfw::HeaderFields& f) { f.family = 4; }), false, 0x40000F},
      {"other target", file(image, 16, false, [](kxfw::HeaderFields& f) { f.target = 1; }), false, 0x40000F},
      {"tag of the 32 MHz chip", file(image, 32), false, 0x40000D},
      {"unknown tag", file(image, 16, false, [](kxfw::HeaderFields& f) { f.tag = "Q90C"; }), false, 0x40000D},
      {"loaded at the sector start", file(image, 16, false, [](kxfw::HeaderFields& f) { f.loadAddress = 0x1000; }),
       false, 0x40001D},
      {"damaged", raw([](Bytes& b) { b[200] ^= 0x01; }), false, 11},
      {"damaged on its way, enciphered",
       [this] {
         Bytes made = kxfw::MakeFirmwareFile(kxfw::DisplayFields(16), AppImage(0x800, 7), true);
         made[300] ^= 0x01;
         host.system.files.Put(kFirmwarePath, made);
       },
       false, 0x40000B},
      {"not a firmware file", raw([](Bytes& b) { b[0] = 'X'; }), false, 0x40000B},
      {"no such file", file(image), false, 0x400004, u"\\??\\C:\\firmware\\none.fw"},
      {"no memory for the working record", failAllocation(sizeof(BTDisplayQNTagWriteParams)), false, 0x400006},
      {"no memory for the file", failAllocation(0x7F4 + 128), false, 0x400006},
      {"no memory for the image", failAllocation(0x7F4), false, 0x400006},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.put();
    host.system.eventLog.Clear();
    Mark();
    EXPECT_EQ(Update(c.verifyOnly, c.path), c.result);
    host.system.pool.ClearFailures();
    EXPECT_TRUE(Frames().empty());
    EXPECT_EQ(Requests(), (std::vector<std::tuple<uint8_t, uint16_t, uint16_t>>{{0x4D, 0, 0}}));
    EXPECT_EQ(EventTexts(), std::vector<std::string>{EventText(c.result, 0, 0)});
    EXPECT_EQ(ctx->SuccessfulUpdateCount, 0);  // verify-only successes do not count
    EXPECT_EQ(bridge->Flash(0, kErasedEnd), flashBefore);
    ExpectLeftTidy();
  }
  // A UART clock no chip runs on refuses every file.
  Setting("uartfreq", 24);
  PutFile(image);
  host.system.eventLog.Clear();
  EXPECT_EQ(Update(), 0x40004Eu);
  EXPECT_EQ(aux->UartFreqMHz, 24u);  // the setting stays in force
  EXPECT_EQ(EventTexts(), std::vector<std::string>{EventText(0x40004E, 0, 0)});
}

// The settings the update reads, a module that is not there, and a single
// failed block without attempts to spare.
TEST_F(DisplayUpdateTest, SettingsAndAbsentModule) {
  const Bytes image = AppImage(0x1200, 10);  // flash 0x1100 to 0x22FF: sectors 0 and 1

  // One attempt per block: a failure in sector 1 ends pass 0 without a
  // recovery; pass 1 writes everything.
  Setting("numWriteRetry", 1);
  PutFile(image);
  bridge->chipFaults.FailWritesCovering(0x2000, 1);
  Mark();
  EXPECT_EQ(Update(), 0x400001u);
  const uint16_t crc = kxdev::ChipCrc16(image.data(), image.size());
  EXPECT_EQ(Count(LoaderFrames(), Preparation(14, 0x2000, 0x1200, crc, 0x2000)), 0u);
  EXPECT_EQ(Count(LoaderFrames(), Preparation(15, 0x1000, 0x1200, crc, kWriteLow)), 2u);
  ExpectBootRecord(image);
  EXPECT_EQ(EventTexts().back(), EventText(0x400001, 1, 0x1200));

  // No attempts at all: each block still gets one, the version tag none.
  bridge->FitModule(kxdev::DisplayChipConfig{});
  aux->Detected = 0;
  Setting("numWriteRetry", 0);
  Mark();
  EXPECT_EQ(Update(), 0x400001u);
  ExpectApplicationArea(image);
  ExpectBootRecord(image);
  EXPECT_EQ(bridge->Nvds(), NvdsWithVersionTag({0x07, 0x02, 0x31, 0x00}));
  EXPECT_EQ(aux->DisplayFirmwareVersion, kDetectedVersion);

  // The link speeds come from the settings and stay.
  Setting("numWriteRetry", 5);
  Setting("BTUpdateConnectSpeed", 57600);
  Mark();
  EXPECT_EQ(Update(), 0x400001u);
  EXPECT_EQ(RequestCount(0x4A, 115200 & 0xFFFF), 0u);
  EXPECT_GT(RequestCount(0x4A, 57600), 0u);
  EXPECT_EQ(aux->TargetBaud, 57600u);
  EXPECT_EQ(ctx->SuccessfulUpdateCount, 3);

  // No module fitted: nothing but the presence request.
  bridge->FitModule(std::nullopt);
  host.system.eventLog.Clear();
  Mark();
  EXPECT_EQ(Update(), 0x400050u);
  EXPECT_EQ(Requests(), (std::vector<std::tuple<uint8_t, uint16_t, uint16_t>>{{0x4D, 0, 0}}));
  EXPECT_EQ(EventTexts(), std::vector<std::string>{EventText(0x400050, 0, 0)});
  EXPECT_EQ(ctx->SuccessfulUpdateCount, 3);
}

}  // namespace
}  // namespace kxtest
