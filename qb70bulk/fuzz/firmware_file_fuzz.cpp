// libFuzzer target over the firmware file parser and decipherer: any bytes
// as a file, in a pool block of exactly their size (so AddressSanitizer sees
// every read past the file). The parser runs once with each deciphering path
// (the fast one and the portable one), and the decipherer also runs on the
// bytes directly (most changed files never pass the checksum that guards
// it); both paths must give the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "firmware/firmware_file.h"
#include "host/kxwbulk_host.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "firmware file fuzz: %s\n", what);
  __builtin_trap();
}

struct Machine {
  kxwbulk::Host host;
  kxdev::PluggedDevice device;
  WDFDEVICE wdf = nullptr;
  Machine() {
    device = host.PlugProduct(24);
    wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  }
};

struct Parsed {
  NTSTATUS status;
  ULONG result;
  BOOLEAN recognised;
  std::vector<uint8_t> bytes;
};


// Runs `operation` on a pool copy of the input with the fast path allowed or
// not; the copy's bytes afterwards.
template <typename Operation>
std::vector<uint8_t> OnCopy(Machine& m, const uint8_t* data, size_t size, bool fast, Operation operation) {
  kxsim::Processor& processor = m.host.system.processor;
  if (fast)
    processor.ShowFeature(PF_AVX2_INSTRUCTIONS_AVAILABLE);
  else
    processor.HideFeature(PF_AVX2_INSTRUCTIONS_AVAILABLE);
  auto* file = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, QB70_POOL_TAG));
  if (size != 0) std::memcpy(file, data, size);
  operation(size == 0 ? nullptr : file, static_cast<ULONG>(size));
  std::vector<uint8_t> bytes(file, file + size);
  ExFreePoolWithTag(file, QB70_POOL_TAG);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Machine* machine = new Machine();  // lives as long as the process
  Machine& m = *machine;
  const size_t blocksBefore = m.host.system.pool.OutstandingBlocks();
  const bool enciphered = size >= 4 && std::memcmp(data, "FZFG", 4) == 0;

  Parsed parsed[2] = {};  // result codes start at 0, as a bootloader product's update does
  for (int fast = 0; fast < 2; ++fast) {
    Parsed& p = parsed[fast];
    p.bytes = OnCopy(m, data, size, fast != 0, [&](UCHAR* file, ULONG length) {
      QB70_FIRMWARE_HEADER header;
      p.status = ParseBulkFile(m.wdf, file, length, &header, &p.recognised, &p.result);
      // An enciphered file that parsed is plain now and passes its checksum.
      if (enciphered && NT_SUCCESS(p.status) && CheckFileCRC(file, length) != STATUS_SUCCESS)
        Fail("a parsed enciphered file fails its checksum");
    });
  }
  if (parsed[0].status != parsed[1].status || parsed[0].result != parsed[1].result ||
      parsed[0].bytes != parsed[1].bytes)
    Fail("the parser's outcome depends on the deciphering path");

  std::vector<uint8_t> deciphered[2];
  for (int fast = 0; fast < 2; ++fast) {
    deciphered[fast] = OnCopy(m, data, size, fast != 0, [&](UCHAR* file, ULONG length) {
      ULONG result = 0;
      if (NT_SUCCESS(DecryptFirmwareData(m.wdf, file, length, &result)) && CheckFileCRC(file, length) != STATUS_SUCCESS)
        Fail("a deciphered file fails its checksum");
    });
  }
  if (deciphered[0] != deciphered[1]) Fail("the two deciphering paths disagree");

  if (m.host.system.pool.OutstandingBlocks() != blocksBefore) Fail("pool blocks leaked");
  if (m.host.system.processor.OutstandingStateSaves() != 0) Fail("an extended state save was not restored");
  return 0;
}
