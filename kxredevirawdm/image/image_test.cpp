// The driver image as Windows would load it: a 64-bit native image whose
// only imports are the kernel's, with a valid checksum, its version
// resource and its message table. Run with the image's path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>

#include "pe_image.h"

namespace {

// Set by main from the command line before any test runs. SetUpTestSuite opens this path.
const char* gImagePath = nullptr;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Reads and parses the image once for the whole suite. Each test first asserts that the parse
// error is empty, so an image ReadImage cannot parse fails every test with the parser's reason.
class DriverImage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream file(gImagePath, std::ios::binary);
    ASSERT_TRUE(file) << "cannot open " << gImagePath;
    // The empty braces are a default istreambuf_iterator, which marks end of stream. The whole
    // file is copied.
    bytes_ = std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
    image_ = kxpe::ReadImage(bytes_);
  }
  static std::vector<uint8_t> bytes_;
  static kxpe::Image image_;
};
std::vector<uint8_t> DriverImage::bytes_;
kxpe::Image DriverImage::image_;

TEST_F(DriverImage, IsANative64BitImageWithAValidChecksum) {
  ASSERT_EQ(image_.error, "");
  EXPECT_EQ(image_.machine, 0x8664);  // x64
  EXPECT_EQ(image_.magic, 0x20B);     // PE32+
  EXPECT_EQ(image_.subsystem, 1);     // native
  // 0x2000 is the DLL flag of the file header's characteristics.
  EXPECT_EQ(image_.characteristics & 0x2000, 0) << "a driver, not a DLL";
  // The stored checksum must be set and must also equal the one recomputed from the file's bytes.
  EXPECT_NE(image_.checksum, 0u);
  EXPECT_EQ(image_.checksum, image_.computedChecksum);
  EXPECT_NE(image_.relocationDirectorySize, 0u) << "the kernel loads drivers at any address";
  EXPECT_EQ(image_.tlsDirectorySize, 0u) << "no thread-local data in a driver";
  const auto text = std::find_if(image_.sections.begin(), image_.sections.end(),
                                 [](const kxpe::Section& s) { return s.name == ".text"; });
  ASSERT_NE(text, image_.sections.end());
  // The entry point must fall inside .text, at or after its address and before address plus
  // virtual size.
  EXPECT_GE(image_.entryPoint, text->virtualAddress);
  EXPECT_LT(image_.entryPoint, text->virtualAddress + text->virtualSize);
}

TEST_F(DriverImage, ImportsOnlyFromTheKernelHalAndUsbd) {
  ASSERT_EQ(image_.error, "");
  // Module names are compared in lower case, since import tables may spell them in any case.
  const std::set<std::string> allowed = {"ntoskrnl.exe", "hal.dll", "usbd.sys"};
  std::set<std::string> functions;
  for (const kxpe::Import& i : image_.imports) {
    EXPECT_TRUE(allowed.count(Lower(i.module))) << "imports from " << i.module;
    functions.insert(i.functions.begin(), i.functions.end());
  }
  // The routines the driver's work rests on come from the kernel itself.
  for (const char* f : {"IoCreateDevice", "IoAttachDeviceToDeviceStack", "IofCallDriver", "IoAllocateWorkItem",
                        "PoStartNextPowerIrp", "PoRequestPowerIrp", "PoCallDriver", "IoCancelIrp",
                        "USBD_CreateConfigurationRequestEx", "USBD_ParseConfigurationDescriptorEx"})
    EXPECT_TRUE(functions.count(f)) << f << " is not imported";
}

TEST_F(DriverImage, VersionResourceNamesTheDriver) {
  ASSERT_EQ(image_.error, "");
  EXPECT_EQ(image_.fixedVersion.fileType, 3u);     // VFT_DRV
  EXPECT_EQ(image_.fixedVersion.fileSubtype, 7u);  // VFT2_DRV_SYSTEM
  // 0x00010000 is the high half of the file version: major 1, minor 0.
  EXPECT_EQ(image_.fixedVersion.fileVersionMS, 0x00010000u);
  // A missing key yields "(missing)", so a failure shows that text instead of an empty string.
  auto value = [](const char16_t* key) {
    const auto it = image_.versionStrings.find(key);
    return it != image_.versionStrings.end() ? it->second : std::u16string(u"(missing)");
  };
  EXPECT_TRUE(value(u"FileDescription") == u"Korvex wheel HID mode selector driver (WDM)");
  EXPECT_TRUE(value(u"ProductName") == u"Korvex wheel HID mode selector driver (WDM)");
  EXPECT_TRUE(value(u"InternalName") == u"kxRedevIra.sys");
  EXPECT_TRUE(value(u"OriginalFilename") == u"kxRedevIra.sys");
  EXPECT_TRUE(value(u"FileVersion") == u"1.0.0.0");
}

TEST_F(DriverImage, MessageTableHoldsTheDriversMessages) {
  ASSERT_EQ(image_.error, "");
  const std::map<uint32_t, std::u16string> expected = {
      {0x40070001, u"PrepareHardware succeeded for device %1, Results:%2.\r\n"},
      {0x40070003, u"AddDevice: succeeded for device %1, Results:%2.\r\n"},
      {0x40070006, u"DevIra driver unload.\r\n"},
      {0xC0070002, u"PrepareHardware failure for device %1, Results:%2.\r\n"},
      {0xC0070004, u"AddDevice: failure for device %1, Results:%2.\r\n"},
      {0xC0070005, u"AddDevice: failure for driver %1, Results:%2.\r\n"},
      {0xC0070007, u"PrepareHardware: failure for driver %1 to create worker, Results:%2.\r\n"},
  };
  // The size check rejects extra messages. The loop then checks each expected id and its exact
  // text, trailing CRLF included.
  EXPECT_EQ(image_.messages.size(), expected.size());
  for (const auto& [id, text] : expected) {
    // Tags any failure below with the message id being checked.
    SCOPED_TRACE(id);
    const auto it = image_.messages.find(id);
    ASSERT_NE(it, image_.messages.end());
    EXPECT_TRUE(it->second == text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already removed its own flags from argv, so exactly the program name and
  // the image path must remain. Otherwise usage is printed and the exit status is 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
    return 2;
  }
  gImagePath = argv[1];
  return RUN_ALL_TESTS();
}
