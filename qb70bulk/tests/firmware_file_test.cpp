// Firmware files: reading through the requester's handle, recognising,
// deciphering, the whole-file checksum and the microcontroller a file
// addresses; every result code in both numberings.
#include <functional>

#include "firmware/firmware_file.h"
#include "firmware_file_support.h"
#include "firmware_format.h"
#include "product_fit.h"
#include "transport_fixture.h"

namespace kxtest {
namespace {

// A file kxfw makes for the product, with the product's own header fields
// and cipher parameters that depend on `seed`.
std::vector<uint8_t> FileFor(ULONG productType, const std::vector<uint8_t>& payload, bool encipher,
                             uint32_t seed = 1) {
  // Uses the product's default header fields with cipher parameters derived from the seed, so each
  // seed enciphers the same payload differently.
  kxfw::HeaderFields fields = kxfw::DefaultFields(kxfw::ProductOf(productType), payload);
  fields.cipherA = seed * 0x9E3779B9u;
  fields.cipherB = ~seed * 0x85EBCA6Bu;
  return kxfw::MakeFirmwareFile(fields, payload, encipher);
}

// What a case does to the machine before the file is read.
struct Arrangement {
  kxsim::System& system;
  PFDO_DATA ctx;
  // A reference, so the arrange step can replace or cut the bytes that are later put on disk.
  std::vector<uint8_t>& file;   // put at kFirmwarePath unless `missing`
  // Replaced together with `file` when a case builds a different file, so that a successful parse
  // is still compared with the right plain bytes.
  std::vector<uint8_t>& plain;  // what a successful parse leaves
  bool missing = false;
};

struct FileCase {
  const char* name;
  bool encipher;
  std::function<void(Arrangement&)> arrange;
  // Set to kUnchanged when the case expects the initial result code to remain.
  ULONG first;    // result code of a bootloader product (-1: the initial code stays)
  ULONG second;   // of a vendor-protocol product
  NTSTATUS status;
  bool recognised;
};

// All ones, the -1 that the field comments use to mean the initial code stays.
constexpr ULONG kUnchanged = 0xFFFFFFFF;

// Each case runs once per product. The expected code comes from `first` for product 1 and from
// `second` for product 10, so one row checks both numberings.
TEST(FirmwareFile, ResultCodesInBothNumberings) {
  const FileCase cases[] = {
      {"plain file", false, [](Arrangement&) {}, kUnchanged, kUnchanged, STATUS_SUCCESS, true},
      {"enciphered file", true, [](Arrangement&) {}, kUnchanged, kUnchanged, STATUS_SUCCESS, true},
      {"header only", false, [](Arrangement& a) { a.file = a.plain = kxfw::MakeFirmwareFile({}, {}, false); },
       kUnchanged, kUnchanged, STATUS_SUCCESS, true},
      {"missing", false, [](Arrangement& a) { a.missing = true; }, 2, 0x400004, STATUS_OBJECT_NAME_NOT_FOUND, false},
      {"unreadable by the requester", false,
       [](Arrangement& a) {
         // Put here so the main loop does not put it again without the restriction.
         a.system.files.Put(kFirmwarePath, a.file);
         // Only the administrator account may read it, so the open made as the requester fails
         // with access denied.
         a.system.files.RestrictAccess(kFirmwarePath, {"administrator"});
       },
       2, 0x400004, STATUS_ACCESS_DENIED, false},
      {"size not known", false,
       [](Arrangement& a) {
         // The size query on the file fails, so reading stops before any buffer exists.
         a.system.files.FailContaining(kxsim::FileOperation::QueryInformation, "wheel.fw", STATUS_DATA_ERROR);
       },
       3, 0x400005, STATUS_DATA_ERROR, false},
      {"no memory for the file", false,
       [](Arrangement& a) {
         const size_t size = a.file.size();
         // Fails only an allocation of exactly the file's size, which is the buffer the whole file
         // is read into.
         a.system.pool.FailWhen([size](size_t s, uint32_t) { return s == size; });
       },
       4, 0x400006, STATUS_INSUFFICIENT_RESOURCES, false},
      {"read fails", false,
       [](Arrangement& a) {
         a.system.files.FailContaining(kxsim::FileOperation::Read, "wheel.fw", STATUS_IO_DEVICE_ERROR);
       },
       5, 0x400008, STATUS_IO_DEVICE_ERROR, false},
      {"one byte over the limit", false,
       [](Arrangement& a) {
         // One byte past the product's size limit.
         a.file.resize(FirmwareFileSizeLimit(a.ctx->BasicCaps) + 1);
         const size_t size = a.file.size();
         // Refused before anything is allocated for it.
         a.system.pool.FailWhen([size](size_t s, uint32_t) {
           // The hook fails nothing and instead asserts that no buffer of the oversized length is
           // ever requested.
           EXPECT_NE(s, size);
           return false;
         });
       },
       6, 0x400007, STATUS_UNSUCCESSFUL, false},
      {"127 bytes", false, [](Arrangement& a) { a.file.resize(127); }, 7, 0x40000B, STATUS_INVALID_PARAMETER_3, false},
      {"bad signature", false, [](Arrangement& a) { a.file[3] = 'X'; }, 7, 0x40000B, STATUS_INVALID_PARAMETER, false},
      {"zero field set", false, [](Arrangement& a) { a.file[9] = 1; }, 7, 0x40000B, STATUS_INVALID_PARAMETER, false},
      {"enciphered, a payload byte changed", true, [](Arrangement& a) { a.file[500] ^= 0x40; }, 11, 0x40000B,
       STATUS_INVALID_PARAMETER, false},
      {"enciphered, payload cut short", true, [](Arrangement& a) { a.file.resize(a.file.size() - 5); }, 11,
       0x40000B, STATUS_INVALID_PARAMETER, false},
      {"no memory to decipher", true,
       [](Arrangement& a) {
         // Deciphering asks for the file's size plus 4096 bytes. Failing that size hits this step
         // only, after the header has been recognised, which is why `recognised` stays true.
         const size_t size = a.file.size() + 4096;
         a.system.pool.FailWhen([size](size_t s, uint32_t) { return s == size; });
       },
       4, 0x400006, STATUS_INSUFFICIENT_RESOURCES, true},
      {"flash address unit 0", false, [](Arrangement& a) { a.ctx->BasicCaps.FlashAddressUnit = 0; }, 18, 0x400030,
       STATUS_SUCCESS, false},
  };
  const ULONG products[] = {1, 10};  // a bootloader product, a vendor-protocol product
  for (const FileCase& c : cases) {
    for (ULONG type : products) {
      SCOPED_TRACE(std::string(c.name) + ", product " + std::to_string(type));
      TransportUnit unit;
      ASSERT_EQ(unit.Start(type), STATUS_SUCCESS);
      const std::vector<uint8_t> payload = Pattern(1024, type);
      std::vector<uint8_t> file = FileFor(type, payload, c.encipher);
      std::vector<uint8_t> plain = FileFor(type, payload, false);
      Arrangement a{unit.host.system, unit.ctx, file, plain};
      c.arrange(a);
      // Skipped when the case declared the file missing or has already put it with restrictions.
      if (!a.missing && !unit.host.system.files.Get(kFirmwarePath)) unit.host.system.files.Put(kFirmwarePath, file);
      const ULONG initial = Qb70InitialResultCode(unit.ctx->BasicCaps);
      RequestedFile requested;
      const ParsedFile parsed = ReadAndParse(unit.wdf, requested.file, initial);
      // Clears the case's pool hooks so they cannot fail teardown allocations or assert on them.
      unit.host.system.pool.ClearFailures();
      const ULONG expected = (type == 1 ? c.first : c.second);
      EXPECT_EQ(parsed.result, expected == kUnchanged ? initial : expected);
      EXPECT_EQ(parsed.status, c.status);
      EXPECT_EQ(parsed.recognised != 0, c.recognised);
      // Only a buffer that parsed successfully has to equal the plain file, which also proves that
      // enciphered files were deciphered in place.
      if (NT_SUCCESS(parsed.status) && parsed.read) {
        EXPECT_EQ(parsed.bytes, plain);
      }
      // first == 11 picks the two tampered enciphered files. Their buffer must come back exactly
      // as read, so a refused file is never deciphered.
      if (c.encipher && c.first == 11) {
        EXPECT_EQ(parsed.bytes, file) << "a refused enciphered file is not deciphered";
      }
    }
  }
}


TEST(FirmwareFile, MicrocontrollerOfAFileForTheTwoMicrocontrollerProduct) {
  struct Case {
    ULONG productType;
    bool present;
    size_t size;  // of the whole file
    ULONG family, target;
    // Starts at 7 in every case, and every row expects 0 or 1, which proves the call always writes
    // the number.
    ULONG mcu, result;
  } cases[] = {
      {23, true, 600, 8, 3, 0, 0x400001},       // first microcontroller
      {23, true, 600, 8, 4, 1, 0x400001},       // second microcontroller
      {23, true, 600, 8, 5, 0, 0x40000F},       // no such target
      {23, true, 600, 4, 3, 0, 0x40000F},       // another family
      {23, true, 127, 8, 3, 0, 0x400007},       // shorter than a header
      {23, false, 600, 8, 3, 0, 0x400004},      // cannot be opened
      {1, true, 600, 8, 4, 0, 0},               // one microcontroller: nothing looked at
      {1, false, 600, 8, 4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "product " << c.productType << " family " << c.family << " target "
                                    << c.target << " size " << c.size << (c.present ? "" : " missing"));
    TransportUnit unit;
    ASSERT_EQ(unit.Start(c.productType), STATUS_SUCCESS);
    kxfw::HeaderFields fields;
    fields.family = c.family;
    fields.target = c.target;
    // A 128-byte header and 472 payload bytes make the 600-byte file. Cutting it to 127 leaves
    // less than a header.
    std::vector<uint8_t> file = kxfw::MakeFirmwareFile(fields, Pattern(600 - 128, 5), true);
    file.resize(c.size);
    if (c.present) unit.host.system.files.Put(kFirmwarePath, file);
    RequestedFile requested;
    ULONG mcu = 7;
    ULONG result = Qb70InitialResultCode(unit.ctx->BasicCaps);
    GetMCUNumberFromFileHeader(unit.wdf, &requested.file, &mcu, &result);
    EXPECT_EQ(mcu, c.mcu);
    EXPECT_EQ(result, c.result);
  }
}

// The request carries a path longer than 254 units, and opening must cut it at unit 254 with a NUL
// so that it names the existing file.
TEST(FirmwareFile, APathIsCutAt254Units) {
  TransportUnit unit;
  ASSERT_EQ(unit.Start(1), STATUS_SUCCESS);
  // The file's name has exactly 254 units; the request names it with more.
  std::string name = "\\??\\C:\\";
  // The prefix is 7 units long, so 247 letters bring the name to exactly 254.
  name += std::string(254 - name.size(), 'a');
  unit.host.system.files.Put(name, FileFor(1, Pattern(64, 1), false));
  std::u16string longer(name.begin(), name.end());
  longer += u"bcdefghijklmnopqrstuvwxyz0123456789";
  RequestedFile requested(longer);
  EXPECT_EQ(requested.file.OpenStatus, STATUS_SUCCESS);
  // The constructor copies up to 255 units, so this NUL can only come from the open step.
  EXPECT_EQ(requested.request.Path[254], 0);
  const ParsedFile parsed = ReadAndParse(unit.wdf, requested.file, 0);
  EXPECT_EQ(parsed.status, STATUS_SUCCESS);
  EXPECT_TRUE(parsed.recognised);
}

TEST(FirmwareFile, TheFastAndThePortableDecipheringAgree) {
  TransportUnit unit;
  ASSERT_EQ(unit.Start(24), STATUS_SUCCESS);  // a megabyte of flash: room for long files
  kxsim::System& system = unit.host.system;
  if (!ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE))
    std::printf("note: this processor has no AVX2, both runs take the portable path\n");
  // The sizes sit on both sides of 32 bytes (one AVX2 register) and of 2048 and 4096, and include
  // empty, tiny and odd-tailed payloads.
  const size_t sizes[] = {0, 1, 3, 4, 31, 32, 33, 255, 2047, 2048, 2049, 4096 + 7, 100003};
  uint32_t seed = 1;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> payload = Pattern(size, ++seed);
    const std::vector<uint8_t> enciphered = FileFor(24, payload, true, seed);
    const std::vector<uint8_t> plain = FileFor(24, payload, false, seed);
    std::vector<uint8_t> outcome[3];
    for (int run = 0; run < 3; ++run) {
      // 0: the fast path where the processor has it; 1: a processor without
      // AVX2; 2: a moment when the extended state cannot be saved.
      if (run == 1) system.processor.HideFeature(PF_AVX2_INSTRUCTIONS_AVAILABLE);
      if (run == 2) {
        system.processor.ShowFeature(PF_AVX2_INSTRUCTIONS_AVAILABLE);
        // AVX2 is visible again, but the next extended-state save fails, which forces the portable
        // path.
        system.processor.FailStateSaves(1);
      }
      // Deciphering works in place, so each run starts from a fresh enciphered copy.
      outcome[run] = enciphered;
      ULONG result = 0;
      EXPECT_EQ(DecryptFirmwareData(unit.wdf, outcome[run].data(), static_cast<ULONG>(outcome[run].size()), &result),
                STATUS_SUCCESS);
      EXPECT_EQ(result, 0u);
      EXPECT_EQ(outcome[run], plain) << "run " << run;
    }
    system.processor.FailStateSaves(0);
    // Every extended-state save made during the three runs must have been restored.
    EXPECT_EQ(system.processor.OutstandingStateSaves(), 0);
  }
  ULONG result = 0;
  // A null buffer fails even with a nonzero size.
  EXPECT_EQ(DecryptFirmwareData(unit.wdf, nullptr, 200, &result), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(result, 0x400028u);  // the decoder has nothing to work on (second numbering)
}

}  // namespace
}  // namespace kxtest
