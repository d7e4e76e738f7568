// kxfw's files as the driver reads them: for every product type, a plain and
// an enciphered file go through the driver's reading and parsing and come
// out with the header fields kxfw wrote and the payload it was given.
#include "firmware_file_support.h"
#include "firmware_format.h"
#include "product_fit.h"
#include "transport_fixture.h"

namespace {

TEST(KxfwRoundTrip, EveryProductTypeThroughTheDriversParser) {
  for (ULONG type = 1; type <= 28; ++type) {
    kxtest::TransportUnit unit;
    ASSERT_EQ(unit.Start(type), STATUS_SUCCESS) << "product " << type;
    const kxfw::ProductInfo product = kxfw::ProductOf(type);
    // A short payload, and one that is longer than a keystream period and
    // ends in a partial word (within what the smallest flash takes).
    for (size_t size : {size_t{8}, size_t{3001}}) {
      const std::vector<uint8_t> payload = kxtest::Pattern(size, type * 100 + static_cast<uint32_t>(size));
      kxfw::HeaderFields fields = kxfw::DefaultFields(product, payload);
      fields.version = 0x0100 + type;
      fields.minimumVersion = type;
      fields.cipherA = 0xA1B2C3D4u ^ type;
      fields.cipherB = 0x01020304u * type;
      if (product.path == kxfw::UpdatePath::None) fields.family = fields.target = 99;
      for (bool encipher : {false, true}) {
        SCOPED_TRACE(testing::Message() << "product " << type << ", " << size << " bytes"
                                        << (encipher ? ", enciphered" : ", plain"));
        const std::vector<uint8_t> file = kxfw::MakeFirmwareFile(fields, payload, encipher);
        unit.host.system.files.Put(kxtest::kFirmwarePath, file);
        kxtest::RequestedFile requested;
        const kxtest::ParsedFile parsed = kxtest::ReadAndParse(unit.wdf, requested.file, 0);
        ASSERT_EQ(parsed.status, STATUS_SUCCESS);
        EXPECT_TRUE(parsed.recognised);
        EXPECT_EQ(parsed.result, 0u);
        const QB70_FIRMWARE_HEADER h = parsed.header;  // packed: compared field by field as values
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.Signature), 4), "FWFG");
        EXPECT_EQ(ULONG{h.FamilyCode}, fields.family);
        EXPECT_EQ(ULONG{h.TargetCode}, fields.target);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.McuTag), strnlen(reinterpret_cast<const char*>(h.McuTag), 4)),
                  fields.tag);
        EXPECT_EQ(ULONG{h.Version}, fields.version);
        EXPECT_EQ(ULONG{h.MinimumVersion}, fields.minimumVersion);
        EXPECT_EQ(ULONG{h.LoadAddress}, fields.loadAddress);
        EXPECT_EQ(ULONG{h.ImageChecksum}, fields.imageChecksum);
        ASSERT_EQ(parsed.bytes.size(), file.size());
        EXPECT_EQ(std::vector<uint8_t>(parsed.bytes.begin() + 128, parsed.bytes.end()), payload);
        EXPECT_EQ(CheckFileCRC(parsed.bytes.data(), static_cast<ULONG>(parsed.bytes.size())), STATUS_SUCCESS);
      }
    }
  }
}

}  // namespace
