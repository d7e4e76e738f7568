// The vendor-protocol update end to end against the vendor model: the wire
// of an incremental update, updates with nothing to write, verify-only and
// restart-only requests, every refusal with its event, the guards of
// product 6, the two microcontrollers of product 23, and faults that end
// with their result code and a unit that a second update repairs.
#include <climits>
#include <functional>

#include "core/build_constants.h"
#include "vendor_update_support.h"

namespace kxtest {
namespace {

// The unit's application as it stands: a file of it changes nothing.
Bytes Application(VendorUnit& u, uint8_t mcu = 0) {
  // Reads from the map's writeLow through high inclusive for the chosen microcontroller, which is
  // just the span an application image occupies.
  const kxdev::VendorFlash f = u.model->Map().flash[mcu];
  return u.model->ReadMemory(f.writeLow, f.high - f.writeLow + 1, mcu);
}

// `payload` with every byte of the listed sectors changed.
Bytes WithSectorsChanged(Bytes payload, size_t sectorSize, std::initializer_list<size_t> sectors) {
  // XOR with 0xA5 changes every byte whatever its value, so each listed sector is sure to differ.
  // Sector s covers s * sectorSize up to (s + 1) * sectorSize; with 0x1000 sectors, sector 2 is
  // bytes 0x2000 to 0x2FFF of the payload. Indexing is unchecked, so the listed sectors must lie
  // inside the payload.
  for (size_t s : sectors)
    for (size_t i = s * sectorSize; i < (s + 1) * sectorSize; ++i) payload[i] = static_cast<uint8_t>(payload[i] ^ 0xA5);
  return payload;
}

bool FlashHolds(VendorUnit& u, uint32_t address, const Bytes& payload, uint8_t mcu = 0) {
  return u.model->ReadMemory(address, payload.size(), mcu) == payload;
}

// Whatever the outcome, every counter and capture flag the update raises must be back to zero and
// the model must hold no open write.
void ExpectFinished(VendorUnit& u) {
  EXPECT_EQ(ReadShared(&u.ctx->LongOperationCount), 0);
  EXPECT_EQ(ReadShared(&u.ctx->TargetedCaptureEnabled), 0);
  EXPECT_EQ(ReadShared(&u.ctx->TargetedCode), 0);
  EXPECT_EQ(ReadShared(&u.ctx->TargetedCode2), 0);
  EXPECT_EQ(ReadShared(&u.ctx->FilledCount), 0);
  EXPECT_EQ(u.ctx->CurrentMcuReferenceCount, 0);
  EXPECT_FALSE(u.model->WriteOpen()) << "every write that was opened is closed";
}

// The update's events (a unit that leaves the bus also makes the reader log).
std::vector<std::string> UpdateEvents(VendorUnit& u) {
  std::vector<std::string> texts;
  for (const std::string& t : u.EventTexts())
    if (t.find("Update") != std::string::npos) texts.push_back(t);
  return texts;
}

std::vector<uint8_t> RequestCodes(VendorUnit& u) {
  std::vector<uint8_t> codes;
  // Every setup packet the unit received, in order, kept as its request code only.
  for (const kxsim::SetupPacket& s : u.Requests()) codes.push_back(s.bRequest);
  return codes;
}

std::vector<size_t> BulkOutSizes(VendorUnit& u) {
  std::vector<size_t> sizes;
  for (const kxsim::UsbExchange& x : u.wheel->Port().Transcript())
    if (x.kind == kxsim::UsbExchange::Kind::BulkOut) sizes.push_back(x.data.size());
  return sizes;
}

// Only differing sectors are written, with adjacent ones merged into one run. Type 10 writes from
// 0x2000 in 0x1000 sectors, so sectors 1 and 2 open at 0x3000 and go out as one 0x2000-byte
// transfer. Type 6 writes from 0x2800 in 0x400 sectors, so sectors 3 and 5 open at 0x3400 and
// 0x3C00 as two 0x400-byte transfers.
TEST(TxUpdate, OnlyRunsOfDifferingSectorsAreWritten) {
  struct Case {
    ULONG type;
    size_t sector;
    std::initializer_list<size_t> changed;
    std::vector<uint8_t> requests;
    std::vector<uint32_t> opens;
    std::vector<size_t> transfers;
  } cases[] = {
      // Two adjacent sectors go out as one run.
      {10, 0x1000, {1, 2}, {kStream, kOpenWrite, kCloseWrite, kStream, kRestart}, {0x3000}, {0x2000}},
      // Two runs with an equal sector between them (the unit was unlocked at
      // its start).
      {6, 0x400, {3, 5}, {kStream, kOpenWrite, kCloseWrite, kOpenWrite, kCloseWrite, kStream, kRestart},
       {0x3400, 0x3C00}, {0x400, 0x400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "product type " << c.type);
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(c.type), STATUS_SUCCESS);
    const kxdev::VendorFlash f = FlashOf(c.type);
    const Bytes payload = WithSectorsChanged(Application(u), c.sector, c.changed);
    u.PutFile(VendorFile(c.type, payload, 0x0105));
    EXPECT_EQ(u.Update(), kSuccess2);
    // The order is a first read, an open and a close per run, a second read, then the restart.
    EXPECT_EQ(RequestCodes(u), c.requests);
    EXPECT_EQ(u.WriteOpens(), c.opens);
    EXPECT_EQ(BulkOutSizes(u), c.transfers);
    EXPECT_TRUE(FlashHolds(u, f.writeLow, payload));
    EXPECT_EQ(u.EventTexts(), std::vector<std::string>{UpdateSucceeded(u.Pdo())});
    EXPECT_EQ(ReadShared(&u.ctx->SuccessfulUpdateCount), 1);
    // After the update succeeds, the stored firmware version is the file's 0x0105.
    EXPECT_EQ(u.ctx->BasicCaps.FirmwareVersion, 0x0105u);
    EXPECT_EQ(u.model->RestartCount(), 1);
    ExpectFinished(u);
  }
}

// A flash that already holds the image still restarts and logs success. A verify-only request
// never writes or restarts. Its result is the number of differing sectors times 0x1000: 0 when all
// match, 0x1000 for one, 0x3000 for three.
TEST(TxUpdate, AFlashThatHoldsTheImageOrAVerifyOnlyRequestWritesNothing) {
  struct Case {
    const char* name;
    bool verifyOnly;
    std::initializer_list<size_t> changed;
    ULONG result;
    bool event;
  } cases[] = {
      {"the flash holds the image", false, {}, kSuccess2, true},
      {"verify only, nothing to write", true, {}, 0, false},
      {"verify only, one sector differs", true, {4}, 0x1000, false},
      {"verify only, three sectors differ", true, {0, 4, 13}, 0x3000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(10), STATUS_SUCCESS);
    const Bytes flash = u.Flash();
    u.PutFile(VendorFile(10, WithSectorsChanged(Application(u), 0x1000, c.changed), 0x0106));
    EXPECT_EQ(u.Update({c.verifyOnly, false}), c.result);
    EXPECT_EQ(u.RequestsOf(kStream), 1u) << "the first read only";
    EXPECT_EQ(u.RequestsOf(kOpenWrite), 0u);
    EXPECT_EQ(u.RequestsOf(kRestart), c.verifyOnly ? 0u : 1u);
    EXPECT_EQ(u.Flash(), flash);
    EXPECT_EQ(u.EventTexts().size(), c.event ? 1u : 0u);
    EXPECT_EQ(ReadShared(&u.ctx->SuccessfulUpdateCount), c.event ? 1 : 0);
    ExpectFinished(u);
  }
}

// A restart-only request leaves the flash alone even with a changed sector. With direct updates
// supported it sends no request at all; without them it sends only the restart.
TEST(TxUpdate, RestartOnlyTouchesNoFlash) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct updates supported" : "no direct updates");
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(10), STATUS_SUCCESS);
    // Overwritten after the start, so the update sees this flag instead of the one preparation
    // stored.
    u.ctx->BasicCaps.DirectUpdateSupported = direct ? 1 : 0;
    u.PutFile(VendorFile(10, WithSectorsChanged(Application(u), 0x1000, {2}), 0x0107));
    EXPECT_EQ(u.Update({false, true}), kSuccess2);
    EXPECT_EQ(RequestCodes(u), direct ? std::vector<uint8_t>{} : std::vector<uint8_t>{kRestart});
    EXPECT_EQ(u.EventTexts(), std::vector<std::string>{UpdateSucceeded(u.Pdo())});
    EXPECT_EQ(ReadShared(&u.ctx->SuccessfulUpdateCount), 1);
    ExpectFinished(u);
  }
}

// Files and states the update refuses: the result code, the failure event
// with its status, and nothing written.
TEST(TxUpdate, RefusalsWithTheirCodesAndEvents) {
  struct Case {
    const char* name;
    ULONG type;
    std::function<void(VendorUnit&, Bytes&, kxfw::HeaderFields&)> arrange;
    ULONG result;
    NTSTATUS status;
    ULONG mcu = UINT_MAX;  // the microcontroller passed to the update (else what the file says)
  };
  using F = kxfw::HeaderFields;
  const Case cases[] = {
      {"the product has no sector size", 10,
       [](VendorUnit& u, Bytes&, F&) { u.ctx->BasicCaps.DeviceLayout->UpdateSectorSize = 0; }, 0x40002E,
       STATUS_INVALID_DEVICE_REQUEST},
      {"a microcontroller the product lacks", 23, [](VendorUnit&, Bytes&, F&) {}, 0x400053, STATUS_INVALID_PARAMETER,
       2},
      {"a header only", 10, [](VendorUnit&, Bytes& p, F&) { p.clear(); }, 0x400007, STATUS_INVALID_PARAMETER},
      {"loaded neither at the bottom nor at the application", 10,
       [](VendorUnit&, Bytes&, F& h) { h.loadAddress = 0x2100; }, 0x40001D, STATUS_UNSUCCESSFUL},
      {"an application older than its minimum", 10, [](VendorUnit&, Bytes&, F& h) { h.minimumVersion = 0x0200; },
       0x40001B, STATUS_UNSUCCESSFUL},
      {"another tag", 10, [](VendorUnit&, Bytes&, F& h) { h.tag = "LPCU"; }, 0x40000D, STATUS_UNSUCCESSFUL},
      {"another target", 10, [](VendorUnit&, Bytes&, F& h) { h.target = 7; }, 0x40000F, STATUS_UNSUCCESSFUL},
      {"a full image for a product of application images", 10,
       [](VendorUnit& u, Bytes& p, F& h) {
         // A load address of 0 with the whole flash as payload makes a full image.
         h.loadAddress = 0;
         p = u.Flash();
       },
       0x40002C, STATUS_UNSUCCESSFUL},
      {"a product without update rules", 25,
       [](VendorUnit&, Bytes&, F& h) {
         h.family = 4;
         h.target = 6;
       },
       0x40000F, STATUS_UNSUCCESSFUL},
      {"board revision 0", 19, [](VendorUnit& u, Bytes&, F&) { u.ctx->BasicCaps.AuxState->BoardRevision = 0; },
       0x40004F, STATUS_UNSUCCESSFUL},
      {"the second microcontroller with the first one's target", 23,
       [](VendorUnit&, Bytes& p, F& h) {
         // A 0x1000-byte image loaded at 0 keeps product 23's default target, the first
         // microcontroller's, while the update is run for microcontroller 1.
         p.resize(0x1000);
         h.loadAddress = 0;
       },
       0x400054, STATUS_UNSUCCESSFUL, 1},
      {"larger than the application flash", 10, [](VendorUnit&, Bytes& p, F&) { p.resize(0xF000, 0x11); },
       0x400007, STATUS_UNSUCCESSFUL},
      {"no whole bulk packets", 10, [](VendorUnit&, Bytes& p, F&) { p.erase(p.end() - 32, p.end()); }, 0x40001F,
       STATUS_UNSUCCESSFUL},
      {"the last sector is partial", 10,
       [](VendorUnit& u, Bytes& p, F&) {
         // Starts again from the unchanged application and drops its last 64 bytes. Unlike the
         // 32-byte cut of the case before, this gives its own code: the last sector is left short.
         p = Application(u);
         p.resize(p.size() - 64);
       },
       0x400022, STATUS_INVALID_PARAMETER},
      {"no direct updates", 10, [](VendorUnit& u, Bytes&, F&) { u.ctx->BasicCaps.DirectUpdateSupported = 0; },
       0x400023, STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(c.type), STATUS_SUCCESS);
    const Bytes flash = u.Flash();
    // Every case starts from a valid file for its product, with sector 1 of 0x400 bytes changed
    // and version 0x0110. Then arrange bends the unit, the payload or the header so that one check
    // refuses it.
    Bytes payload = WithSectorsChanged(Application(u), 0x400, {1});
    kxfw::HeaderFields fields = kxfw::DefaultFields(kxfw::ProductOf(c.type), payload);
    fields.version = 0x0110;
    c.arrange(u, payload, fields);
    u.PutFile(kxfw::MakeFirmwareFile(fields, payload, false));
    // Preset to the success code, which no refusal case expects, so a path that leaves the result
    // unwritten fails the check.
    ULONG result = kSuccess2;
    // UINT_MAX selects u.Update(), which takes the microcontroller from the file header. Otherwise
    // UpdateDeviceFirmware is called directly with the case's microcontroller, bypassing that
    // header query.
    if (c.mcu == UINT_MAX) {
      result = u.Update();
    } else {
      RequestedFile requested;
      UpdateDeviceFirmware(u.wdf, &requested.request, &requested.file, c.mcu, &result);
    }
    EXPECT_EQ(result, c.result);
    // Each refusal logs exactly one failure event carrying its code and status, and sends no
    // opening or restart request.
    EXPECT_EQ(u.EventTexts(), std::vector<std::string>{UpdateFailed(u.Pdo(), c.result, c.status)});
    EXPECT_EQ(u.RequestsOf(kOpenWrite), 0u);
    EXPECT_EQ(u.RequestsOf(kRestart), 0u);
    EXPECT_EQ(u.Flash(), flash);
    EXPECT_EQ(ReadShared(&u.ctx->SuccessfulUpdateCount), 0);
    ExpectFinished(u);
  }
}

// Flipping one bit at offset 200 of the finished file breaks its checksum. An enciphered file is
// refused with a different code than a plain one.
TEST(TxUpdate, FilesThatFailTheirChecksumsAreRefused) {
  for (bool encipher : {false, true}) {
    SCOPED_TRACE(encipher ? "enciphered" : "plain");
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(10), STATUS_SUCCESS);
    Bytes file = VendorFile(10, WithSectorsChanged(Application(u), 0x1000, {1}), 0x0111, std::nullopt, encipher);
    file[200] ^= 0x40;
    u.PutFile(file);
    const ULONG expected = encipher ? 0x40000B : 0x400010;
    EXPECT_EQ(u.Update(), expected);
    EXPECT_EQ(u.EventTexts(), std::vector<std::string>{UpdateFailed(u.Pdo(), expected, STATUS_INVALID_PARAMETER)});
    EXPECT_EQ(u.RequestsOf(kStream), 0u) << "refused before the device is read";
  }
}

TEST(TxUpdate, AUnitOutOfBulkModeIsLeftAloneWithoutAnEvent) {
  VendorUnit u;
  ASSERT_EQ(u.StartProduct(23), STATUS_SUCCESS);
  u.ctx->BulkMode = 1;  // as the mode query at preparation stores it
  u.PutFile(VendorFile(23, Application(u), 0x0112));
  EXPECT_EQ(u.Update(), 0x400056u);
  EXPECT_TRUE(u.EventTexts().empty());
  EXPECT_TRUE(u.Requests().empty());
  EXPECT_EQ(ReadShared(&u.ctx->LongOperationCount), 0);
}

// Product 6's bootloader guard (bootloader and full images) and version
// guard (applications), by bootloader version and file version.
TEST(TxUpdate, Product6GuardsByBootloaderAndFileVersion) {
  struct Case {
    const char* name;
    ULONG type;
    ULONG bootloader;
    bool bootloaderImage;  // else an application
    ULONG version;
    ULONG sectorSizeSetting;
    ULONG result;
  } cases[] = {
      {"bootloader 9, bootloader image", 6, 9, true, 0x30, 0, kSuccess2},
      {"bootloader 10, bootloader image", 6, 10, true, 0x30, 0, 0x40002C},
      {"bootloader unreadable, bootloader image", 6, 0xDEAD, true, 0x30, 0, 0x40002C},
      {"bootloader 8, bootloader image of version 44", 6, 8, true, 44, 0, 0x40002C},
      {"bootloader 8, bootloader image of version 45", 6, 8, true, 45, 0, kSuccess2},
      {"bootloader 10 with the override setting", 6, 10, true, 0x30, QB70_SECTOR_SIZE_GUARD_OVERRIDE, kSuccess2},
      {"bootloader 8, application of version 43", 6, 8, false, 43, 0, 0x40002D},
      {"bootloader 8, application of version 0xEE", 6, 8, false, 0xEE, 0, 0x40002D},
      {"bootloader 8, application of version 0x50", 6, 8, false, 0x50, 0, kSuccess2},
      {"product 8, bootloader 10, bootloader image", 8, 10, true, 0x30, 0, 0x40002C},
      {"product 8, bootloader 9, bootloader image", 8, 9, true, 0x30, 0, kSuccess2},
  };
  // Read together, the rows show the guards. A bootloader image passes at bootloader 9 but not at
  // 10 or when unreadable, and at bootloader 8 only from file version 45. At 10 it passes when the
  // sector-size setting holds the override value. Applications pass at 0x50 but not at 43 or 0xEE,
  // and product 8 follows the same bootloader rule.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(c.type), STATUS_SUCCESS);
    u.ctx->BasicCaps.MainBootloaderVersion = c.bootloader;  // as preparation stores it
    u.ctx->SectorSize = c.sectorSizeSetting;
    const Bytes flash = u.Flash();
    // A bootloader image covers 0 to 0x27FF. An application starts at 0x2800 and is 0x1D400 bytes
    // long, ending at 0x1FBFF, just below the extra area at 0x1FC00.
    const uint32_t load = c.bootloaderImage ? 0 : 0x2800;
    const size_t size = c.bootloaderImage ? 0x2800 : 0x1D400;
    Bytes payload(flash.begin() + load, flash.begin() + load + size);
    payload = WithSectorsChanged(payload, 0x400, {2});
    u.PutFile(VendorFile(c.type, payload, c.version, load));
    EXPECT_EQ(u.Update(), c.result);
    // The flash holds the payload exactly when the update succeeded; a refusal writes none of it.
    EXPECT_EQ(FlashHolds(u, load, payload), c.result == kSuccess2);
    ExpectFinished(u);
  }
}

TEST(TxUpdate, Product6ApplicationOfVersion0xEFMayReachIntoTheExtraArea) {
  VendorUnit u;
  ASSERT_EQ(u.StartProduct(6), STATUS_SUCCESS);
  u.ctx->BasicCaps.MainBootloaderVersion = 8;
  // 0x1D400 + 0x400 bytes reach from 0x2800 to 0x1FFFF. Sector 117 of 0x400 bytes starts at 0x2800
  // + 117 * 0x400 = 0x1FC00, which is why the second run opens there.
  Bytes payload = u.model->ReadMemory(0x2800, 0x1D400 + 0x400);  // to the end of the extra area
  payload = WithSectorsChanged(payload, 0x400, {3, 117});         // 117: the extra area
  u.PutFile(VendorFile(6, payload, 0xEF));
  EXPECT_EQ(u.Update(), kSuccess2);
  EXPECT_TRUE(FlashHolds(u, 0x2800, payload));
  EXPECT_EQ(u.WriteOpens(), (std::vector<uint32_t>{0x3400, 0x1FC00}));

  // Growing the payload to 0x1D400 + 0x800 puts 0x400 bytes beyond the extra area, and the same
  // version is then refused.
  payload.resize(0x1D400 + 0x800, 0xFF);
  u.PutFile(VendorFile(6, payload, 0xEF));
  EXPECT_EQ(u.Update(), 0x400007u) << "no further than the allowance";
}

TEST(TxUpdate, AProduct6UnitWith64KBTakesBootloaderImagesOnly) {
  for (bool bootloaderImage : {true, false}) {
    SCOPED_TRACE(bootloaderImage ? "bootloader image" : "application");
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(6), STATUS_SUCCESS);
    // With the model's flash ending at 0xFFFF, a bootloader image (0 to 0x27FF) is still accepted.
    // A 0x4000-byte application at 0x2800 is refused with 0x40001E. FlashHigh reads 0xFFFF either
    // way.
    u.model->ShrinkFlash(0xFFFF);
    const uint32_t load = bootloaderImage ? 0 : 0x2800;
    Bytes payload = u.model->ReadMemory(load, bootloaderImage ? 0x2800 : 0x4000);
    payload = WithSectorsChanged(payload, 0x400, {1});
    u.PutFile(VendorFile(6, payload, 0x30, load));
    EXPECT_EQ(u.Update(), bootloaderImage ? kSuccess2 : 0x40001Eu);
    EXPECT_EQ(FlashHolds(u, load, payload), bootloaderImage);
    EXPECT_EQ(u.ctx->BasicCaps.FlashHigh, 0xFFFFu);
    ExpectFinished(u);
  }
}

TEST(TxUpdate, EachMicrocontrollerOfProduct23IsUpdatedInItsOwnFlash) {
  // Microcontroller 1 runs first. Its image needs target 4, tag LPCM and its own load address, and
  // with its 0x400 sectors two changed sectors make one 0x800-byte transfer. Microcontroller 0
  // keeps the defaults with 0x1000 sectors, so its transfer is 0x2000 bytes.
  for (uint8_t mcu : {1, 0}) {
    SCOPED_TRACE(testing::Message() << "microcontroller " << int{mcu});
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(23), STATUS_SUCCESS);
    const kxdev::VendorFlash f = FlashOf(23, mcu);
    // The other part's flash, which must be unchanged afterwards.
    const Bytes other = u.Flash(mcu ^ 1);
    const ULONG versionAtStart = u.ctx->BasicCaps.FirmwareVersion;
    const Bytes payload = WithSectorsChanged(Application(u, mcu), mcu == 1 ? 0x400 : 0x1000, {2, 3});
    kxfw::HeaderFields fields = kxfw::DefaultFields(kxfw::ProductOf(23), payload);
    // 0x0120 plus the part number, so each part's stored version shows which update reached it.
    fields.version = 0x0120 + mcu;
    if (mcu == 1) {
      fields.target = 4;
      fields.tag = "LPCM";
      fields.loadAddress = f.writeLow;
    }
    u.PutFile(kxfw::MakeFirmwareFile(fields, payload, false));
    EXPECT_EQ(u.Update(), kSuccess2);
    EXPECT_TRUE(FlashHolds(u, f.writeLow, payload, mcu));
    EXPECT_EQ(u.Flash(mcu ^ 1), other);
    EXPECT_EQ(BulkOutSizes(u), std::vector<size_t>{mcu == 1 ? 0x800u : 0x2000u}) << "in the part's own sectors";
    EXPECT_EQ(u.RequestsOf(kRestart), 0u) << "this product restarts by itself";
    EXPECT_EQ(u.ctx->BasicCaps.DeviceLayout->Mcu[mcu].FirmwareVersion, 0x0120u + mcu);
    // The shared FirmwareVersion takes the new version only for microcontroller 0. An update of
    // part 1 leaves it at its starting value.
    EXPECT_EQ(u.ctx->BasicCaps.FirmwareVersion, mcu == 0 ? 0x0120u : versionAtStart);
    // The shared fields describe the first microcontroller again.
    EXPECT_EQ(u.ctx->BasicCaps.FlashHigh, 0xFFFFu);
    EXPECT_EQ(u.ctx->BasicCaps.FlashWriteLow, 0x2000u);
    EXPECT_EQ(u.ctx->BasicCaps.DeviceLayout->UpdateSectorSize, 0x1000u);
    // The model is left with microcontroller 0 selected.
    EXPECT_EQ(u.model->SelectedMcu(), 0);
    ExpectFinished(u);
  }
}

// Progress mismatches and failed verifications count against one limit of
// three retries. The changed sector is the third of the image, so the
// reports of a write are checked before the pass goes on.
TEST(TxUpdate, RetriesEndAtTheFourthMismatchOrDifference) {
  // As the case names read them, the fault counts grow by 64 per failed attempt. 3 * 64 lets the
  // fourth attempt through, and 4 * 64 uses up the limit. 129 is 2 * 64 + 1, so the reports of the
  // first two attempts arrive and show the mismatch, and those of the next two are lost.
  struct Case {
    const char* name;
    std::function<void(kxdev::VendorWheel&)> arrange;
    ULONG result;
    bool flashRight;  // after the update
  } cases[] = {
      {"three failed verifications, then a good one",
       [](kxdev::VendorWheel& m) {
         m.writeFaults.StopProgrammingFrom(1, 3 * 64);
         m.writeFaults.DropReportsFrom(1, 3 * 64);
       },
       kSuccess2, true},
      {"four failed verifications",
       [](kxdev::VendorWheel& m) {
         m.writeFaults.StopProgrammingFrom(1, 4 * 64);
         m.writeFaults.DropReportsFrom(1, 4 * 64);
       },
       0x400026, false},
      // The flash is right; only the reports say otherwise.
      {"four corrupted reports", [](kxdev::VendorWheel& m) { m.writeFaults.CorruptReportsFrom(1, INT_MAX); },
       0x400027, true},
      // Unprogrammed packets whose reports tell so: two mismatches; then
      // their reports are lost: two failed verifications.
      {"two mismatching reports, then two failed verifications",
       [](kxdev::VendorWheel& m) {
         m.writeFaults.StopProgrammingFrom(1, 4 * 64);
         m.writeFaults.DropReportsFrom(129, 2 * 64);
       },
       0x400026, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(10), STATUS_SUCCESS);
    // Sector 2 of 0x1000 bytes is 0x4000 to 0x4FFF of the flash, counted from the 0x2000 load
    // address.
    const Bytes payload = WithSectorsChanged(Application(u), 0x1000, {2});
    u.PutFile(VendorFile(10, payload, 0x0130));
    c.arrange(*u.model);
    EXPECT_EQ(u.Update(), c.result);
    EXPECT_EQ(FlashHolds(u, 0x2000, payload), c.flashRight);
    ExpectFinished(u);
    // A successful case ends here. A failed one must log one event and then be repaired by a
    // second update without the fault.
    if (c.result == kSuccess2) continue;
    EXPECT_EQ(u.EventTexts(), std::vector<std::string>{UpdateFailed(u.Pdo(), c.result, STATUS_UNSUCCESSFUL)});
    // Without the fault, a second update repairs the unit.
    u.model->writeFaults.Clear();
    u.Forget();
    EXPECT_EQ(u.Update(), kSuccess2);
    EXPECT_TRUE(FlashHolds(u, 0x2000, payload));
  }
}

// A fault at a given moment of the update ends it with its code; what the
// unit holds then is repaired by a second update (after a power cycle for a
// unit that hung, by a unit plugged in again with that memory for one that
// left the bus).
TEST(TxUpdate, FaultsEndWithTheirCodeAndASecondUpdateRepairs) {
  struct Case {
    const char* name;
    std::function<void(VendorUnit&)> arrange;
    ULONG result;
    NTSTATUS status;
    size_t closes;  // closing requests sent
    enum { Connected, PowerCycled, Replugged } after;
  } cases[] = {
      {"a lost packet in the first read", [](VendorUnit& u) { u.model->writeFaults.SkipStreamPacket(100); },
       0x400021, STATUS_UNSUCCESSFUL, 0, Case::Connected},
      {"a repeated packet in the verification", [](VendorUnit& u) { u.model->writeFaults.RepeatStreamPacket(100, 2); },
       0x400025, STATUS_UNSUCCESSFUL, 2, Case::Connected},
      {"the write is not opened",
       [](VendorUnit& u) {
         // Stalls only the first opening request, then removes itself.
         u.wheel->onControl = [&u](const kxsim::SetupPacket& s, std::span<const uint8_t>) {
           if (s.bRequest != kOpenWrite) return std::optional<kxsim::UsbReply>();
           u.wheel->onControl = nullptr;
           return std::optional(kxsim::UsbReply::Stalled());
         };
       },
       0x400000, STATUS_UNSUCCESSFUL, 0, Case::Connected},
      {"the data are refused",
       [](VendorUnit& u) {
         // Stalls the first bulk-out transfer only, then removes itself so the rest go through.
         u.wheel->onBulkOut = [&u](std::span<const uint8_t>) {
           u.wheel->onBulkOut = nullptr;
           return std::optional(kxsim::UsbReply::Stalled());
         };
       },
       0x400009, STATUS_UNSUCCESSFUL, 1, Case::Connected},
      {"the close is not answered",
       [](VendorUnit& u) {
         u.wheel->onControl = [](const kxsim::SetupPacket& s, std::span<const uint8_t>) {
           return s.bRequest == kCloseWrite ? std::optional(kxsim::UsbReply::NoAnswer()) : std::nullopt;
         };
       },
       0x400002, STATUS_IO_TIMEOUT, 1, Case::Connected},
      {"silent from the 20th packet", [](VendorUnit& u) { u.model->sessionFaults.StopAcknowledgingAtBlock(20); },
       0x400009, STATUS_IO_TIMEOUT, 1, Case::PowerCycled},
      {"gone at the 20th packet", [](VendorUnit& u) { u.model->sessionFaults.DisappearAtBlock(20); }, 0x400009,
       STATUS_NO_SUCH_DEVICE, 1, Case::Replugged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload, flashLeft;
    {
      VendorUnit u;
      ASSERT_EQ(u.StartProduct(10), STATUS_SUCCESS);
      payload = WithSectorsChanged(Application(u), 0x1000, {2, 3, 7});
      u.PutFile(VendorFile(10, payload, 0x0140));
      c.arrange(u);
      EXPECT_EQ(u.Update(), c.result);
      EXPECT_EQ(UpdateEvents(u), std::vector<std::string>{UpdateFailed(u.Pdo(), c.result, c.status)});
      EXPECT_EQ(u.RequestsOf(kCloseWrite), c.closes) << "a write that was opened is closed";
      EXPECT_EQ(u.RequestsOf(kRestart), 0u);
      EXPECT_EQ(ReadShared(&u.ctx->LongOperationCount), 0);
      EXPECT_EQ(ReadShared(&u.ctx->SuccessfulUpdateCount), 0);
      // Every handler and fault is removed before the repair, so the second update meets a device
      // that behaves.
      u.wheel->onControl = nullptr;
      u.wheel->onBulkOut = nullptr;
      u.model->writeFaults.Clear();
      u.model->sessionFaults.Clear();
      u.host.system.scheduler.Sleep(kxsim::Ms(5000));  // what was still on its way has arrived
      if (c.after != Case::Replugged) {
        // A unit that hung is power-cycled first; a unit that stayed connected is updated again as
        // it is.
        if (c.after == Case::PowerCycled) u.model->PowerCycle();
        u.Forget();
        EXPECT_EQ(u.Update(), kSuccess2);
        EXPECT_EQ(u.EventTexts(), std::vector<std::string>{UpdateSucceeded(u.Pdo())});
        EXPECT_TRUE(FlashHolds(u, 0x2000, payload));
        ExpectFinished(u);
        continue;
      }
      // Only the replugged case reaches here. Its port must show the unit gone, and its flash as
      // left is kept for the new unit.
      EXPECT_FALSE(u.wheel->Port().Connected());
      flashLeft = u.Flash();
    }
    VendorUnit again;
    ASSERT_EQ(again.StartProduct(10), STATUS_SUCCESS);
    // The fresh unit is given the memory the departed one was left with, then updated with the
    // same file.
    again.model->WriteMemory(0, flashLeft);
    again.PutFile(VendorFile(10, payload, 0x0140));
    EXPECT_EQ(again.Update(), kSuccess2);
    EXPECT_TRUE(FlashHolds(again, 0x2000, payload));
    ExpectFinished(again);
  }
}

// With every report dropped the update still succeeds, and only one verification read follows the
// first read.
TEST(TxUpdate, LostReportsAloneDoNotFailAnUpdate) {
  VendorUnit u;
  ASSERT_EQ(u.StartProduct(10), STATUS_SUCCESS);
  const Bytes payload = WithSectorsChanged(Application(u), 0x1000, {2, 5});
  u.PutFile(VendorFile(10, payload, 0x0150));
  u.model->writeFaults.DropReportsFrom(1, INT_MAX);
  EXPECT_EQ(u.Update(), kSuccess2);
  EXPECT_TRUE(FlashHolds(u, 0x2000, payload));
  EXPECT_EQ(u.RequestsOf(kStream), 2u) << "the first read and one verification";
}

}  // namespace
}  // namespace kxtest
