// The stand-in SDK library's work behind `talk`, without the operating system:
// it decodes and checks each request, refuses unsound ones, and answers every
// opcode over simulated wheels (devices that come and go, moving inputs and an
// input history, properties of every kind, display parameters, force-effect
// slots), hands its state over on a swap and takes the bridge's diagnostic log.
#pragma once

#include <cstdint>

#include "sdklib/sim_journal.h"

namespace kxsim {

// What the library needs from its platform.
struct SimHost {
  void* (*allocate_pages)(uint32_t bytes);       // zeroed; the bridge releases it with VirtualFree
  void* (*allocate_state_blob)(uint32_t bytes);  // from the process's default heap
  uint64_t (*now_ms)();                          // monotonic milliseconds
  uint64_t (*utc_ms_of_day)();
  uint32_t (*thread_id)();
  // Blocks the handshake until the test lets it go (null: never blocks).
  void (*hold_handshake)();
};

// Per-copy configuration (a file beside the library on Windows).
struct SimConfig {
  bool accept_handshake = true;
  uint32_t version_word = 0;        // init answer word 0 (the copy's packed version)
  uint32_t ready_word = 0x31594452; // init answer word 1 without diagnostics: "RDY1"
  bool diagnostics = false;         // word 1 = "XYNO", word 3 = diagnostics_capacity
  uint32_t diagnostics_capacity = 16;
  uint64_t swap_delay_ms = 500;
  bool manual_clock = false;        // time stands until kControlSetTime moves it
  bool journal = true;              // record every request decoded
  char display_access_code[64] = "";  // lock / unlock need it when not empty
  bool hold_handshake = false;      // the handshake waits for host.hold_handshake
};

struct SimLibrary;

SimLibrary* SimCreate(const SimConfig& config, const SimHost& host, SimJournal* journal, uint32_t load_number);
void SimDestroy(SimLibrary* library);

// The `talk` entry: authentication word and the address of the scrambled request.
uint64_t SimTalk(SimLibrary& library, uint32_t auth_word, const void* request);

// The library records what it decodes in the journal.
bool SimJournalling(const SimLibrary& library);

// Test controls. Results: 0 or a value on success, -1 when refused.
enum SimControl : uint32_t {
  kControlSetTime = 1,          // argument: milliseconds; switches to the manual clock
  kControlPlug = 2,             // argument: device model; result: its index
  kControlUnplug = 3,           // argument: device index
  kControlOversizeBlocks = 4,   // argument: extra bytes in blocks of opcodes 11 and 13
  kControlHistoryCount = 5,     // argument: items every read returns (0xFFFFFFFF: as due)
  kControlHistoryItemSize = 6,  // argument: item size reported by reads (0: as asked)
};
int64_t SimControl(SimLibrary& library, uint32_t control, uint64_t argument);

// Test queries: copy what was asked for into `buffer`; return its full length.
enum SimQuery : uint32_t {
  kQueryLastLog = 1,           // the last diagnostic log block taken (opcode 2)
  kQueryDisplayParameter = 2,  // key: parameter number -> SimDisplayValue
  kQueryEffectSlot = 3,        // key: device index << 8 | slot -> SimEffectSlot
  kQueryLastHandshake = 4,     // the last handshake input (28 bytes)
  kQueryTakenState = 5,        // the last state blob taken (opcode 1)
  kQueryFirstClientAnswer = 6,  // u64: host.now_ms when a client request (opcode 5 to 16) first succeeded; 0: never
  kQueryPropertyWrites = 7,     // key: a sequence -> the SimPropertyWrite records after it, oldest first
  kQueryPropertyWriteCount = 8,  // u32: sequence of the last property write (0: none)
};
uint32_t SimQuery(SimLibrary& library, uint32_t query, uint32_t key, void* buffer, uint32_t capacity);

#pragma pack(push, 1)
struct SimDisplayValue {
  uint32_t kind;
  int32_t i32;
  uint32_t u32;
  double f64;
  uint32_t data_length;  // string (with its terminator) or bit bytes
  uint8_t data[256];
};
// One kx_api_set_properties request as the library received it.
struct SimPropertyWrite {
  uint32_t sequence;     // 1, 2, ... per library
  uint32_t handle;
  uint32_t property_id;
  int32_t status;        // what the library answered
  uint8_t record[56];    // the client's value record
  uint32_t data_length;  // string (with its terminator) or bit bytes read from its buffer
  uint8_t data[256];
};
struct SimEffectSlot {
  uint32_t config_size;  // 0: never configured
  uint8_t config[76];
  uint32_t playing;
  uint32_t loop_count;
  uint32_t configured_count;  // configurations received
};
#pragma pack(pop)

}  // namespace kxsim
