// The firmware update of the bootloader products: the exact bytes on the wire
// for a type-1 and a type-4 unit, every result code with its event-log text,
// and devices that fail mid-update and are brought back by a second update.
#include <functional>
#include <map>

#include "bootloader_update_support.h"
#include "firmware/bulk_protocol.h"

namespace kxtest {
namespace {

// head is taken by value and extended, so callers get a new vector of header bytes followed by
// data.
Bytes Cat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// No bounds check: at + count must not exceed bytes.size().
Bytes Slice(const Bytes& bytes, size_t at, size_t count) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
}

// Packet lists compared with the first difference named (the lists are long).
void ExpectSamePackets(const std::vector<Bytes>& actual, const std::vector<Bytes>& expected, const char* what) {
  // A size mismatch is reported, but the common prefix is still compared.
  EXPECT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size() && i < expected.size(); ++i) {
    if (actual[i] == expected[i]) continue;
    ADD_FAILURE() << what << " packet " << i << " of " << expected.size() << " differs:\n"
                  << testing::PrintToString(actual[i]) << "\nexpected\n"
                  << testing::PrintToString(expected[i]);
    // The comparison stops at the first difference, so one shifted packet yields a single failure
    // instead of hundreds.
    return;
  }
}

std::string Succeeded(const std::string& pdo) {
  return "IOCTL Bulk Update succeeded for device " + pdo + ", Results:Code:0 status:0.";
}

class UpdateWireTest : public BootloaderTest {
 protected:
  // Updates the unit with `payload`, checks the wire against the bytes the
  // protocol prescribes and the state the update leaves.
  void UpdateAndCheckTheWire(ULONG type, const Bytes& payload, uint16_t version) {
    const kxdev::BootloaderMap map = *kxdev::BootloaderMapOfProduct(type);
    const Bytes file = FirmwareFile(type, payload, version);
    // The checksum kxfw put into the header; only its low three bytes are sent and stored.
    const uint32_t checksum = kxfw::SummariseFile(file)->fields.imageChecksum;
    const uint8_t c0 = static_cast<uint8_t>(checksum), c1 = static_cast<uint8_t>(checksum >> 8),
                  c2 = static_cast<uint8_t>(checksum >> 16);
    PutFile(file);
    // What the unit holds where it is read, at the moment it is asked.
    std::map<uint16_t, Bytes> heldWhenRead;
    // Each read command (0x3C) snapshots 8 bytes of the unit's memory at its address when it
    // arrives, so the expected IN packets can echo exactly what was held then. Returning no reply
    // leaves the packet to the model.
    wheel->onBulkOut = [this, &heldWhenRead](std::span<const uint8_t> p) -> std::optional<kxsim::UsbReply> {
      if (p.size() >= 4 && p[0] == 0xFF && p[1] == 0x3C) {
        // Address little-endian in bytes 2 and 3.
        const auto address = static_cast<uint16_t>(p[2] | p[3] << 8);
        heldWhenRead[address] = model->ReadMemory(address, 8);
      }
      return std::nullopt;
    };

    ASSERT_EQ(Update(), 0u);

    // Integer division, so the payload must be whole blocks: product 1 has 4096 / 8 = 512 blocks.
    const size_t blocks = payload.size() / map.flashBlock;
    // Address step per block: an 8-byte block advances 8 addresses with 1-byte units and 4 with
    // 2-byte units.
    const uint16_t addressesPerBlock = static_cast<uint16_t>(map.flashBlock / map.flashUnit);
    const auto lo = [](uint16_t a) { return static_cast<uint8_t>(a); };
    const auto hi = [](uint16_t a) { return static_cast<uint8_t>(a >> 8); };
    const uint16_t versionAt = map.firmwareVersionAddress;
    const uint16_t checksumAt = map.checksumAddress;
    // The EEPROM count is in address units; three checksum bytes fill two
    // 16-bit units (one pad byte) on product 4.
    const uint8_t checksumCount = map.eepromUnit == 1 ? 3 : 2;

    // Expected order: enter (0x38), one 0x39 write per block, a read of the version address, the
    // checksum write (0x3A), a read of the checksum address, then twenty 0x3B leave commands.
    std::vector<Bytes> out = {Packet({0xFF, 0x38}, 12)};
    std::vector<Bytes> in = {Packet({0x06, 0x38}, 12)};  // answered by the running firmware
    for (size_t b = 0; b < blocks; ++b) {
      // For example, product 1's block 2 goes to 0x1000 + 2 * 8 = 0x1010.
      const uint16_t address = static_cast<uint16_t>(map.flashWriteLow + b * addressesPerBlock);
      out.push_back(Cat({0xFF, 0x39, lo(address), hi(address)}, Slice(payload, b * map.flashBlock, map.flashBlock)));
      in.push_back(Packet({0x20, 0x39, lo(address), hi(address)}, 12));
    }
    out.push_back(Packet({0xFF, 0x3C, lo(versionAt), hi(versionAt)}, 12));
    in.push_back(Cat({0x20, 0x3C, lo(versionAt), hi(versionAt)}, heldWhenRead[versionAt]));
    // Only the checksum address's low byte is sent, then the unit count and the three checksum
    // bytes.
    out.push_back(Packet({0xFF, 0x3A, lo(checksumAt), checksumCount, c0, c1, c2}, 12));
    in.push_back(Packet({0x20, 0x3A, lo(checksumAt), 0x00}, 12));
    out.push_back(Packet({0xFF, 0x3C, lo(checksumAt), hi(checksumAt)}, 12));
    in.push_back(Cat({0x20, 0x3C, lo(checksumAt), hi(checksumAt)}, heldWhenRead[checksumAt]));
    // The twenty leave commands get no IN answers in the expected list.
    for (int i = 0; i < 20; ++i) out.push_back(Packet({0xFF, 0x3B}, 12));
    ExpectSamePackets(Packets(true), out, "OUT");
    ExpectSamePackets(Packets(false), in, "IN");

    EXPECT_EQ(EventTexts(), std::vector<std::string>{Succeeded(Pdo())});
    // After the update the records carry the new version.
    EXPECT_EQ(ctx->BasicCaps.FirmwareVersion, version);
    EXPECT_EQ(ReadShared(&ctx->SuccessfulUpdateCount), 1);
    EXPECT_EQ(ReadShared(&ctx->LongOperationCount), 0);
    EXPECT_EQ(ReadShared(&ctx->InBootloader), 0);
    EXPECT_FALSE(model->InBootloader());
    // The three checksum bytes sit at checksumAt in the unit's memory.
    EXPECT_EQ(model->ReadMemory(checksumAt, 3), (Bytes{c0, c1, c2}));
  }
};

TEST_F(UpdateWireTest, Product1) {
  StartProduct(1);  // 4 KB of writable flash from 0x1000, 8-byte blocks, padded
  const Bytes payload = ImageWithVersion(1, 4096, 0x0207);
  UpdateAndCheckTheWire(1, payload, 0x0207);
  EXPECT_EQ(model->ReadMemory(0x1000, 4096), payload);
}

TEST_F(UpdateWireTest, Product4) {
  StartProduct(4);  // 24-bit words: 0x9000 addresses of two bytes, 8-byte blocks, not padded
  // 0x12000 bytes are 0x9000 two-byte addresses from 0x1400.
  const Bytes payload = ImageWithVersion(4, 0x12000, 0x0A31);
  UpdateAndCheckTheWire(4, payload, 0x0A31);
  Bytes expected = payload;
  for (size_t i = 3; i < expected.size(); i += 4) expected[i] = 0;  // the phantom byte of each word
  EXPECT_EQ(model->ReadMemory(0x1400, expected.size()), expected);
}

// ---------------------------------------------------------------- result codes

struct UpdateCase {
  const char* name;
  ULONG product;
  std::function<void(BootloaderUnit&)> arrange;  // puts the file and sets faults
  // The value Update returns; a failure's event text carries it in hex.
  ULONG result;
  NTSTATUS status;      // in the event text
  bool written;         // flash write commands went out
  bool event = true;    // an event-log entry is written
};

// A marker value: with it, the event text is only checked to carry some error status, one whose
// hex starts with c.
constexpr NTSTATUS kAnyFailure = static_cast<NTSTATUS>(0xFFFFFFFF);

// The whole writable flash, version 0x0102 in both the image and the header.
void PutGood(BootloaderUnit& u, bool encipher = false) {
  const ULONG type = u.ctx->ProductType;
  const size_t size = static_cast<size_t>(WritableFlashBytesOf(type));
  u.PutFile(FirmwareFile(type, ImageWithVersion(type, size, 0x0102), 0x0102, encipher));
}

// A good file with one header field changed (the checksum kept right).
void PutWithHeader(BootloaderUnit& u, std::function<void(kxfw::HeaderFields&)> change, size_t size = 1024) {
  // The payload defaults to 1024 bytes, less than product 1's writable flash.
  const ULONG type = u.ctx->ProductType;
  const Bytes payload = ImageWithVersion(type, size, 0x0102);
  kxfw::HeaderFields fields = kxfw::DefaultFields(kxfw::ProductOf(type), payload);
  change(fields);
  u.PutFile(kxfw::MakeFirmwareFile(fields, payload, false));
}

TEST(UpdateResults, EveryCodeWithItsEventAndNothingWrittenForARefusedFile) {
  const UpdateCase cases[] = {
      {"plain file", 1, [](BootloaderUnit& u) { PutGood(u); }, 0, STATUS_SUCCESS, true},
      {"enciphered file", 1, [](BootloaderUnit& u) { PutGood(u, true); }, 0, STATUS_SUCCESS, true},
      {"short payload, padded", 1, [](BootloaderUnit& u) { PutWithHeader(u, [](kxfw::HeaderFields&) {}, 1); }, 0,
       STATUS_SUCCESS, true},
      {"missing", 1, [](BootloaderUnit&) {}, 2, STATUS_OBJECT_NAME_NOT_FOUND, false},
      {"unreadable by the requester", 1,
       [](BootloaderUnit& u) {
         PutGood(u);
         u.host.system.files.RestrictAccess(kFirmwarePath, {"administrator"});
       },
       2, STATUS_ACCESS_DENIED, false},
      {"size not known", 1,
       [](BootloaderUnit& u) {
         PutGood(u);
         u.host.system.files.FailContaining(kxsim::FileOperation::QueryInformation, "wheel", STATUS_DATA_ERROR);
       },
       3, STATUS_DATA_ERROR, false},
      {"no memory for the file", 1,
       [](BootloaderUnit& u) {
         PutGood(u);
         // Only an allocation of exactly 4096 + 128 bytes fails, so the update's other allocations
         // go through.
         u.host.system.pool.FailWhen([](size_t size, uint32_t) { return size == 4096 + 128; });
       },
       4, STATUS_INSUFFICIENT_RESOURCES, false},
      {"no memory for the padded image", 1,
       [](BootloaderUnit& u) {
         PutWithHeader(u, [](kxfw::HeaderFields&) {}, 64);
         // A 64-byte payload is padded up to the 4096-byte flash, so failing just a 4096-byte
         // allocation hits the padded image.
         u.host.system.pool.FailWhen([](size_t size, uint32_t) { return size == 4096; });
       },
       4, STATUS_INSUFFICIENT_RESOURCES, false},
      {"read fails", 1,
       [](BootloaderUnit& u) {
         PutGood(u);
         u.host.system.files.FailContaining(kxsim::FileOperation::Read, "wheel", STATUS_IO_DEVICE_ERROR);
       },
       5, STATUS_IO_DEVICE_ERROR, false},
      {"empty file", 1, [](BootloaderUnit& u) { u.PutFile({}); }, 6, STATUS_SUCCESS, false},
      {"header only", 1, [](BootloaderUnit& u) { u.PutFile(kxfw::MakeFirmwareFile({}, {}, false)); }, 6,
       STATUS_SUCCESS, false},
      {"longer than the flash can be read", 1,
       [](BootloaderUnit& u) { PutWithHeader(u, [](kxfw::HeaderFields&) {}, 8193); }, 6, STATUS_UNSUCCESSFUL, false},
      {"longer than the writable flash", 1,
       [](BootloaderUnit& u) { PutWithHeader(u, [](kxfw::HeaderFields&) {}, 4097); }, 6, STATUS_SUCCESS, false},
      {"not whole blocks, unpadded product", 4,
       [](BootloaderUnit& u) { PutWithHeader(u, [](kxfw::HeaderFields&) {}, 1020); }, 6, STATUS_SUCCESS, false},
      {"bad signature", 1,
       [](BootloaderUnit& u) {
         Bytes file = FirmwareFile(1, ImageWithVersion(1, 64, 1), 1);
         file[2] = 'X';
         u.PutFile(file);
       },
       7, STATUS_INVALID_PARAMETER, false},
      {"127 bytes", 1, [](BootloaderUnit& u) { u.PutFile(Bytes(127, 0x46)); }, 6, STATUS_SUCCESS, false},
      {"another family", 1, [](BootloaderUnit& u) { PutWithHeader(u, [](kxfw::HeaderFields& f) { f.family = 6; }); },
       9, STATUS_SUCCESS, false},
      {"family 2, target 3", 1,
       [](BootloaderUnit& u) { PutWithHeader(u, [](kxfw::HeaderFields& f) { f.target = 3; }); }, 10, STATUS_SUCCESS,
       false},
      {"a file for product 2", 1,
       [](BootloaderUnit& u) { PutWithHeader(u, [](kxfw::HeaderFields& f) { f.target = 2; }); }, 10, STATUS_SUCCESS,
       false},
      {"product 5 with the tag of 27", 5,
       [](BootloaderUnit& u) { PutWithHeader(u, [](kxfw::HeaderFields& f) { f.tag = "PICM"; }); }, 10,
       STATUS_SUCCESS, false},
      {"plain, checksum wrong", 1,
       [](BootloaderUnit& u) {
         Bytes file = FirmwareFile(1, ImageWithVersion(1, 4096, 1), 1);
         file[200] ^= 0x10;
         u.PutFile(file);
       },
       11, STATUS_INVALID_PARAMETER, false},
      {"enciphered, checksum wrong", 1,
       [](BootloaderUnit& u) {
         Bytes file = FirmwareFile(1, ImageWithVersion(1, 4096, 1), 1, true);
         file[4000] ^= 0x01;
         u.PutFile(file);
       },
       11, STATUS_INVALID_PARAMETER, false},
      {"enciphered, cut short", 1,
       [](BootloaderUnit& u) {
         Bytes file = FirmwareFile(1, ImageWithVersion(1, 4096, 1), 1, true);
         file.resize(file.size() - 8);
         u.PutFile(file);
       },
       11, STATUS_INVALID_PARAMETER, false},
      {"the bootloader is not entered", 1,
       [](BootloaderUnit& u) {
         PutGood(u);
         // The unit stays silent through the enter step: the result is 12 and no write is sent.
         u.model->faults.DropAnswers(20);
       },
       12, STATUS_UNSUCCESSFUL, false},
      {"a flash write fails", 1,
       [](BootloaderUnit& u) {
         PutGood(u);
         // Block 100 comes after writing has begun, so written is true.
         u.model->flashFaults.StopAcknowledgingAtBlock(100);
       },
       13, STATUS_UNSUCCESSFUL, true},
      {"the checksum write fails", 1,
       [](BootloaderUnit& u) {
         PutGood(u);
         u.wheel->onBulkOut = [](std::span<const uint8_t> data) -> std::optional<kxsim::UsbReply> {
           // Only the checksum write stalls. The resulting status depends on the stall, hence
           // kAnyFailure.
           if (data.size() > 1 && data[1] == 0x3A) return kxsim::UsbReply::Stalled();
           return std::nullopt;
         };
       },
       15, kAnyFailure, true},
      {"flash MaxPayload 0", 1,
       [](BootloaderUnit& u) {
         PutGood(u);
         // A zero in the records is refused with 18 before any command is sent.
         u.ctx->BasicCaps.FlashMaxPayload = 0;
       },
       18, STATUS_SUCCESS, false},
      {"flash AddressUnit 0", 1,
       [](BootloaderUnit& u) {
         PutGood(u);
         u.ctx->BasicCaps.FlashAddressUnit = 0;
       },
       18, STATUS_SUCCESS, false},
      // Its own update (display_update_test.cpp) only while the display update is enabled.
      {"the display product without its display update", 18,
       [](BootloaderUnit& u) { u.ctx->BasicCaps.AuxState->DisplayUpdateEnabled = 0; }, 0x400031, STATUS_SUCCESS,
       false, false},
  };
  // Each case gets a fresh unit, so its faults and event log stay its own.
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    BootloaderUnit u;
    ASSERT_EQ(u.StartProduct(c.product), STATUS_SUCCESS);
    c.arrange(u);
    const ULONG result = u.Update();
    // Cleared right after the update, so later allocations of the unit are not failed.
    u.host.system.pool.ClearFailures();
    EXPECT_EQ(result, c.result);
    // Only whether any 0x39 command went out is compared, not how many.
    EXPECT_EQ(u.CommandsSent(0x39) != 0, c.written);
    EXPECT_EQ(ReadShared(&u.ctx->LongOperationCount), 0);
    // Only a successful update raises the count.
    EXPECT_EQ(ReadShared(&u.ctx->SuccessfulUpdateCount), c.result == 0 ? 1 : 0);
    const std::vector<std::string> texts = u.EventTexts();
    if (!c.event) {
      EXPECT_TRUE(texts.empty());
      continue;
    }
    ASSERT_EQ(texts.size(), 1u);
    if (c.result == 0) {
      EXPECT_EQ(texts[0], Succeeded(u.Pdo()));
      continue;
    }
    // Nothing that failed or refused is reported as a success.
    const std::string head = "UpdateDeviceFirmware failure for device " + u.Pdo() + ", Results:Code:" +
                             (std::ostringstream() << std::hex << c.result).str() + " status:";
    // The head is compared separately, so a wrong status still shows whether the rest matched.
    EXPECT_EQ(texts[0].substr(0, head.size()), head);
    if (c.status != kAnyFailure) {
      EXPECT_EQ(texts[0], head + (std::ostringstream() << std::hex << static_cast<ULONG>(c.status)).str() + ".");
    } else {
      // An error NTSTATUS has its top two bits set, so its hex form starts with c.
      EXPECT_EQ(texts[0].substr(head.size(), 1), "c");
    }
    // The bootloader is left when it was entered (not after a failed enter).
    EXPECT_EQ(u.CommandsSent(0x3B), c.result == 12 || u.CommandsSent(0x38) == 0 ? 0u : 20u);
  }
}

// ---------------------------------------------------------------- failing devices

struct DeviceFault {
  const char* name;
  std::function<void(kxdev::BootloaderWheel&)> arm;
  bool leftInBootloader;  // the unit never took the exits: it is still in its bootloader
  bool staysConnected;    // a second update reaches it without plugging it in again
};

// The update event among the entries (a unit that leaves the bus also makes
// the reader log its failure).
std::vector<std::string> UpdateEvents(BootloaderUnit& u) {
  std::vector<std::string> texts;
  for (const std::string& t : u.EventTexts())
    if (t.find("Update") != std::string::npos) texts.push_back(t);
  return texts;
}

TEST(UpdateFaults, ADeviceThatFailsMidUpdateIsReportedAndASecondUpdateBringsItBack) {
  // Each fault strikes at block 300 of product 1's 512, after writing has begun.
  const DeviceFault faults[] = {
      {"stops acknowledging at block 300",
       [](kxdev::BootloaderWheel& m) { m.flashFaults.StopAcknowledgingAtBlock(300); }, true, true},
      // Later than all twenty attempts of a block together.
      {"answers 7 s late from block 300",
       [](kxdev::BootloaderWheel& m) { m.flashFaults.AnswerLateFromBlock(300, kxsim::Ms(7000)); }, false, true},
      {"disappears at block 300", [](kxdev::BootloaderWheel& m) { m.flashFaults.DisappearAtBlock(300); }, true,
       false},
  };
  for (const DeviceFault& f : faults) {
    SCOPED_TRACE(f.name);
    // 4096 bytes fill product 1's writable flash.
    const Bytes payload = ImageWithVersion(1, 4096, 0x0300);
    Bytes flashLeft, eepromLeft;  // what a unit that left the bus takes with it
    {
      BootloaderUnit u;
      ASSERT_EQ(u.StartProduct(1), STATUS_SUCCESS);
      const Bytes oldFlash = u.model->ReadMemory(0x1000, 4096);
      u.PutFile(FirmwareFile(1, payload, 0x0300));
      f.arm(*u.model);

      // All three faults end the same way, in code 13, a failed flash write.
      EXPECT_EQ(u.Update(), 13u);
      const std::vector<std::string> texts = UpdateEvents(u);
      ASSERT_EQ(texts.size(), 1u);
      // rfind at 0 checks the prefix: d is 13 in hex, and c starts an error status.
      EXPECT_EQ(texts[0].rfind("UpdateDeviceFirmware failure for device " + u.Pdo() + ", Results:Code:d status:c", 0),
                0u)
          << texts[0];
      EXPECT_EQ(ReadShared(&u.ctx->SuccessfulUpdateCount), 0);
      EXPECT_EQ(ReadShared(&u.ctx->LongOperationCount), 0);
      EXPECT_EQ(u.CommandsSent(0x3B), 20u) << "the driver leaves the bootloader after a failed write";
      EXPECT_NE(u.model->ReadMemory(0x1000, 4096), payload);
      EXPECT_NE(u.model->ReadMemory(0x1000, 4096), oldFlash) << "a partly written application";
      EXPECT_EQ(u.model->InBootloader(), f.leftInBootloader);
      // Powered again, a unit that never left its bootloader starts in it.
      u.model->flashFaults.Clear();
      // 10000 ms is more than the 7000 ms delay, so no late answer turns up after the faults are
      // cleared.
      u.host.system.scheduler.Sleep(kxsim::Ms(10000));  // what was still on its way has arrived
      u.model->PowerCycle();
      EXPECT_EQ(u.model->InBootloader(), f.leftInBootloader);
      if (f.staysConnected) {
        u.Forget();
        EXPECT_EQ(u.Update(), 0u);
        EXPECT_EQ(u.EventTexts(), std::vector<std::string>{Succeeded(u.Pdo())});
        EXPECT_EQ(u.model->ReadMemory(0x1000, 4096), payload);
        EXPECT_FALSE(u.model->InBootloader());
        EXPECT_FALSE(u.model->ApplicationIncomplete());
        EXPECT_EQ(u.ctx->BasicCaps.FirmwareVersion, 0x0300u);
        EXPECT_EQ(ReadShared(&u.ctx->SuccessfulUpdateCount), 1);
        continue;
      }
      // The unit has left the bus, so its memory is copied to seed a new unit.
      EXPECT_FALSE(u.wheel->Port().Connected());
      // Flash from 0 to 0x2000 and EEPROM from 0x8000 to 0x8080.
      flashLeft = u.model->ReadMemory(0, 0x2000);
      eepromLeft = u.model->ReadMemory(0x8000, 0x80);
    }
    // Plugged in again: a unit with that memory, started in its bootloader.
    BootloaderUnit again;
    // Plugging in again is modeled by a new unit given the old memory and set into its bootloader.
    ASSERT_EQ(again.StartProduct(1), STATUS_SUCCESS);
    again.model->WriteMemory(0, flashLeft);
    again.model->WriteMemory(0x8000, eepromLeft);
    again.model->SetInBootloader(true);
    again.PutFile(FirmwareFile(1, payload, 0x0300));
    // An update of a unit already in its bootloader succeeds and ends with the unit out of it.
    EXPECT_EQ(again.Update(), 0u);
    EXPECT_EQ(again.EventTexts(), std::vector<std::string>{Succeeded(again.Pdo())});
    EXPECT_EQ(again.model->ReadMemory(0x1000, 4096), payload);
    EXPECT_FALSE(again.model->InBootloader());
    EXPECT_EQ(again.ctx->BasicCaps.FirmwareVersion, 0x0300u);
  }
}

// Product 3's 4096-byte payload takes 512 block writes. One answer comes late at block 10, and
// that block is sent again.
TEST_F(BootloaderTest, OneLateAnswerCostsOneRepeatedBlockAndTheUpdateSucceeds) {
  StartProduct(3);
  const Bytes payload = ImageWithVersion(3, 4096, 0x0101);
  PutFile(FirmwareFile(3, payload, 0x0101));
  model->flashFaults.AnswerLateFromBlock(10, kxsim::Ms(400), 1);
  EXPECT_EQ(Update(), 0u);
  // 512 block writes plus the one repeat.
  EXPECT_EQ(CommandsSent(0x39), 512u + 1u);
  const std::vector<Bytes> out = Packets(true);
  EXPECT_EQ(out[10], out[11]) << "the tenth block is sent again";
  EXPECT_EQ(model->ReadMemory(0x1000, 4096), payload);
}

TEST_F(BootloaderTest, AfterAnImageTheDeviceIsStillInItsBootloaderAndTheUpdateDoesNotEnterAgain) {
  StartProduct(1);
  Bytes image(8192 + 8);
  ULONG required = 0, result = 99, written = 0;
  // Taking the image leaves the unit in its bootloader, as both the flag and the model show.
  SaveFlashMemorySpace(wdf, image.data(), static_cast<ULONG>(image.size()), &required, &result, &written);
  ASSERT_EQ(result, 0u);
  EXPECT_EQ(ReadShared(&ctx->InBootloader), 1);
  EXPECT_TRUE(model->InBootloader());
  PutFile(FirmwareFile(1, ImageWithVersion(1, 4096, 0x0400), 0x0400));
  Forget();
  EXPECT_EQ(Update(), 0u);
  // With InBootloader already set, the update sends no enter command, and its first OUT packet is
  // a flash write.
  EXPECT_EQ(CommandsSent(0x38), 0u);
  EXPECT_EQ(Packets(true).front()[1], 0x39);
}

}  // namespace
}  // namespace kxtest
