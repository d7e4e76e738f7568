// kxctl display / nvds: the display module of the display product through
// the driver's display codes: what detection found, the link values, the
// bulk/serial stress test, and the module's NVDS store whole and by tag.
// Requests leave the link parameters out, so the driver uses the ones its
// detection found, with its default attempts and delays.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "core/capability_records.h"
#include "core/ioctl_display_records.h"
#include "device_calls.h"
#include "display/display_results.h"
#include "display/nvds.h"
#include "session.h"

namespace kxctl {

namespace {

using Json = nlohmann::ordered_json;
using kxsim::user::IoResult;

// The round count sits in the low 16 bits (RunStress caps it at 0xFFFF), so OR-ing this bit in
// never collides with it; 100 rounds with --restore go out as the word 0x00010064.
constexpr uint32_t kStressRestoreAtEnd = 1u << 16;  // flags bit 0 in the high half
// The stress result word holds 0 when every round passed, this value when the test never started,
// and otherwise the number of the round that failed.
constexpr uint32_t kStressFailedToStart = 0xFFFFFFFF;

// Zero-pads to at least `digits` upper-case hex digits after "0x" and never truncates a wider
// value; Hex(0x1234, 6) gives "0x001234". The 24-byte buffer holds "0x", 16 digits and the
// terminator.
std::string Hex(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

// The result codes the display operations report, in words.
std::string ResultText(uint32_t code) {
  // One entry of the lookup table: a driver result code and its wording.
  struct Named {
    uint32_t code;
    const char* text;
  };
  // Searched front to back; a code missing from the table falls through to the generic "failed"
  // below.
  static const Named kNames[] = {
      {BTDISPLAY_RESULT_SUCCESS, "success"},
      {BTDISPLAY_RESULT_NO_MEMORY, "out of memory"},
      {BTDISPLAY_RESULT_NO_DISPLAY_MODULE, "no display module on this device"},
      {BTDISPLAY_RESULT_BAD_ARGUMENT, "request refused"},
      {BTDISPLAY_RESULT_BAD_GEOMETRY, "store layout unusable"},
      {BTDISPLAY_RESULT_DEVICE_GONE, "device gone"},
      {BTDISPLAY_RESULT_WRONG_LENGTH, "store read came back short"},
      {BTDISPLAY_RESULT_NO_ROOM, "no room in the store"},
      {BTDISPLAY_RESULT_TAG_NOT_FOUND, "tag not found"},
      {BTDISPLAY_RESULT_NO_TAIL, "store has no free space marker"},
      {BTDISPLAY_RESULT_CONNECT_FAILED, "link to the module failed"},
      {BTDISPLAY_RESULT_ERASE_FAILED, "store erase failed"},
      {BTDISPLAY_RESULT_BLOCK_WRITE_FAILED, "store write failed"},
      {BTDISPLAY_RESULT_READ_FAILED, "store read failed"},
      {BTDISPLAY_RESULT_IMAGE_INVALID, "store image invalid"},
      {BTDISPLAY_RESULT_NEW_IMAGE_INVALID, "edited image would be invalid"},
      {BTDISPLAY_RESULT_NO_CHIP, "no link parameters: the module was not detected"},
      {BTDISPLAY_RESULT_MODULE_ABSENT, "no display module fitted"},
  };
  for (const Named& n : kNames)
    if (n.code == code) return n.text;
  return "failed";
}

// A result code as JSON members and as text.
void PutResult(Json& object, uint32_t code) {
  // Six hex digits keep every result code the same width, e.g. 0x000000 for success.
  object["result"] = Hex(code, 6);
  object["resultText"] = ResultText(code);
}
// The text form of PutResult, appended to each command's summary line.
std::string ResultLine(uint32_t code) { return "result " + Hex(code, 6) + " (" + ResultText(code) + ")"; }

// Copies the record's raw object bytes, padding included, so a parameter struct can be sent as a
// request's input buffer; Record must be trivially copyable for this to be meaningful.
template <typename Record>
std::vector<uint8_t> Bytes(const Record& record) {
  std::vector<uint8_t> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  return bytes;
}
// Starts from a zeroed record and copies at most sizeof(Record) bytes, so short output leaves the
// trailing fields zero and extra bytes are ignored; empty output yields an all-zero record.
template <typename Record>
Record FromBytes(const std::vector<uint8_t>& bytes) {
  Record record{};
  std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
  return record;
}

// Prints the object (--json) or the lines; the exit status follows the
// request's status and the operation's result code. A request that
// completes with a failure status hands back no output at all (the system
// buffer is not copied), so only its status can be told.
int Finish(const Options& options, const Json& object, const std::vector<std::string>& lines, NTSTATUS status,
           uint32_t result = BTDISPLAY_RESULT_SUCCESS) {
  if (options.json) {
    std::printf("%s\n", object.dump().c_str());
  } else {
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  }
  // Both must hold: a request that succeeded but whose operation reported a non-success result
  // code still exits with kExitFailedRequest.
  return NT_SUCCESS(status) && result == BTDISPLAY_RESULT_SUCCESS ? kExitOk : kExitFailedRequest;
}

// Only the status is reported, and the result code keeps its success default, so the exit status
// follows the request status alone.
int RequestFailed(const Options& options, const char* what, const IoResult& r) {
  const Json object = {{"request", what}, {"status", StatusHex(r.status)}, {"statusName", StatusName(r.status)}};
  return Finish(options, object, {FailureText(what, r.status)}, r.status);
}

// Reads exactly six bytes from `address`; the bytes 01 02 03 04 05 06 print as
// "06:05:04:03:02:01".
std::string BdAddressText(const uint8_t* address) {
  // Held least significant byte first; written most significant first.
  char text[24];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address[5], address[4], address[3], address[2],
                address[1], address[0]);
  return text;
}

// ---------------------------------------------------------------- display

int RunDisplay(const Options& options, bool details) {
  // The session owns the opened handle for the rest of the command.
  Session session(options);
  HANDLE h = session.OpenChosen();
  // No handle could be opened for the chosen device, which is treated as a usage error rather than
  // a failed request.
  if (h == nullptr) return kExitUsage;
  uint32_t present = 0;
  // Only the presence query is mandatory; every later query is best effort and simply drops its
  // line when it fails.
  NTSTATUS status = CallWord(h, IOCTL_QB70_DISPLAY_PRESENT, {}, &present);
  // The presence query returns no output, so an IoResult is built from the status alone.
  if (!NT_SUCCESS(status)) return RequestFailed(options, "presence query", {status, 0, {}});
  Json object = {{"moduleFitted", present != 0}};
  std::vector<std::string> lines = {std::string("display module: ") + (present != 0 ? "fitted" : "not fitted")};
  if (present != 0) {
    uint32_t clock = 0, version = 0;
    // The status is ignored: on failure `clock` stays 0 and is reported as "not detected", the
    // same as a driver that found no clock.
    CallWord(h, IOCTL_QB70_DISPLAY_UART_FREQ, {}, &clock);
    // The query's input is the word 1; the version is shown only if this request succeeds.
    const NTSTATUS versionStatus = CallWord(h, IOCTL_QB70_GET_FIRMWARE_VERSION, WordBytes(1), &version);
    const IoResult caps = Call(h, IOCTL_QB70_GET_BASIC_CAPS, {}, sizeof(BASIC_CAPS));
    object["uartClockMHz"] = clock;
    lines.push_back(clock != 0 ? "chip clock: " + std::to_string(clock) + " MHz (detected)"
                               : std::string("chip clock: not detected"));
    if (NT_SUCCESS(versionStatus)) {
      object["firmwareVersion"] = Hex(version, 4);
      lines.push_back("firmware version: " + Hex(version, 4));
    }
    // The size check ensures that all six address bytes lie inside the returned output, since a
    // failed or short reply may return fewer bytes than the record.
    if (NT_SUCCESS(caps.status) && caps.output.size() >= offsetof(BASIC_CAPS, DisplayBdAddress) + 6) {
      const std::string address = BdAddressText(caps.output.data() + offsetof(BASIC_CAPS, DisplayBdAddress));
      object["bdAddress"] = address;
      lines.push_back("BD address: " + address);
    }
  }
  // `info` adds these three queries. Each one is printed only if its own request succeeds, so a
  // missing line means that query failed.
  if (details) {
    uint32_t revision = 0, connected = 0, size = 0;
    if (NT_SUCCESS(CallWord(h, IOCTL_QB70_DISPLAY_BOARD_REVISION, {}, &revision))) {
      object["boardRevision"] = revision;
      lines.push_back("board revision: " + std::to_string(revision));
    }
    if (NT_SUCCESS(CallWord(h, IOCTL_QB70_GET_DISPLAY_CONNECTED, {}, &connected))) {
      object["linkUp"] = connected != 0;
      lines.push_back(std::string("link: ") + (connected != 0 ? "up" : "down"));
    }
    // With no input, this NVDS read code returns one word, which is shown as the store's size.
    if (NT_SUCCESS(CallWord(h, IOCTL_QB70_NVDS_READ, {}, &size))) {
      object["nvdsSize"] = size;
      lines.push_back("NVDS size: " + std::to_string(size) + " bytes");
    }
  }
  // `status` is the presence query's status, already known to be a success here, so a command that
  // reaches this point exits OK whatever the optional queries did.
  return Finish(options, object, lines, status);
}

int RunStress(const Options& options, unsigned rounds, bool restore) {
  // The rounds must fit the low 16 bits of the request word, next to the restore flag.
  if (rounds == 0 || rounds > 0xFFFF) return Fail("stress takes 1 to 65535 rounds");
  Session session(options);
  HANDLE h = session.OpenChosen();
  if (h == nullptr) return kExitUsage;
  // Rounds and flags go in one input word; the reply is the 4-byte result word.
  const IoResult r = Call(h, IOCTL_QB70_DISPLAY_LINK_TEST, WordBytes(rounds | (restore ? kStressRestoreAtEnd : 0)), 4);
  if (!NT_SUCCESS(r.status)) return RequestFailed(options, "stress test", r);
  const uint32_t result = Word(r.output, 0);
  Json object = {{"rounds", rounds}, {"result", result}};
  std::string line;
  if (result == 0) {
    line = "stress test: " + std::to_string(rounds) + " rounds passed";
  } else if (result == kStressFailedToStart) {
    line = "stress test: not started (rounds above the driver's limit, or no bulk/serial switch)";
  } else {
    line = "stress test: round " + std::to_string(result) + " failed";
  }
  object["passed"] = result == 0;
  // Finish's exit code is discarded because it depends only on the request status. The test's own
  // outcome decides the exit, so a failed round or a test that never started exits with
  // kExitFailedRequest.
  Finish(options, object, {line}, r.status);
  return result == 0 ? kExitOk : kExitFailedRequest;
}

// ---------------------------------------------------------------- nvds

bool ParseTag(const std::string& text, UCHAR* tag) {
  uint64_t value = 0;
  // Anything ParseNumber rejects is refused here as well.
  if (!ParseNumber(text, &value) || value > 254) return false;  // 255 marks free space
  *tag = static_cast<UCHAR>(value);
  return true;
}

// Lines of 32 bytes, offset first; runs of free space (0xFF) are folded.
std::vector<std::string> HexDump(const uint8_t* bytes, size_t length) {
  std::vector<std::string> lines;
  // 32 bytes per line with a four-digit offset keeps a 4096-byte image at 128 lines before
  // folding.
  constexpr size_t kLine = 32;
  bool folded = false;
  for (size_t at = 0; at < length; at += kLine) {
    // The last line may be shorter when the length is not a multiple of 32.
    const size_t n = std::min(kLine, length - at);
    const bool free = std::all_of(bytes + at, bytes + at + n, [](uint8_t b) { return b == 0xFF; });
    if (free && at != 0 && at + n < length) {
      // A run of free lines prints as a single "*"; `folded` resets at the next line that holds
      // data.
      if (!folded) lines.push_back("*");
      folded = true;
      continue;
    }
    folded = false;
    char offset[16];
    // The offset is at least four lower-case hex digits, followed by two spaces before the bytes.
    std::snprintf(offset, sizeof offset, "%04zx  ", at);
    lines.push_back(offset + HexBytes({bytes + at, n}));
  }
  return lines;
}

int RunNvdsRead(const Options& options, const std::string& outputFile) {
  Session session(options);
  HANDLE h = session.OpenChosen();
  if (h == nullptr) return kExitUsage;
  const BTDisplayQNOpParams params{};  // the driver's link parameters and defaults
  // The output buffer is sized for the whole record, image included.
  const IoResult r = Call(h, IOCTL_QB70_NVDS_READ_RECORD, Bytes(params), sizeof(QB70_NVDS_READ_RECORD));
  if (!NT_SUCCESS(r.status)) return RequestFailed(options, "NVDS read", r);
  auto record = std::make_unique<QB70_NVDS_READ_RECORD>(FromBytes<QB70_NVDS_READ_RECORD>(r.output));
  // Clamps the driver's reported length so the file write and the dump never read past
  // QB70_NVDS_IMAGE_BYTES of the record's image.
  const uint32_t length = std::min<uint32_t>(record->ImageLength, QB70_NVDS_IMAGE_BYTES);
  Json object = {{"length", length}, {"crc", Hex(record->Crc, 4)}, {"valid", record->Valid != 0}};
  PutResult(object, record->ResultCode);
  std::vector<std::string> lines = {"NVDS: " + std::to_string(length) + " bytes, CRC " + Hex(record->Crc, 4) +
                                    (record->Valid != 0 ? ", valid" : ", not valid") + ", " +
                                    ResultLine(record->ResultCode)};
  // The file is written only when the read's result code is success. A failed read with -o prints
  // only the summary, and neither a file nor a dump.
  if (!outputFile.empty() && record->ResultCode == BTDISPLAY_RESULT_SUCCESS) {
    std::ofstream out(outputFile, std::ios::binary);
    out.write(reinterpret_cast<const char*>(record->Image), length);
    // A write error returns through Fail, so no JSON object or summary is printed.
    if (!out) return Fail("cannot write " + outputFile);
    object["file"] = outputFile;
    lines.push_back("written to " + outputFile);
  } else if (outputFile.empty()) {
    object["image"] = HexBytes({record->Image, length});
    for (const std::string& line : HexDump(record->Image, length)) lines.push_back(line);
  }
  return Finish(options, object, lines, r.status, record->ResultCode);
}

int RunNvdsWrite(const Options& options, const std::string& inputFile) {
  std::ifstream in(inputFile, std::ios::binary);
  if (!in) return Fail("cannot read " + inputFile);
  // Reads the whole file as bytes; an empty file gives an empty image, which is still sent.
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only images that are too large are caught here; a smaller file passes this check and is judged
  // by the driver.
  if (image.size() > QB70_NVDS_IMAGE_BYTES)
    return Fail(inputFile + " has " + std::to_string(image.size()) + " bytes; an NVDS image has at most 4096");
  Session session(options);
  HANDLE h = session.OpenChosen();
  if (h == nullptr) return kExitUsage;
  auto request = std::make_unique<QB70_NVDS_WRITE_REQUEST>();
  // Zeroes the whole request, so image bytes past the file's length are 0 and not left over from
  // memory.
  std::memset(request.get(), 0, sizeof *request);
  std::memcpy(request->Image, image.data(), image.size());
  request->ImageLength = static_cast<ULONG>(image.size());
  // The whole fixed-size request record goes out, and ImageLength tells the driver how much of it
  // is the image.
  const IoResult r = Call(h, IOCTL_QB70_NVDS_WRITE, Bytes(*request), sizeof(QB70_NVDS_WRITE_RESULT));
  // This status is singled out because the driver returns it for an image whose length does not
  // match the store.
  if (r.status == STATUS_INVALID_PARAMETER)
    return Fail("the driver refused the image: it must be exactly the store's size (kxctl display info)");
  if (!NT_SUCCESS(r.status)) return RequestFailed(options, "NVDS write", r);
  // A short reply leaves the missing fields of the result zero.
  const auto result = FromBytes<QB70_NVDS_WRITE_RESULT>(r.output);
  Json object = {{"bytesWritten", result.BytesWritten}, {"crc", Hex(result.Crc, 4)}};
  PutResult(object, result.ResultCode);
  return Finish(options, object,
                {"NVDS written: " + std::to_string(result.BytesWritten) + " bytes, CRC " + Hex(result.Crc, 4) + ", " +
                 ResultLine(result.ResultCode)},
                r.status, result.ResultCode);
}

int RunNvdsErase(const Options& options) {
  Session session(options);
  HANDLE h = session.OpenChosen();
  if (h == nullptr) return kExitUsage;
  // An all-zero erase request.
  const QB70_NVDS_ERASE_REQUEST request{};
  // The reply is a single ULONG holding the operation's result code.
  const IoResult r = Call(h, IOCTL_QB70_NVDS_ERASE, Bytes(request), sizeof(ULONG));
  if (!NT_SUCCESS(r.status)) return RequestFailed(options, "NVDS erase", r);
  // The word at offset 0 is the erase's result code; Finish uses it to decide the exit status.
  const uint32_t result = Word(r.output, 0);
  Json object;
  PutResult(object, result);
  return Finish(options, object, {"NVDS erased: " + ResultLine(result)}, r.status, result);
}

int RunTagRead(const Options& options, const std::string& tagText) {
  UCHAR tag = 0;
  // The tag is checked before any device is opened, so a bad tag never touches the driver.
  if (!ParseTag(tagText, &tag)) return Fail("a tag is 0 to 254: '" + tagText + "'");
  Session session(options);
  HANDLE h = session.OpenChosen();
  if (h == nullptr) return kExitUsage;
  // Only the tag is set; the link fields stay zero, so the driver uses the parameters its
  // detection found.
  BTDisplayQNTagParams params{};
  params.Tag = tag;
  // The output is sized for the whole tag record, which includes the store image's CRC.
  const IoResult r = Call(h, IOCTL_QB70_NVDS_TAG_READ_RECORD, Bytes(params), sizeof(QB70_NVDS_TAG_READ_RECORD));
  if (!NT_SUCCESS(r.status)) return RequestFailed(options, "NVDS tag read", r);
  auto record = std::make_unique<QB70_NVDS_TAG_READ_RECORD>(FromBytes<QB70_NVDS_TAG_READ_RECORD>(r.output));
  // The clamp keeps the hex conversion within QB70_NVDS_IMAGE_BYTES of the record's data, whatever
  // length the driver reports.
  const uint32_t length = std::min<uint32_t>(record->DataLength, QB70_NVDS_IMAGE_BYTES);
  const std::string data = HexBytes({record->Data, length});
  Json object = {{"tag", tag}, {"length", length}, {"data", data}, {"imageCrc", Hex(record->ImageCrc, 4)}};
  PutResult(object, record->ResultCode);
  std::vector<std::string> lines = {"tag " + std::to_string(tag) + ": " + std::to_string(length) + " bytes, " +
                                    ResultLine(record->ResultCode)};
  // A tag with no data, or a failed read, shows only the summary line.
  if (length != 0) lines.push_back(data);
  return Finish(options, object, lines, r.status, record->ResultCode);
}

int RunTagWrite(const Options& options, const std::string& tagText, const std::string& dataText) {
  UCHAR tag = 0;
  if (!ParseTag(tagText, &tag)) return Fail("a tag is 0 to 254: '" + tagText + "'");
  std::vector<uint8_t> data;
  // The data must be valid hex of 1 to BTDISPLAY_MAX_TAG_DATA bytes; an empty string is refused
  // rather than sent as a zero-length record.
  if (!ParseHexBytes(dataText, &data) || data.empty() || data.size() > BTDISPLAY_MAX_TAG_DATA)
    return Fail("tag data is 1 to 256 bytes in hex: '" + dataText + "'");
  Session session(options);
  HANDLE h = session.OpenChosen();
  if (h == nullptr) return kExitUsage;
  BTDisplayQNTagWriteParams params{};
  params.Tag = tag;
  // Data bytes past DataLength stay zero from the value-initialised params.
  std::memcpy(params.Data, data.data(), data.size());
  // The data size is capped at BTDISPLAY_MAX_TAG_DATA above, so the narrowing to USHORT cannot
  // overflow.
  params.DataLength = static_cast<USHORT>(data.size());
  // A tag write returns the same result record as a whole-image write; its CRC is the CRC of the
  // whole store after the edit.
  const IoResult r = Call(h, IOCTL_QB70_NVDS_TAG_WRITE, Bytes(params), sizeof(QB70_NVDS_WRITE_RESULT));
  if (!NT_SUCCESS(r.status)) return RequestFailed(options, "NVDS tag write", r);
  const auto result = FromBytes<QB70_NVDS_WRITE_RESULT>(r.output);
  Json object = {{"tag", tag}, {"bytesWritten", result.BytesWritten}, {"imageCrc", Hex(result.Crc, 4)}};
  PutResult(object, result.ResultCode);
  return Finish(options, object,
                {"tag " + std::to_string(tag) + " written: " + std::to_string(result.BytesWritten) +
                 " bytes, store CRC " + Hex(result.Crc, 4) + ", " + ResultLine(result.ResultCode)},
                r.status, result.ResultCode);
}

int RunTagErase(const Options& options, const std::string& tagText) {
  UCHAR tag = 0;
  if (!ParseTag(tagText, &tag)) return Fail("a tag is 0 to 254: '" + tagText + "'");
  Session session(options);
  HANDLE h = session.OpenChosen();
  if (h == nullptr) return kExitUsage;
  // Only the tag is set in the zeroed erase parameters.
  BTDisplayQNTagEraseParams params{};
  params.Tag = tag;
  const IoResult r = Call(h, IOCTL_QB70_NVDS_TAG_ERASE, Bytes(params), sizeof(ULONG));
  if (!NT_SUCCESS(r.status)) return RequestFailed(options, "NVDS tag erase", r);
  // The word at offset 0 is the erase's result code; Finish uses it to decide the exit status.
  const uint32_t result = Word(r.output, 0);
  Json object = {{"tag", tag}};
  PutResult(object, result);
  return Finish(options, object, {"tag " + std::to_string(tag) + " erased: " + ResultLine(result)}, r.status, result);
}

}  // namespace

// Each callback only stores a closure in `action`, which the caller runs after parsing. The
// closures capture `options` and `action` by reference, so both must outlive that call.
void AddDisplayCommands(CLI::App& app, const Options& options, Action& action) {
  auto* display = app.add_subcommand("display", "the display module of the display product (type 18)");
  // Exactly one of the display subcommands must be given.
  display->require_subcommand(1);
  display->add_subcommand("detect", "whether a module is fitted, and what the driver's detection found")
      ->callback([&] { action = [&] { return RunDisplay(options, false); }; });
  display->add_subcommand("info", "detection's findings, the board revision, the link state and the NVDS size")
      ->callback([&] { action = [&] { return RunDisplay(options, true); }; });
  auto* stress = display->add_subcommand("stress", "N rounds of the bulk/serial switch with a whole NVDS read");
  // The parsed values live in shared_ptrs copied into the closures, so their storage outlives this
  // function even though CLI11 binds the options to it.
  auto rounds = std::make_shared<unsigned>(0);
  auto restore = std::make_shared<bool>(false);
  // The 1-65535 range is enforced by RunStress and not by the parser.
  stress->add_option("N", *rounds, "rounds (1-65535; the driver allows at most its SerialModeWorkaroundTestLimit)")
      ->required();
  stress->add_flag("--restore", *restore, "take the link down and set bulk mode 0 at the end");
  // The inner closure copies the shared_ptrs again, so the values are still alive when `action`
  // runs.
  stress->callback([&, rounds, restore] { action = [&, rounds, restore] { return RunStress(options, *rounds, *restore); }; });

  auto* nvds = app.add_subcommand("nvds", "the display module's NVDS store (type 18)");
  // Exactly one of the nvds subcommands must be given.
  nvds->require_subcommand(1);
  auto* read = nvds->add_subcommand("read", "the whole store: size, CRC, validity, and its bytes");
  auto outputFile = std::make_shared<std::string>();
  // When -o is not given, `outputFile` stays empty, which RunNvdsRead takes to mean "print the
  // image".
  read->add_option("-o,--output", *outputFile, "write the image to FILE instead of printing it");
  read->callback([&, outputFile] { action = [&, outputFile] { return RunNvdsRead(options, *outputFile); }; });
  auto* write = nvds->add_subcommand("write", "erase the store and write FILE (exactly the store's size)");
  auto inputFile = std::make_shared<std::string>();
  write->add_option("FILE", *inputFile, "the image")->required();
  write->callback([&, inputFile] { action = [&, inputFile] { return RunNvdsWrite(options, *inputFile); }; });
  nvds->add_subcommand("erase", "erase the whole store")->callback([&] {
    action = [&] { return RunNvdsErase(options); };
  });
  // One tag string and one data string serve all three tag subcommands; only one subcommand runs
  // per invocation, so they never conflict.
  auto tag = std::make_shared<std::string>();
  auto data = std::make_shared<std::string>();
  auto* tagRead = nvds->add_subcommand("tag-read", "one tagged record's data");
  tagRead->add_option("TAG", *tag, "tag number (0-254)")->required();
  tagRead->callback([&, tag] { action = [&, tag] { return RunTagRead(options, *tag); }; });
  auto* tagWrite = nvds->add_subcommand("tag-write", "add or replace a tagged record");
  tagWrite->add_option("TAG", *tag, "tag number (0-254)")->required();
  tagWrite->add_option("HEX", *data, "the data, 1 to 256 bytes in hex")->required();
  tagWrite->callback([&, tag, data] { action = [&, tag, data] { return RunTagWrite(options, *tag, *data); }; });
  auto* tagErase = nvds->add_subcommand("tag-erase", "remove a tagged record");
  tagErase->add_option("TAG", *tag, "tag number (0-254)")->required();
  tagErase->callback([&, tag] { action = [&, tag] { return RunTagErase(options, *tag); }; });
}

}  // namespace kxctl
