// kxfw as a firmware engineer runs it: the built program, its files, its
// output and exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

using Outcome = kxtools::ProgramRun;

// Each test works on files under the test temporary directory whose names carry the process id, so
// test processes running in parallel never share an input, output or stderr file.
class KxfwCli : public ::testing::Test {
 protected:
  // The prefix ends in an underscore so that Path can append a bare file name, as in
  // "kxfw_cli_<pid>_image.bin".
  std::string dir_ = ::testing::TempDir() + "kxfw_cli_" + std::to_string(getpid()) + "_";

  std::string Path(const std::string& name) const { return dir_ + name; }

  // Opens in binary mode and truncates, so a later Write of the same name replaces the bytes a
  // test wrote before, as the damaged-file test needs.
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(Path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Reads the whole file byte for byte through stream iterators, with no text translation.
  std::vector<uint8_t> Read(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Runs the built program named by KXFW_PATH; its error output goes through stderr.txt in the
  // fixture's directory, which RunProgram reads and then removes.
  Outcome Kxfw(const std::vector<std::string>& args) { return kxtools::RunProgram(KXFW_PATH, args, Path("stderr.txt")); }

  // Removes only the names the tests write; none.bin is never created and stderr.txt is already
  // gone after each run.
  void TearDown() override {
    for (const char* name : {"image.bin", "big.bin", "file.fw", "short.fw"})
      std::remove(Path(name).c_str());
  }
};

// Byte i is (i * 31 + 7) mod 256, e.g. 7, 38, 69, and byte 0xEF00 is 7 because 0xEF00 is a
// multiple of 256; the pattern is neither constant nor 0xFF-filled.
std::vector<uint8_t> Image(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

TEST_F(KxfwCli, MakeThenShowGivesBackTheFields) {
  Write("image.bin", Image(2000));
  for (bool encipher : {false, true}) {
    SCOPED_TRACE(encipher ? "enciphered" : "plain");
    std::vector<std::string> args = {"make", "--product", "5", "--version", "0x0312", "--in", Path("image.bin"),
                                     "--out", Path("file.fw"), "--load-address", "0x1000"};
    if (encipher) args.push_back("--encipher");
    const Outcome made = Kxfw(args);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.err, "");
    // 2000 payload bytes plus a 128-byte header; the enciphered file has the same size.
    EXPECT_EQ(Read("file.fw").size(), 2128u);
    const Outcome shown = Kxfw({"show", Path("file.fw"), "--json"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    const nlohmann::json j = nlohmann::json::parse(shown.out);
    EXPECT_EQ(j["signature"], encipher ? "FZFG" : "FWFG");
    EXPECT_EQ(j["enciphered"], encipher);
    EXPECT_EQ(j["recognised"], true);
    EXPECT_EQ(j["familyCode"], 5);
    // Target code 1 and the tag "PIC " (padded with a space to four characters) come from product
    // 5's default header rule, not from any option.
    EXPECT_EQ(j["targetCode"], 1);
    EXPECT_EQ(j["mcuTag"], "PIC ");
    EXPECT_EQ(j["version"], 0x312);
    EXPECT_EQ(j["loadAddress"], 0x1000);
    EXPECT_EQ(j["payloadSize"], 2000);
    EXPECT_EQ(j["checksumGood"], true);
    EXPECT_EQ(j["products"], nlohmann::json::array({5}));
  }
}

TEST_F(KxfwCli, ShowTellsADamagedFileAndTheProductsThatTakeNone) {
  Write("image.bin", Image(4096));
  ASSERT_EQ(Kxfw({"make", "--product", "1", "--version", "7", "--in", Path("image.bin"), "--out", Path("file.fw")})
                .exitCode,
            0);
  Outcome shown = Kxfw({"show", Path("file.fw")});
  EXPECT_NE(shown.out.find("checksum         good"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("fits products    1\n"), std::string::npos) << shown.out;
  std::vector<uint8_t> damaged = Read("file.fw");
  // Byte 300 lies in the payload past the 128-byte header; one flipped bit spoils the checksum,
  // yet show still exits 0 and only reports it.
  damaged[300] ^= 1;
  Write("file.fw", damaged);
  shown = Kxfw({"show", Path("file.fw")});
  EXPECT_EQ(shown.exitCode, 0);
  EXPECT_NE(shown.out.find("checksum         BAD"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("fits products    none"), std::string::npos) << shown.out;
}

TEST_F(KxfwCli, DisplayFilesCarryTheTagOfTheChipsClock) {
  // 0xF000 bytes whose last 0x200 are 0xFF: 0xEE00 bytes are sent, within
  // the 0xEF00 the update's erase makes ready; one more word is not.
  std::vector<uint8_t> fits = Image(0xF000);
  // 0xF000 - 0x200 = 0xEE00 bytes are sent once the trailing 0xFF bytes are dropped, which is
  // within the 0xEF00 that are erased.
  std::fill(fits.end() - 0x200, fits.end(), 0xFF);
  // 0xEF01 bytes end in byte 7, not 0xFF, so nothing is trimmed and the image is one byte over
  // 0xEF00.
  std::vector<uint8_t> tooLong = Image(0xEF01);
  struct Case {
    const char* clock;
    const std::vector<uint8_t>* image;
    bool encipher;
    const char* tag;
    nlohmann::json products;
  } cases[] = {
      {"16", &fits, false, "Q90A", {18}},
      {"32", &fits, true, "Q90B", {18}},
      {"32", &tooLong, false, "Q90B", nlohmann::json::array()},
      // Enciphered, the trailing bytes cannot be seen: judged by its size.
      {"16", &tooLong, true, "Q90A", {18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + (c.encipher ? " enciphered" : " plain") + " " +
                 std::to_string(c.image->size()));
    Write("image.bin", *c.image);
    std::vector<std::string> args = {"make",  "--display", c.clock, "--version", "0x00310208",
                                     "--in",  Path("image.bin"), "--out", Path("file.fw")};
    if (c.encipher) args.push_back("--encipher");
    const Outcome made = Kxfw(args);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The warning judges the plain payload, enciphered or not.
    EXPECT_EQ(made.err.find("would refuse") != std::string::npos, c.image == &tooLong) << made.err;
    const Outcome shown = Kxfw({"show", Path("file.fw"), "--json"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    const nlohmann::json j = nlohmann::json::parse(shown.out);
    EXPECT_EQ(j["familyCode"], 8);
    EXPECT_EQ(j["targetCode"], 2);
    EXPECT_EQ(j["mcuTag"], c.tag);
    // The display load address is 0x1100 whether the clock is 16 or 32 MHz.
    EXPECT_EQ(j["loadAddress"], 0x1100);
    EXPECT_EQ(j["version"], 0x00310208);
    EXPECT_EQ(j["enciphered"], c.encipher);
    EXPECT_EQ(j["products"], c.products);
  }
}

// Refusals exit with 1 and argument errors with 105, 106 or 108; an exit of 0 with text on the
// error output means the file was made with a warning.
TEST_F(KxfwCli, RefusalsAndWarnings) {
  Write("image.bin", Image(100));
  // 8193 payload bytes make an 8321-byte file, one over 8192 flash bytes plus the 128-byte header.
  Write("big.bin", Image(8193));  // product 1 reads files of its whole 8 KB flash at most
  // 100 bytes are shorter than the 128-byte header, so show cannot parse the file at all.
  Write("short.fw", Image(100));
  const std::string in = Path("image.bin"), out = Path("file.fw");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* err;  // a piece of the error text
  } cases[] = {
      {{"make", "--product", "0", "--version", "1", "--in", in, "--out", out}, 1, "product type from 1 to 28"},
      {{"make", "--product", "29", "--version", "1", "--in", in, "--out", out}, 1, "product type from 1 to 28"},
      {{"make", "--product", "1", "--version", "1", "--in", Path("none.bin"), "--out", out}, 1, "cannot read"},
      {{"make", "--product", "1", "--version", "1", "--in", Path("big.bin"), "--out", out}, 1, "at most 8320 bytes"},
      {{"make", "--product", "1", "--version", "0x1g", "--in", in, "--out", out}, 1, "--version takes"},
      {{"make", "--product", "1", "--version", "1", "--tag", "PIC", "--in", in, "--out", out}, 1, "four characters"},
      {{"make", "--product", "25", "--version", "1", "--in", in, "--out", out}, 1, "give --family and --target"},
      {{"make", "--version", "1", "--in", in, "--out", out}, 106, "--product or --display is required"},
      {{"make", "--display", "24", "--version", "1", "--in", in, "--out", out}, 105, "--display"},
      {{"make", "--display", "16", "--product", "18", "--version", "1", "--in", in, "--out", out}, 108, "excludes"},
      // Made, with a warning: a display image loads at 0x1100 only.
      {{"make", "--display", "16", "--version", "1", "--in", in, "--out", out, "--load-address", "0x1000"}, 0,
       "would refuse"},
      {{"show", Path("short.fw")}, 1, "less than a header"},
      {{}, 106, "subcommand is required"},
      // Made, with a warning: product 4 writes whole 8-byte blocks only.
      {{"make", "--product", "4", "--version", "1", "--in", in, "--out", out}, 0, "would refuse"},
      // Made for product 25 with its fields given; no update takes it.
      {{"make", "--product", "25", "--version", "1", "--family", "9", "--target", "9", "--in", in, "--out", out}, 0,
       "would refuse"},
  };
  for (const Case& c : cases) {
    std::string line;
    // Joins the arguments into one line for the trace, so a failing case names its command.
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const Outcome run = Kxfw(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    // c.err is a piece of the text, matched as a substring, so the rest of the message may change
    // without breaking the test.
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

}  // namespace
