// kxctl as a user runs it: the built program, its output, its exit status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/product_identity.h"
#include "kxdev/wheel_values.h"
#include "run_program.h"

namespace {

// ---------------------------------------------------------------- running kxctl

using Outcome = kxtools::ProgramRun;

// Each process sends stderr to a file named by its pid, so parallel test processes never share
// one.
Outcome Kxctl(const std::vector<std::string>& args) {
  // ctest runs the tests of this file in parallel processes: one file each.
  return kxtools::RunProgram(KXCTL_PATH, args,
                             ::testing::TempDir() + "kxctl_cli_stderr_" + std::to_string(getpid()) + ".txt");
}

// Splits stdout at newlines; getline drops each newline, and a last line without one is still
// kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---------------------------------------------------------------- a small JSON reader

struct Value {
  // A default Value is Null with zero, false and empty members, which is what a lookup of an
  // absent key returns.
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  double number = 0;
  bool boolean = false;
  std::string text;
  std::vector<Value> items;
  std::map<std::string, Value> members;

  // Returns one shared Null value for an absent key instead of inserting it, so chains such as
  // caps["AuxState"] or info["interfaceVersion"] stay valid and compare as Null, 0 or empty text.
  const Value& operator[](const std::string& key) const {
    static const Value missing;
    auto it = members.find(key);
    return it == members.end() ? missing : it->second;
  }
};

class Parser {
 public:
  // Keeps a reference to the text, which must outlive the parser.
  explicit Parser(const std::string& text) : s_(text) {}

  // False when the text is not exactly one JSON value (and white space).
  bool Parse(Value* value) {
    // Trailing white space is allowed; anything else after the value makes Parse fail, so "{} x"
    // is rejected.
    if (!ParseValue(value)) return false;
    SkipSpace();
    return pos_ == s_.size();
  }

 private:
  // Skips only the four JSON white-space characters.
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }
  // Consumes the word only on a full match; compare clamps at the end of the text, so a shorter
  // tail never matches.
  bool Literal(const char* word) {
    const std::string w = word;
    if (s_.compare(pos_, w.size(), w) != 0) return false;
    pos_ += w.size();
    return true;
  }
  bool ParseString(std::string* out) {
    // Callers check that pos_ is in range before calling.
    if (s_[pos_] != '"') return false;
    for (++pos_; pos_ < s_.size(); ++pos_) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control characters inside a string are rejected, as JSON needs them escaped.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      // A backslash as the last character leaves the string unterminated.
      if (++pos_ >= s_.size()) return false;
      const char e = s_[pos_];
      if (e == 'u') {
        // Needs four hex digits and at least one more character after them for the closing quote.
        if (pos_ + 4 >= s_.size()) return false;
        *out += static_cast<char>(std::stoi(s_.substr(pos_ + 1, 4), nullptr, 16));  // ASCII is enough here
        pos_ += 4;
      } else if (std::string("\"\\/bfnrt").find(e) != std::string::npos) {
        *out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
      } else {
        // Any other escape letter fails the parse.
        return false;
      }
    }
    // Reaching the end without a closing quote fails.
    return false;
  }
  bool ParseValue(Value* v) {
    SkipSpace();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') {
      v->kind = Value::Object;
      ++pos_;
      SkipSpace();
      // An empty object is taken here because the loop below requires a key first.
      if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
      for (;;) {
        SkipSpace();
        std::string key;
        if (pos_ >= s_.size() || !ParseString(&key)) return false;
        SkipSpace();
        if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
        // A repeated key fails the parse instead of overwriting, so a doubled field in kxctl's
        // output shows up as not JSON.
        if (v->members.count(key) != 0 || !ParseValue(&v->members[key])) return false;
        SkipSpace();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == '}') return ++pos_, true;
        // A trailing comma before '}' fails on the next round, since ParseString then sees '}'
        // rather than a quote.
        if (s_[pos_++] != ',') return false;
      }
    }
    if (c == '[') {
      v->kind = Value::Array;
      ++pos_;
      SkipSpace();
      // An empty array is taken here; inside the loop a trailing comma fails because ']' is not a
      // value.
      if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
      for (;;) {
        v->items.emplace_back();
        if (!ParseValue(&v->items.back())) return false;
        SkipSpace();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == ']') return ++pos_, true;
        if (s_[pos_++] != ',') return false;
      }
    }
    if (c == '"') {
      v->kind = Value::String;
      return ParseString(&v->text);
    }
    // Literals are tried before numbers; null keeps the default Null kind and false the default
    // false.
    if (Literal("true")) return v->kind = Value::Bool, v->boolean = true, true;
    if (Literal("false")) return v->kind = Value::Bool, true;
    if (Literal("null")) return true;
    const size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size() && std::string("0123456789.eE+-").find(s_[pos_]) != std::string::npos) ++pos_;
    // Nothing number-like here, for example a stray '}', so the value is missing.
    if (pos_ == start) return false;
    v->kind = Value::Number;
    try {
      v->number = std::stod(s_.substr(start, pos_ - start));
    } catch (...) {
      return false;
    }
    return true;
  }

  const std::string& s_;
  size_t pos_ = 0;
};

Value ParseJson(const std::string& text) {
  Value value;
  // EXPECT rather than ASSERT: the test goes on with a Null value, so the later checks still
  // report what is missing.
  EXPECT_TRUE(Parser(text).Parse(&value)) << "not JSON: " << text.substr(0, 200);
  return value;
}

// A USB hardware id of the family's vendor id and the type's product id, four upper-case hex
// digits each, followed by REV_0100.
std::string HardwareIdOfType(ULONG productType) {
  char text[64];
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X&REV_0100", QB70_FAMILY_VENDOR_ID,
                Qb70ProductIdOfType(productType));
  return text;
}

// ---------------------------------------------------------------- tests

TEST(KxctlCli, ProductsAsJsonListTheWholeTable) {
  const Outcome run = Kxctl({"products", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Value rows = ParseJson(run.out);
  ASSERT_EQ(rows.kind, Value::Array);
  ASSERT_EQ(rows.items.size(), 28u);
  // 29 slots so product types 1 to 28 index it directly; slot 0 stays unused.
  std::vector<bool> seen(29, false);
  for (size_t i = 0; i < rows.items.size(); ++i) {
    const Value& row = rows.items[i];
    // Rows are numbered from 1 in output order.
    EXPECT_EQ(row["row"].number, static_cast<double>(i + 1));
    const double type = row["productType"].number;
    ASSERT_TRUE(type >= 1 && type <= 28) << type;
    EXPECT_FALSE(seen[static_cast<size_t>(type)]) << "product type " << type << " listed twice";
    seen[static_cast<size_t>(type)] = true;
    EXPECT_EQ(row["productId"].text.size(), 4u);
  }
}

TEST(KxctlCli, IdentifyNamesTheTypeOrExitsWithOne) {
  // A single id of type 24 prints only its type, one line.
  Outcome run = Kxctl({"identify", HardwareIdOfType(24)});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "product type 24\n");

  // The id outside the family comes first and is passed over; the second names the type.
  run = Kxctl({"--json", "identify", "ROOT\\OTHER", HardwareIdOfType(7)});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ParseJson(run.out)["productType"].number, 7);

  struct Failing {
    const char* what;
    std::vector<std::string> args;
  } failing[] = {
      {"no id", {"identify"}},
      {"no product of the family", {"identify", "USB\\VID_0000&PID_0000"}},
      {"a one-character id ends the list", {"identify", "X", HardwareIdOfType(3)}},
  };
  // Each failure exits with 1, prints nothing on stdout and puts a message starting "kxctl: " on
  // stderr.
  for (const Failing& f : failing) {
    run = Kxctl(f.args);
    EXPECT_EQ(run.exitCode, 1) << f.what;
    EXPECT_EQ(run.out, "") << f.what;
    EXPECT_NE(run.err.find("kxctl: "), std::string::npos) << f.what;
  }
}

TEST(KxctlCli, CapsInHexAreTheRecordsAsUserModeReceivesThem) {
  const Outcome run = Kxctl({"caps", "--product", "2", "--hex"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefixes[] = {"BasicCaps ", "DeviceLayout "};
  // Two hex digits per byte: 1696 digits are the 848 bytes the header's size field states, and
  // 5008 digits are 2504 bytes.
  const size_t digits[] = {1696, 5008};
  std::string hex[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(lines[i].rfind(prefixes[i], 0), 0u) << lines[i].substr(0, 20);
    hex[i] = lines[i].substr(prefixes[i].size());
    EXPECT_EQ(hex[i].size(), digits[i]) << prefixes[i];
    // Lower-case hex only, with no separators.
    EXPECT_EQ(hex[i].find_first_not_of("0123456789abcdef"), std::string::npos) << prefixes[i];
  }
  // Takes count bytes from a byte offset of a record; offset 0x2C8 and count 4 give hex characters
  // 1424 to 1431.
  auto bytes = [&hex](int record, size_t offset, size_t count) { return hex[record].substr(2 * offset, 2 * count); };
  // Fields are little-endian: 50030000 reads as 0x350, which is 848.
  EXPECT_EQ(bytes(0, 0x000, 12), "010000005003000002000000");  // version 1, size 848, type 2
  EXPECT_EQ(bytes(0, 0x2C8, 4), "24000000");                  // MaxPacket 36 with a 64-byte pipe
  EXPECT_EQ(bytes(0, 0x2AC, 4), "40000000");                  // InMaxPacketSize 64
  EXPECT_EQ(bytes(0, 0x270, 1), "01");                        // Space3 Present
  EXPECT_EQ(bytes(0, 0x22E, 1), "01");                        // EnterBootloaderAtStart
  EXPECT_EQ(bytes(0, 0x2C0, 8), std::string(16, '0'));       // the reader's hook
  EXPECT_EQ(bytes(0, 0x340, 16), std::string(32, '0'));      // the two record references
  // A bootloader product has nothing in its layout record.
  EXPECT_EQ(hex[1], std::string(5008, '0'));
}

TEST(KxctlCli, CapsAsJsonHoldTheTwoRecordsOfTheirCodes) {
  const Outcome run = Kxctl({"--json", "caps", "--product", "23"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Value caps = ParseJson(run.out);
  EXPECT_EQ(caps["BasicCaps"]["CapsProductType"].number, 23);
  EXPECT_EQ(caps["BasicCaps"]["ExtraMcuCount"].number, 1);
  EXPECT_EQ(caps["BasicCaps"]["FlashHigh"].number, 0xFFFF);
  // The layout record lists ten entries; the second has its own flash range, the third is absent.
  ASSERT_EQ(caps["DeviceLayout"]["Mcu"].items.size(), 10u);
  EXPECT_EQ(caps["DeviceLayout"]["Mcu"].items[1]["FlashHigh"].number, 0x3FFF);
  EXPECT_EQ(caps["DeviceLayout"]["Mcu"].items[2]["McuEntryPresent"].number, 0);
  EXPECT_EQ(caps["AuxState"].kind, Value::Null);  // no code returns the display link record
}

TEST(KxctlCli, CapsAreBuiltFromTheUnitsOwnPipes) {
  // The DFU products' units have 512-byte bulk pipes; report says the same.
  const Outcome run = Kxctl({"--json", "caps", "--product", "24"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Value caps = ParseJson(run.out);
  // All three packet sizes follow the unit's 512-byte pipes, where product 2 reported a 64-byte
  // pipe and MaxPacket 36.
  EXPECT_EQ(caps["BasicCaps"]["InMaxPacketSize"].number, 512);
  EXPECT_EQ(caps["BasicCaps"]["OutMaxPacketSize"].number, 512);
  EXPECT_EQ(caps["BasicCaps"]["MaxPacket"].number, 512);
}

TEST(KxctlCli, CapsOfAnUnknownOrMissingProductExitWithOne) {
  // Too high, zero, no --product at all, and a number with trailing text are each usage errors.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"caps", "--product", "99"}, {"caps", "--product", "0"}, {"caps"}, {"caps", "--product", "2x"}}) {
    const Outcome run = Kxctl(args);
    // args.back() names the failing case in the message.
    EXPECT_EQ(run.exitCode, 1) << args.back();
    EXPECT_EQ(run.out, "") << args.back();
    EXPECT_NE(run.err.find("kxctl: "), std::string::npos) << args.back();
  }
}

TEST(KxctlCli, EventsOfTwoPluggedDevicesIncludeBothAdds) {
  const Outcome run = Kxctl({"--sim", "1,24", "events", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Value events = ParseJson(run.out);
  ASSERT_EQ(events.kind, Value::Array);
  std::vector<std::string> added, succeeded;
  for (const Value& e : events.items) {
    // Ids are compared as the hex text kxctl prints.
    if (e["id"].text == "0x40070003") added.push_back(e["text"].text);
    if (e["id"].text == "0x40070004") succeeded.push_back(e["text"].text);
  }
  // One add per plugged device, in --sim order: product 1 first, then 24.
  ASSERT_EQ(added.size(), 2u);
  EXPECT_NE(added[0].find("ProductCode:1."), std::string::npos) << added[0];
  EXPECT_NE(added[1].find("ProductCode:24."), std::string::npos) << added[1];
  EXPECT_EQ(succeeded.size(), 2u);
}

TEST(KxctlCli, ReportSummarisesTheCapabilitiesOfEachDevice) {
  const Outcome run = Kxctl({"--sim", "2,18", "report"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> summaries;
  for (const std::string& line : Lines(run.out))
    if (line.rfind("  capabilities: ", 0) == 0) summaries.push_back(line);
  ASSERT_EQ(summaries.size(), 2u) << run.out;
  EXPECT_NE(summaries[0].find("bootloader protocol"), std::string::npos) << summaries[0];
  EXPECT_NE(summaries[0].find("MaxPacket 36"), std::string::npos) << summaries[0];
  EXPECT_NE(summaries[1].find("display module"), std::string::npos) << summaries[1];
  EXPECT_NE(summaries[1].find("no EEPROM"), std::string::npos) << summaries[1];
}

TEST(KxctlCli, ReportReadsEachWheelsIdentityThroughTheDriver) {
  // all plugs every product type once, from 1 to QB70_PRODUCT_TYPE_COUNT in order, so read[type -
  // 1] is that type's line.
  const Outcome run = Kxctl({"--sim", "all", "report"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> read;
  for (const std::string& line : Lines(run.out))
    if (line.rfind("  read from the device: ", 0) == 0) read.push_back(line);
  ASSERT_EQ(read.size(), 28u) << run.out;
  for (ULONG type = 1; type <= QB70_PRODUCT_TYPE_COUNT; ++type) {
    const kxdev::WheelValues& values = kxdev::ValuesOfProduct(type);
    // A serial of zero prints as none, any other as upper-case hex after 0x.
    char serial[24] = "none";
    if (values.serial != 0)
      std::snprintf(serial, sizeof serial, "0x%llX", static_cast<unsigned long long>(values.serial));
    char expected[128];
    std::snprintf(expected, sizeof expected, "  read from the device: bootloader 0x%X, firmware 0x%X, serial %s",
                  values.bootloaderVersion, values.firmwareVersion, serial);
    EXPECT_EQ(read[type - 1], expected) << "product type " << type;
  }
}

TEST(KxctlCli, IoctlPrintsOneObjectAndExitsByTheStatus) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* statusName;
    double information;
    const char* out;
  } cases[] = {
      {{"--json", "--sim", "6", "ioctl", "0x222004", "--out", "4"}, 0, "STATUS_SUCCESS", 4, "06000000"},
      {{"--json", "--sim", "6", "ioctl", "0x222004", "--out", "3"}, 2, "STATUS_BUFFER_TOO_SMALL", 0, ""},
      {{"--json", "ioctl", "0x222038"}, 2, "STATUS_INVALID_DEVICE_REQUEST", 0, ""},
      {{"--json", "ioctl", "0x808820C0", "--out", "16"}, 2, "STATUS_INVALID_DEVICE_REQUEST", 0, ""},
      {{"--json", "ioctl", "0x222008", "--in", "01000000", "--out", "4"}, 0, "STATUS_SUCCESS", 4, nullptr},
  };
  // Exit status 0 goes with success and 2 with a failing status; the status name and information
  // count are printed either way.
  for (const Case& c : cases) {
    const Outcome run = Kxctl(c.args);
    SCOPED_TRACE(c.args[c.args.size() > 4 ? 4 : 2]);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    // Exactly one JSON object per run, even when the call fails.
    ASSERT_EQ(lines.size(), 1u) << run.out;
    const Value v = ParseJson(lines[0]);
    EXPECT_EQ(v["statusName"].text, c.statusName);
    EXPECT_EQ(v["information"].number, c.information);
    // A null expected out leaves the returned bytes unchecked.
    if (c.out != nullptr) {
      EXPECT_EQ(v["out"].text, c.out);
    }
    // The object's first key is code, so the output keeps its field order.
    EXPECT_EQ(lines[0].rfind("{\"code\":", 0), 0u) << lines[0];
  }
  // Usage errors exit with 1 and print nothing on stdout.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ioctl", "0xZZ"}, {"ioctl", "0x222004", "--in", "123"}, {"ioctl"}, {"--device", "3", "ioctl", "0x222004"}}) {
    const Outcome run = Kxctl(args);
    EXPECT_EQ(run.exitCode, 1) << args.back();
    EXPECT_EQ(run.out, "") << args.back();
  }
}

TEST(KxctlCli, ListNamesEveryPluggedDeviceThroughItsCodes) {
  const Outcome run = Kxctl({"--json", "--sim", "1,24", "list"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Value list = ParseJson(run.out);
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0]["productType"].number, 1);
  EXPECT_EQ(list.items[1]["productType"].number, 24);
  char productId[8];
  // The product id as four upper-case hex digits, the form list prints.
  std::snprintf(productId, sizeof productId, "%04X", Qb70ProductIdOfType(24));
  EXPECT_EQ(list.items[1]["productId"].text, productId);
  EXPECT_FALSE(list.items[1]["name"].text.empty());
}

TEST(KxctlCli, InfoOfTheDefaultWheelIsTheDisplayProduct) {
  const Outcome run = Kxctl({"--json", "info"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Value info = ParseJson(run.out);
  // With no --sim the single plugged wheel is type 18.
  EXPECT_EQ(info["productType"].number, 18);
  char firmware[16];
  std::snprintf(firmware, sizeof firmware, "0x%X", kxdev::ValuesOfProduct(18).firmwareVersion);
  EXPECT_EQ(info["firmwareVersion"].text, firmware);
  EXPECT_EQ(info["BasicCaps"]["HasDisplayModule"].number, 1);
  EXPECT_EQ(info["interfaceVersion"].kind, Value::Null);  // no DFU interface
  // The DFU product adds its identity records.
  const Outcome dfu = Kxctl({"--json", "--sim", "6,24", "--device", "1", "info"});
  ASSERT_EQ(dfu.exitCode, 0) << dfu.err;
  const Value dfuInfo = ParseJson(dfu.out);
  EXPECT_EQ(dfuInfo["productType"].number, 24);
  ASSERT_EQ(dfuInfo["interfaceVersion"].items.size(), 6u);
  EXPECT_EQ(dfuInfo["interfaceVersion"].items[4].number, 3);
  EXPECT_EQ(dfuInfo["deviceIdentity"].text.size(), 32u);
  EXPECT_EQ(dfuInfo["dfuIdentity"]["flags"].number, 3);
}

TEST(KxctlCli, WatchPrintsEachPacketOfEachHandle) {
  const Outcome run = Kxctl({"watch", "--handles", "2", "--count", "4"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  int perHandle[2] = {0, 0};
  for (const std::string& line : lines) {
    // Each line begins "handle N: ", ten characters, so line[7] is the handle's digit.
    ASSERT_TRUE(line.rfind("handle 0: ", 0) == 0 || line.rfind("handle 1: ", 0) == 0) << line;
    ++perHandle[line[7] - '0'];
    EXPECT_EQ(line.size(), 10u + 2 * 64) << line;  // zero-filled to MaxPacket
  }
  EXPECT_EQ(perHandle[0], 2);  // every packet reaches both handles
  EXPECT_EQ(perHandle[1], 2);
}

TEST(KxctlCli, SendTakesEitherPathAndTraceRecordsThePacket) {
  // The trace file is named by pid so parallel runs never write the same file.
  const std::string trace = ::testing::TempDir() + "kxctl_trace_" + std::to_string(getpid()) + ".jsonl";
  Outcome run = Kxctl({"--sim", "6", "--trace", trace, "send", "a1b2c3"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "sent 64 bytes (asynchronous)\n");
  std::ifstream in(trace);
  std::vector<Value> outs;
  size_t lines = 0;
  // Every trace line must be a JSON object of device 0, the only one plugged.
  for (std::string line; std::getline(in, line); ++lines) {
    const Value v = ParseJson(line);
    ASSERT_EQ(v.kind, Value::Object) << line;
    EXPECT_EQ(v["dev"].number, 0);
    if (v["kind"].text == "out") outs.push_back(v);
  }
  EXPECT_GT(lines, outs.size());  // the start's setup packets come first
  ASSERT_EQ(outs.size(), 1u);
  // The three sent bytes are padded with zeros to 64 bytes: 6 + 122 = 128 hex digits.
  EXPECT_EQ(outs[0]["hex"].text, "a1b2c3" + std::string(122, '0'));
  std::remove(trace.c_str());

  run = Kxctl({"--sim", "6", "send", "--sync", "01"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "sent 64 bytes (synchronous)\n");
  // Text that is not hex is a usage error, exit 1.
  EXPECT_EQ(Kxctl({"send", "xyz"}).exitCode, 1);
}

TEST(KxctlCli, UsbAndRegistryCodes) {
  Outcome run = Kxctl({"--json", "--sim", "24", "usb", "descriptor", "device", "0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Value v = ParseJson(run.out);
  // A device descriptor is 18 bytes and begins with its length 0x12 and its type 1, hence 1201.
  EXPECT_EQ(v["information"].number, 18);
  EXPECT_EQ(v["out"].text.substr(0, 4), "1201");
  run = Kxctl({"--json", "usb", "descriptor", "string", "0"});
  // String descriptor 0 reaches the driver and fails there with exit 2; the next two forms are
  // refused by kxctl itself with 1.
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(ParseJson(run.out)["statusName"].text, "STATUS_INVALID_PARAMETER");
  EXPECT_EQ(Kxctl({"usb", "descriptor", "string", "2", "0x0407"}).exitCode, 1);
  EXPECT_EQ(Kxctl({"usb", "descriptor", "hid", "0"}).exitCode, 1);
  // Both port operations succeed on the default wheel.
  for (const char* port : {"reset-port", "cycle-port"}) {
    run = Kxctl({"--json", "usb", port});
    EXPECT_EQ(run.exitCode, 0) << port << run.err;
    EXPECT_EQ(ParseJson(run.out)["statusName"].text, "STATUS_SUCCESS") << port;
  }
  // An absent registry value comes back as a failing status, exit 2.
  run = Kxctl({"--json", "reg-read", "NoSuchSetting"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(ParseJson(run.out)["statusName"].text, "STATUS_OBJECT_NAME_NOT_FOUND");
}

TEST(KxctlCli, EventsFlagPrintsTheLogAtExit) {
  // --events prints the log when the session ends, after the command's own output; the default
  // wheel is type 18, hence ProductCode:18.
  const Outcome run = Kxctl({"--events", "ioctl", "0x222004", "--out", "4"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("event log ("), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ProductCode:18."), std::string::npos) << run.out;
}

}  // namespace
