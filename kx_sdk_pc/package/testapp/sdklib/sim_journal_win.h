// The journal's shared block on Windows: one per process, named after it, so
// that every copy of the stand-in library loaded into the process, and the
// tests, see the same record, also after a copy was unloaded; and the named
// events through which tests wait for the library.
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

// The process's journal-changed event (auto-reset), set by every copy of the
// library when it records something. The handle is kept open on purpose.
inline HANDLE OpenJournalChangedEvent() {
  wchar_t name[64];
  std::swprintf(name, 64, L"Local\\kxsim-journal-changed-%lu", static_cast<unsigned long>(GetCurrentProcessId()));
  return CreateEventW(nullptr, FALSE, FALSE, name);
}

// The events of a held handshake (hold_handshake=1), per process, manual-reset.
enum HandshakeEvent { kHandshakeHeld, kHandshakeRelease };
inline void HandshakeEventName(HandshakeEvent which, wchar_t (&name)[80]) {
  std::swprintf(name, 80, L"Local\\kxsim-handshake-%ls-%lu", which == kHandshakeHeld ? L"held" : L"release",
                static_cast<unsigned long>(GetCurrentProcessId()));
}

}  // namespace kxsim
