// kxctl --sim-hid ... modes as a user runs it: what the mode selector sent
// to each HID-mode wheel and what the wheel answered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

// Runs the built kxctl with the given arguments. Its stderr is captured through a file under the
// test temp directory whose name carries this process's id.
kxtools::ProgramRun Kxctl(const std::vector<std::string>& args) {
  return kxtools::RunProgram(KXCTL_PATH, args,
                             ::testing::TempDir() + "kxctl_modes_stderr_" + std::to_string(getpid()) + ".txt");
}

TEST(Modes, JsonShowsEachWheelsRequestsAndAnswers) {
  // Simulates two HID-mode wheels, of product types 11 and 12, and expects one JSON object per
  // wheel, in list order.
  const kxtools::ProgramRun run = Kxctl({"--sim-hid", "11,12", "modes", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const nlohmann::json wheels = nlohmann::json::parse(run.out);
  ASSERT_EQ(wheels.size(), 2u);

  const nlohmann::json& first = wheels[0];
  EXPECT_EQ(first["productType"], 11);
  EXPECT_EQ(first["startStatus"], "0x00000000");
  EXPECT_EQ(first["deviceCode"], 11);
  std::vector<std::string> vendor;
  for (const auto& r : first["requests"]) {
    // Keeps only vendor-type setup packets: c1 is a vendor request that reads from the device and
    // 41 is one that writes to it.
    const std::string setup = r["setup"];
    if (setup.rfind("c1", 0) == 0 || setup.rfind("41", 0) == 0) vendor.push_back(setup + " " + std::string(r["answer"]));
  }
  // Each setup string reads as request type, request, value, index and length. The wheel gets two
  // 8-byte vendor reads, then a write with value 000b, which is the 11 that deviceCode then
  // reports.
  EXPECT_EQ(vendor, (std::vector<std::string>{"c1 47 0000 0000 0008 ok", "c1 56 0000 0000 0008 ok",
                                              "41 53 000b 0000 0000 ok"}));
  // The mode query's answer: byte 7 offers the extended mode.
  EXPECT_EQ(std::string(first["requests"][4]["data"]).substr(21), "08");

  const nlohmann::json& second = wheels[1];
  EXPECT_EQ(second["productType"], 12);
  EXPECT_EQ(second["deviceCode"], 1);
  EXPECT_NE(std::string(second["hardwareId"]).find("REV_0700"), std::string::npos);
}

TEST(Modes, TextNamesEveryWheel) {
  const kxtools::ProgramRun run = Kxctl({"--sim-hid", "18", "modes"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("wheel 1: product type 18"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("sent 41 53 000b 0000 0000"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("device code now 11"), std::string::npos) << run.out;
}

TEST(Modes, RefusesTypesWithoutAServedHidMode) {
  // Each list is refused: a type with no served HID mode, a non-number item, an empty list, and an
  // empty item between two commas.
  for (const char* list : {"3", "11,x", "", "10,,12"}) {
    const kxtools::ProgramRun run = Kxctl({"--sim-hid", list, "modes"});
    EXPECT_EQ(run.exitCode, 1) << list;
    EXPECT_NE(run.err.find("--sim-hid"), std::string::npos) << run.err;
  }
  // Running modes with no --sim-hid at all also exits with 1.
  const kxtools::ProgramRun none = Kxctl({"modes"});
  EXPECT_EQ(none.exitCode, 1);
}

}  // namespace
