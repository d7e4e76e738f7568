// The journal's shared block on Windows: one per process, named after it, so
// that every copy of the stand-in library loaded into the process, and the
// tests, see the same record, also after a copy was unloaded.
#pragma once

#include <windows.h>

#include <cwchar>

#include "sdklib/sim_journal.h"

namespace kxsim {

// Opens (or creates) the calling process's journal. The mapping's handle is
// kept open on purpose: the journal lives as long as the process.
inline SimJournal* OpenProcessJournal() {
  wchar_t name[64];
  std::swprintf(name, 64, L"Local\\kxsim-journal-%lu", static_cast<unsigned long>(GetCurrentProcessId()));
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(SimJournal), name);
  if (mapping == nullptr) return nullptr;
  auto* journal = static_cast<SimJournal*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SimJournal)));
  if (journal != nullptr) journal->magic = kJournalMagic;  // the block starts zeroed: counts at 0
  return journal;
}

}  // namespace kxsim
