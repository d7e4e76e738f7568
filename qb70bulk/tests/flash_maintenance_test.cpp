// The erase of the application flash, the rebuild of the stored firmware
// checksum, and the flash and EEPROM images of the bootloader products.
#include <functional>

#include "bootloader_update_support.h"

namespace kxtest {
namespace {

// Reads four bytes starting at `at` as a little-endian word: bytes 01 02 03 04 give 0x04030201.
// The caller must make sure `at + 4` does not pass the end of `bytes`.
ULONG Le32(const Bytes& bytes, size_t at) {
  return ULONG{bytes[at]} | ULONG{bytes[at + 1]} << 8 | ULONG{bytes[at + 2]} << 16 | ULONG{bytes[at + 3]} << 24;
}

// Makes the unit refuse every read command after the first `reads` ones.
void StallReadsAfter(BootloaderUnit& u, int reads) {
  // The counter sits behind a shared_ptr so that every copy of the hook made by std::function
  // shares one count, and the count lives on after this function returns.
  auto seen = std::make_shared<int>(0);
  // Returning nullopt lets the packet reach the simulated unit as usual. Returning a reply
  // replaces the unit's own answer.
  u.wheel->onBulkOut = [seen, reads](std::span<const uint8_t> p) -> std::optional<kxsim::UsbReply> {
    // The size check guards the read of p[1]. Only matching packets advance the count, and the
    // count is taken before the comparison. With reads = 5, the first five pass and the sixth and
    // every later one stall.
    if (p.size() > 1 && p[0] == 0xFF && p[1] == 0x3C && ++*seen > reads) return kxsim::UsbReply::Stalled();
    return std::nullopt;
  };
}

// ---------------------------------------------------------------- erase

TEST(Erase, TheWholeWritableFlashTakesTheFillByte) {
  // One row per product: the fill byte its erased flash must hold, and how many block commands the
  // erase must send.
  struct Case {
    ULONG product;
    uint8_t fill;
    size_t blocks;
  } cases[] = {{1, 0xFF, 512}, {2, 0xC0, 344}, {4, 0xFF, 9216}, {9, 0xFF, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    BootloaderUnit u;
    ASSERT_EQ(u.StartProduct(c.product), STATUS_SUCCESS);
    // The map is dereferenced unchecked, so every product listed here must have a bootloader map.
    const kxdev::BootloaderMap map = *kxdev::BootloaderMapOfProduct(c.product);
    // This snapshot of the lowest bytes shows that the erase never touches the bootloader's own
    // area.
    const Bytes bootloader = u.model->ReadMemory(0, 16);
    // A sentinel of 99 shows that the function really wrote the result, since a result it never
    // set would stay 99.
    ULONG result = 99;
    EraseUpperFlashMemorySpace(u.wdf, FALSE, &result);
    EXPECT_EQ(result, 0u);
    // Every writable block must take exactly one block command, no fewer and no retries.
    EXPECT_EQ(u.CommandsSent(0x39), c.blocks);
    Bytes expected(WritableFlashBytesOf(c.product), c.fill);
    // Where the map pads words, every fourth byte (index 3, 7, 11 and so on) reads back as zero
    // whatever was written.
    if (map.wordPad != 0)
      for (size_t i = 3; i < expected.size(); i += 4) expected[i] = 0;  // phantom bytes
    EXPECT_EQ(u.model->ReadMemory(map.flashWriteLow, expected.size()), expected);
    EXPECT_EQ(u.model->ReadMemory(0, 16), bootloader);
    // After the erase the unit must be back out of its bootloader.
    EXPECT_FALSE(u.model->InBootloader());
    EXPECT_TRUE(u.EventTexts().empty());
    // A count back at zero shows that the operation released its long-operation mark on its way
    // out.
    EXPECT_EQ(ReadShared(&u.ctx->LongOperationCount), 0);
  }
}

TEST(Erase, RefusalsAndFailures) {
  struct Case {
    const char* name;
    ULONG product;
    std::function<void(BootloaderUnit&)> arrange;
    ULONG result;
    bool entered;
  } cases[] = {
      {"flash MaxPayload 0", 1, [](BootloaderUnit& u) { u.ctx->BasicCaps.FlashMaxPayload = 0; }, 18, false},
      {"flash AddressUnit 0", 1, [](BootloaderUnit& u) { u.ctx->BasicCaps.FlashAddressUnit = 0; }, 18, false},
      {"the bootloader is not entered", 1, [](BootloaderUnit& u) { u.model->faults.DropAnswers(20); }, 12, true},
      {"a write fails", 1, [](BootloaderUnit& u) { u.model->flashFaults.StopAcknowledgingAtBlock(7); }, 13, true},
      {"the display product", 18, [](BootloaderUnit&) {}, 0x400031, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootloaderUnit u;
    ASSERT_EQ(u.StartProduct(c.product), STATUS_SUCCESS);
    // The arrangement runs after start-up so that it overrides the capabilities that start-up
    // filled in.
    c.arrange(u);
    ULONG result = 99;
    EraseUpperFlashMemorySpace(u.wdf, FALSE, &result);
    EXPECT_EQ(result, c.result);
    // "Entered" means at least one entry command went out. Refusals before that point send none.
    EXPECT_EQ(u.CommandsSent(0x38) != 0, c.entered);
    // Left again unless entering failed.
    EXPECT_EQ(u.CommandsSent(0x3B), c.entered && c.result != 12 ? 20u : 0u);
    EXPECT_EQ(ReadShared(&u.ctx->LongOperationCount), 0);
  }
}

// ---------------------------------------------------------------- checksum rebuild

// Updates the unit with a full image and blanks the checksum bytes its blank
// mask selects; returns the checksum kxfw put in the file.
uint32_t UpdateThenBlankTheChecksum(BootloaderUnit& u) {
  const ULONG type = u.ctx->ProductType;
  // The image fills the whole writable flash, and the image and the file carry the same version.
  const Bytes file = FirmwareFile(type, ImageWithVersion(type, WritableFlashBytesOf(type), 0x0501), 0x0501);
  u.PutFile(file);
  // EXPECT rather than ASSERT, because an ASSERT cannot stop a test from inside a helper that
  // returns a value.
  EXPECT_EQ(u.Update(), 0u);
  const kxdev::BootloaderMap map = *kxdev::BootloaderMapOfProduct(type);
  Bytes stored = u.model->ReadMemory(map.checksumAddress, 3);
  // For each of the three checksum bytes, a mask byte of 0xFF selects it for blanking. A mask of
  // 0x0000FFFF, for example, blanks bytes 0 and 1 and keeps byte 2.
  for (ULONG i = 0; i < 3; ++i)
    if (((u.ctx->BasicCaps.ChecksumBlankMask >> (8 * i)) & 0xFF) == 0xFF) stored[i] = u.ctx->BasicCaps.ChecksumBlankByte;
  u.model->WriteMemory(map.checksumAddress, stored);
  u.Forget();
  // The expected checksum comes from the file's own summary, not from the unit. The optional is
  // dereferenced unchecked.
  return kxfw::SummariseFile(file)->fields.imageChecksum;
}

TEST(ChecksumRebuild, TheRebuiltChecksumIsTheOneTheFileCarried) {
  for (ULONG type : {1u, 4u, 9u, 28u}) {
    SCOPED_TRACE(type);
    BootloaderUnit u;
    ASSERT_EQ(u.StartProduct(type), STATUS_SUCCESS);
    const uint32_t carried = UpdateThenBlankTheChecksum(u);
    ULONG result = 99;
    WriteEEPROMBasedOnCurrentFW(u.wdf, &result);
    EXPECT_EQ(result, 0u);
    const kxdev::BootloaderMap map = *kxdev::BootloaderMapOfProduct(type);
    // The rebuilt checksum is stored as its low three bytes, least significant first.
    EXPECT_EQ(u.model->ReadMemory(map.checksumAddress, 3),
              (Bytes{static_cast<uint8_t>(carried), static_cast<uint8_t>(carried >> 8),
                     static_cast<uint8_t>(carried >> 16)}));
    EXPECT_EQ(u.EventTexts(),
              std::vector<std::string>{"EEPROM rewrite succeeded for device " + u.Pdo() + ", Results:Code:0 status:0."});
    // One read for the stored checksum, then one per 8-byte block. A 4096-byte flash, for example,
    // would give 513 reads.
    EXPECT_EQ(u.CommandsSent(0x3C), 1 + WritableFlashBytesOf(type) / 8);  // the stored value, then every block
    EXPECT_FALSE(u.model->InBootloader());
    EXPECT_EQ(ReadShared(&u.ctx->LongOperationCount), 0);
  }
}

TEST(ChecksumRebuild, RefusalsAreLoggedAsFailures) {
  struct Case {
    const char* name;
    ULONG product;
    std::function<void(BootloaderUnit&)> arrange;
    ULONG result;
    const char* status;  // in the event text
    bool written;
  } cases[] = {
      {"stored checksum not blank", 1, [](BootloaderUnit& u) { u.model->WriteMemory(0x8000, Bytes{0x12, 0x34, 0x56}); },
       23, "0", false},
      {"a vendor-protocol product", 10, [](BootloaderUnit&) {}, 24, "c0000010", false},
      {"flash MaxPayload 0", 1, [](BootloaderUnit& u) { u.ctx->BasicCaps.FlashMaxPayload = 0; }, 18, "0", false},
      {"the bootloader is not entered", 1, [](BootloaderUnit& u) { u.model->faults.DropAnswers(20); }, 12, "c0000001",
       false},
      {"the stored checksum cannot be read", 1, [](BootloaderUnit& u) { StallReadsAfter(u, 0); }, 22, nullptr, false},
      {"a flash read fails", 1,
       [](BootloaderUnit& u) {
         // The image and the blank checksum are set up first, so that the rebuild gets past its
         // checks and then fails partway through reading the flash.
         UpdateThenBlankTheChecksum(u);
         StallReadsAfter(u, 10);
       },
       17, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootloaderUnit u;
    ASSERT_EQ(u.StartProduct(c.product), STATUS_SUCCESS);
    c.arrange(u);
    ULONG result = 99;
    WriteEEPROMBasedOnCurrentFW(u.wdf, &result);
    EXPECT_EQ(result, c.result);
    // No case reaches the write, so a single write command would mean a refusal came too late.
    EXPECT_EQ(u.CommandsSent(0x3A) != 0, c.written);
    const std::vector<std::string> texts = u.EventTexts();
    // Each call logs exactly one event, whether it succeeds or fails.
    ASSERT_EQ(texts.size(), 1u);
    // The code appears in lower-case hex without a prefix: result 23 shows as "17", and 24 as
    // "18".
    const std::string head = "EEPROM rewrite failure for device " + u.Pdo() + ", Results:Code:" +
                             (std::ostringstream() << std::hex << c.result).str() + " status:";
    EXPECT_EQ(texts[0].substr(0, head.size()), head) << texts[0];
    // Cases whose status text is not fixed check only the prefix up to "status:".
    if (c.status != nullptr) {
      EXPECT_EQ(texts[0], head + c.status + ".");
    }
    EXPECT_EQ(ReadShared(&u.ctx->LongOperationCount), 0);
  }
}

TEST(ChecksumRebuild, AProductWithoutARebuildLeavesItsBootloaderAndReportsDone) {
  BootloaderUnit u;
  ASSERT_EQ(u.StartProduct(2), STATUS_SUCCESS);
  ULONG result = 99;
  WriteEEPROMBasedOnCurrentFW(u.wdf, &result);
  EXPECT_EQ(result, 0u);
  // Product 2 entered its bootloader when it started, so the rebuild's own
  // entry finds it there and sends nothing.
  EXPECT_EQ(u.CommandsSent(0x38), 0u);
  // A product without a rebuild must neither read nor write flash.
  EXPECT_EQ(u.CommandsSent(0x3C) + u.CommandsSent(0x3A), 0u);
  // It still leaves its bootloader, even though it never entered it during this call.
  EXPECT_EQ(u.CommandsSent(0x3B), 20u);
  EXPECT_EQ(u.EventTexts(),
            std::vector<std::string>{"EEPROM rewrite succeeded for device " + u.Pdo() + ", Results:Code:0 status:0."});
}

// ---------------------------------------------------------------- memory images

struct ImageCall {
  // Bytes the image needs, as reported back by the call.
  ULONG required = 0;
  ULONG result = 0;
  // Bytes actually placed in the output buffer.
  ULONG written = 0;
  Bytes output;
};

// Pre-fills the output with 0xEE so that any byte the call did not write stays visible. The flag
// picks between the flash-only and the flash-plus-EEPROM entry points.
ImageCall SaveImage(BootloaderUnit& u, bool withEeprom, size_t outputSize) {
  ImageCall call;
  call.output.assign(outputSize, 0xEE);
  (withEeprom ? SaveFlashEEPROMMemorySpaces : SaveFlashMemorySpace)(u.wdf, call.output.data(),
                                                                   static_cast<ULONG>(outputSize), &call.required,
                                                                   &call.result, &call.written);
  return call;
}

TEST(MemoryImages, FlashAndEepromAsTheUnitHoldsThem) {
  struct Case {
    ULONG product;
    bool withEeprom;
    size_t flash, eeprom;
  } cases[] = {{1, false, 8192, 0}, {1, true, 8192, 128}, {2, true, 16320, 32}, {9, true, 16384, 256},
               {22, false, 16384, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "product " << c.product << (c.withEeprom ? " with EEPROM" : ""));
    BootloaderUnit u;
    ASSERT_EQ(u.StartProduct(c.product), STATUS_SUCCESS);
    const kxdev::BootloaderMap map = *kxdev::BootloaderMapOfProduct(c.product);
    // The image is the flash, then the EEPROM if asked for, then a 4-byte sum and a 4-byte result
    // code. Product 1 with EEPROM gives 8192 + 128 + 8 = 8328.
    const size_t required = c.flash + c.eeprom + 8;
    const ImageCall call = SaveImage(u, c.withEeprom, required);
    EXPECT_EQ(call.result, 0u);
    EXPECT_EQ(call.required, required);
    EXPECT_EQ(call.written, required);
    const Bytes flash = u.model->ReadMemory(0, c.flash);
    EXPECT_EQ(Bytes(call.output.begin(), call.output.begin() + c.flash), flash);
    if (c.withEeprom) {
      EXPECT_EQ(Bytes(call.output.begin() + c.flash, call.output.begin() + c.flash + c.eeprom),
                u.model->ReadMemory(map.eepromLow, c.eeprom));
    }
    ULONG sum = 0;
    // The sum is taken over flash bytes only and wraps in a ULONG.
    for (uint8_t b : flash) sum += b;
    EXPECT_EQ(Le32(call.output, c.flash + c.eeprom), sum) << "the sum covers the flash alone";
    // The closing word is the result code, zero on success.
    EXPECT_EQ(Le32(call.output, c.flash + c.eeprom + 4), 0u);
    // The unit stays in its bootloader.
    EXPECT_TRUE(u.model->InBootloader());
    EXPECT_EQ(ReadShared(&u.ctx->InBootloader), 1);
    EXPECT_EQ(u.CommandsSent(0x3B), 0u);
    EXPECT_EQ(ReadShared(&u.ctx->LongOperationCount), 0);
  }
}

TEST(MemoryImages, SmallBuffersFailedReadsAndProductsWithoutImages) {
  struct Case {
    const char* name;
    ULONG product;
    bool withEeprom;
    size_t outputSize;
    std::function<void(BootloaderUnit&)> arrange;
    // Expected size, result and byte count. Where the call does nothing, result and written stay
    // at the preset 99.
    ULONG required, result, written;
    bool resultStored;  // the result code closes the image
  } cases[] = {
      {"one byte too small", 1, false, 8199, [](BootloaderUnit&) {}, 8200, 19, 0, false},
      {"one byte too small, with EEPROM", 1, true, 8327, [](BootloaderUnit&) {}, 8328, 19, 0, false},
      {"a read fails", 1, false, 8200, [](BootloaderUnit& u) { StallReadsAfter(u, 5); }, 8200, 17, 5 * 8 + 4, true},
      {"a read fails, with EEPROM", 1, true, 8328, [](BootloaderUnit& u) { StallReadsAfter(u, 5); }, 8328, 17, 5 * 8,
       false},
      {"product 4", 4, false, 100000, [](BootloaderUnit&) {}, 0, 99, 99, false},
      {"a vendor-protocol product", 10, true, 100000, [](BootloaderUnit&) {}, 0, 99, 99, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootloaderUnit u;
    ASSERT_EQ(u.StartProduct(c.product), STATUS_SUCCESS);
    c.arrange(u);
    ImageCall call;
    // 99 in both fields shows which ones the handler left untouched.
    call.result = call.written = 99;  // what the handler preset; left alone where nothing is done
    call.output.assign(c.outputSize, 0xEE);
    (c.withEeprom ? SaveFlashEEPROMMemorySpaces : SaveFlashMemorySpace)(
        u.wdf, call.output.data(), static_cast<ULONG>(c.outputSize), &call.required, &call.result, &call.written);
    EXPECT_EQ(call.required, c.required);
    EXPECT_EQ(call.result, c.result);
    EXPECT_EQ(call.written, c.written);
    // A buffer too small for the image, such as 8199 bytes against 8200 needed, is refused before
    // any read, and the buffer keeps its fill.
    if (c.result == 19) {
      EXPECT_EQ(u.CommandsSent(0x3C), 0u) << "nothing is read for a buffer that cannot hold the image";
      EXPECT_EQ(call.output, Bytes(c.outputSize, 0xEE));
    }
    // After five good 8-byte reads the flash-only image holds 40 bytes plus the 4-byte result
    // code, 44 in all. The code sits in the last word of the required length.
    if (c.resultStored) {
      EXPECT_EQ(Le32(call.output, c.required - 4), c.result);
    } else if (c.required != 0 && c.outputSize >= c.required) {
      EXPECT_EQ(Le32(call.output, c.required - 4), 0u);
    }
    // A required size of 0 marks a product without images, which must send no packet at all.
    if (c.required == 0) {
      EXPECT_TRUE(u.Packets(true).empty());
    }
  }
}

}  // namespace
}  // namespace kxtest
