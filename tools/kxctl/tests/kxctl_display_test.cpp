// kxctl display / nvds as a user runs them against the default wheel (the
// display product with a module of the factory configuration): what they
// print, the files they read and write, and their exit statuses. Every run
// plugs a fresh wheel, so each case starts from the factory store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kxdev/display_chip.h"
#include "run_program.h"

namespace {

using Bytes = std::vector<uint8_t>;

// stderr goes to a file named by pid so parallel test processes do not share it.
kxtools::ProgramRun Kxctl(const std::vector<std::string>& args) {
  return kxtools::RunProgram(KXCTL_PATH, args,
                             ::testing::TempDir() + "kxctl_display_stderr_" + std::to_string(getpid()) + ".txt");
}

nlohmann::json Json(const kxtools::ProgramRun& run) {
  // Parsing without exceptions gives a discarded value for bad text, which the EXPECT reports with
  // the output.
  const nlohmann::json value = nlohmann::json::parse(run.out, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << run.out;
  return value;
}

std::string Crc(const Bytes& image) {
  char text[8];
  // The chip's CRC-16 of the image as 0x and four upper-case hex digits, the form kxctl prints.
  std::snprintf(text, sizeof text, "0x%04X", kxdev::ChipCrc16(image.data(), image.size()));
  return text;
}

// The pid is appended so parallel test processes use separate files.
std::string TempFile(const std::string& name) { return ::testing::TempDir() + name + std::to_string(getpid()); }

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file; a missing file gives no bytes.
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The factory store with one more record after the last one.
Bytes WithRecord(Bytes image, uint8_t tag, const Bytes& data) {
  // Trailing 0xFF bytes count as free space, so end lands just past the last other byte.
  size_t end = image.size();
  while (end > 0 && image[end - 1] == 0xFF) --end;
  // The new record starts at the next multiple of 4: an end of 37 gives 40, an end of 40 stays 40.
  size_t at = (end + 3) / 4 * 4;
  // Four header bytes: tag, 0x06, the data length and 0, so the data must be under 256 bytes.
  Bytes record = {tag, 0x06, static_cast<uint8_t>(data.size()), 0};
  record.insert(record.end(), data.begin(), data.end());
  while (record.size() % 4 != 0) record.push_back(0xFF);
  // The image is not grown: the padded record must fit in the free space after at.
  std::copy(record.begin(), record.end(), image.begin() + static_cast<long>(at));
  return image;
}

// Default configuration, the factory module of the default wheel.
const kxdev::DisplayChipConfig kModule{};

TEST(KxctlDisplay, InfoShowsWhatDetectionFound) {
  const kxtools::ProgramRun run = Kxctl({"--json", "display", "info"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const nlohmann::json info = Json(run);
  EXPECT_EQ(info["moduleFitted"], true);
  EXPECT_EQ(info["uartClockMHz"], kModule.clockMHz);
  char version[8];
  std::snprintf(version, sizeof version, "0x%04X", kModule.firmwareVersion);
  EXPECT_EQ(info["firmwareVersion"], version);
  char address[24];
  const auto& a = kModule.bdAddress;
  // The address is stored least significant byte first and printed most significant byte first.
  std::snprintf(address, sizeof address, "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
  EXPECT_EQ(info["bdAddress"], address);
  EXPECT_EQ(info["nvdsSize"], 4096);
  EXPECT_EQ(info["linkUp"], false);

  const kxtools::ProgramRun text = Kxctl({"display", "detect"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("display module: fitted"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(std::string("BD address: ") + address), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("NVDS size"), std::string::npos) << "detect shows detection's findings only";
}

TEST(KxctlDisplay, OtherProductsHaveNoDisplayToShow) {
  const kxtools::ProgramRun run = Kxctl({"--sim", "1", "display", "detect"});
  // Product 1 has no display; the driver's refusal shows as exit 2 with the status on stdout.
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.out.find("STATUS_INVALID_DEVICE_REQUEST"), std::string::npos) << run.out;
}

TEST(KxctlDisplay, StressRounds) {
  const kxtools::ProgramRun run = Kxctl({"--json", "display", "stress", "2", "--restore"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Json(run)["passed"], true);
  // Zero rounds is a usage error.
  EXPECT_EQ(Kxctl({"display", "stress", "0"}).exitCode, 1);
}

TEST(KxctlNvds, ReadWritesTheChipsStoreToAFile) {
  const Bytes factory = kxdev::FactoryNvdsImage(kModule);
  const std::string path = TempFile("nvds_read_");
  const kxtools::ProgramRun run = Kxctl({"nvds", "read", "-o", path});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFile(path), factory);
  // The text summary states the size and CRC of the image it read.
  EXPECT_NE(run.out.find("NVDS: 4096 bytes, CRC " + Crc(factory) + ", valid"), std::string::npos) << run.out;

  const nlohmann::json json = Json(Kxctl({"--json", "nvds", "read"}));
  // The JSON form carries the whole image as lower-case hex, two digits per byte.
  EXPECT_EQ(json["image"], [&] {
    std::string hex;
    char pair[3];
    for (uint8_t b : factory) {
      std::snprintf(pair, sizeof pair, "%02x", b);
      hex += pair;
    }
    return hex;
  }());
  EXPECT_EQ(json["result"], "0x400001");
}

TEST(KxctlNvds, WriteTakesAWholeImage) {
  const Bytes image = WithRecord(kxdev::FactoryNvdsImage(kModule), 60, {1, 2, 3});
  const std::string path = TempFile("nvds_write_");
  WriteFile(path, image);
  const kxtools::ProgramRun run = Kxctl({"--json", "nvds", "write", path});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const nlohmann::json json = Json(run);
  EXPECT_EQ(json["bytesWritten"], 4096);
  EXPECT_EQ(json["crc"], Crc(image));

  // A 100-byte file is not the store's 4096 bytes, so kxctl refuses it with exit 1.
  WriteFile(path, Bytes(image.begin(), image.begin() + 100));
  const kxtools::ProgramRun partial = Kxctl({"nvds", "write", path});
  EXPECT_EQ(partial.exitCode, 1);
  EXPECT_NE(partial.err.find("store's size"), std::string::npos) << partial.err;
  // A missing file is also a usage error.
  EXPECT_EQ(Kxctl({"nvds", "write", path + ".missing"}).exitCode, 1);
}

TEST(KxctlNvds, TaggedRecords) {
  const Bytes factory = kxdev::FactoryNvdsImage(kModule);
  // Tag 1 is the BD address, least significant byte first.
  nlohmann::json json = Json(Kxctl({"--json", "nvds", "tag-read", "1"}));
  EXPECT_EQ(json["length"], 6);
  EXPECT_EQ(json["data"], "3c5a110e0800");
  // tag-read also reports the CRC of the whole store it read from.
  EXPECT_EQ(json["imageCrc"], Crc(factory));

  // A new tag: the store the chip then holds has the record after the last one.
  kxtools::ProgramRun run = Kxctl({"--json", "nvds", "tag-write", "50", "c0ffee"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json = Json(run);
  EXPECT_EQ(json["bytesWritten"], 3);
  // The expected store is built by WithRecord, placing tag 50 after the last record.
  EXPECT_EQ(json["imageCrc"], Crc(WithRecord(factory, 50, {0xC0, 0xFF, 0xEE})));
  EXPECT_EQ(json["result"], "0x400001");

  // Replacing tag 1 in place keeps the length: only those bytes change.
  Bytes replaced = factory;
  const Bytes newAddress = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  // The address data sits at byte 8 of the factory image, so only those six bytes differ.
  std::copy(newAddress.begin(), newAddress.end(), replaced.begin() + 8);
  // The colon-separated bytes are stored in the order given, 0x11 at byte 8.
  json = Json(Kxctl({"--json", "nvds", "tag-write", "1", "11:22:33:44:55:66"}));
  EXPECT_EQ(json["imageCrc"], Crc(replaced));

  // Erasing tag 100 (the firmware version): the records behind it move down.
  run = Kxctl({"nvds", "tag-erase", "100"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("tag 100 erased: result 0x400001"), std::string::npos) << run.out;

  // A tag that is not there.
  run = Kxctl({"--json", "nvds", "tag-read", "77"});
  // An absent tag exits with 2 and still reports the chip's result.
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(Json(run)["result"], "0x400036");
  run = Kxctl({"nvds", "tag-erase", "77"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.out.find("STATUS_UNSUCCESSFUL"), std::string::npos) << run.out;

  // Arguments kxctl refuses itself.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"nvds", "tag-read", "255"}, {"nvds", "tag-write", "50", "zz"}, {"nvds", "tag-write", "50", ""}}) {
    // Tag 255, non-hex data and empty data are each refused by kxctl with exit 1.
    EXPECT_EQ(Kxctl(args).exitCode, 1) << args[1];
  }
}

TEST(KxctlNvds, EraseReportsItsResult) {
  // Erasing the whole store succeeds on a fresh wheel.
  kxtools::ProgramRun run = Kxctl({"--json", "nvds", "erase"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Json(run)["result"], "0x400001");
}

}  // namespace
