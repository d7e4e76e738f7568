// The stand-in SDK library's record of what it was asked: one entry per
// request it decoded, and counts of loads, unloads and releases. On Windows it
// lives in a block shared by every copy of the library loaded into a process
// (named after the process), so that it outlives the unloading of a copy and
// tests can read it; see library_win.cpp.
#pragma once

#include <atomic>
#include <cstdint>

namespace kxsim {

struct JournalEntry {
  uint64_t sequence;        // 1, 2, ... in decoding order; 0: never written
  uint32_t load_number;     // which load of a library into the process made it
  uint32_t opcode;
  int32_t status;           // what talk returned
  uint32_t fault;           // RequestFault of the request (0: it was sound)
  uint32_t input_length;
  uint32_t output_length;
  uint64_t input_address;
  uint64_t output_address;
  uint64_t return_address;
  uint64_t timestamp;
  uint32_t thread_id;
  uint32_t argument;        // first u32 of the input block (handle, index, reason, flags); 0 when none
  uint64_t block_address;   // block handed to the bridge (opcodes 0, 11, 13, 14); 0 when none
  uint32_t version_word;    // the answering copy's version (init answer word 0)
  uint32_t reserved;
};

inline constexpr uint32_t kJournalMagic = 0x4A53584Bu;  // "KXSJ"
inline constexpr uint32_t kJournalCapacity = 4096;

struct SimJournal {
  uint32_t magic;
  std::atomic<uint32_t> loads;     // the library was mapped into the process
  std::atomic<uint32_t> unloads;   // ... and unmapped
  std::atomic<uint32_t> releases;  // opcode 4 received
  std::atomic<uint64_t> written;   // entries written so far; entry n-1 at [(n-1) % capacity]
  JournalEntry entries[kJournalCapacity];
};

inline void JournalAppend(SimJournal& journal, JournalEntry entry) {
  const uint64_t n = journal.written.fetch_add(1, std::memory_order_relaxed);
  entry.sequence = n + 1;
  journal.entries[n % kJournalCapacity] = entry;
}

}  // namespace kxsim
