// A module named like the SDK library that does not export `talk`: what a
// bridge must load, find wanting and let go again. It counts its loads and
// unloads in the process's journal like the real stand-in, so that a test can
// tell that it was let go.
#include <windows.h>

#include "sdklib/sim_journal_win.h"

namespace {
kxsim::SimJournal* g_journal = nullptr;
HANDLE g_journal_changed = nullptr;
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_journal = kxsim::OpenProcessJournal();
    g_journal_changed = kxsim::OpenJournalChangedEvent();
    if (g_journal != nullptr) g_journal->loads.fetch_add(1);
  } else if (reason == DLL_PROCESS_DETACH) {
    if (g_journal != nullptr) g_journal->unloads.fetch_add(1);
    if (reserved == nullptr && g_journal != nullptr) UnmapViewOfFile(g_journal);
  } else {
    return TRUE;
  }
  if (g_journal_changed != nullptr) SetEvent(g_journal_changed);
  return TRUE;
}

extern "C" __declspec(dllexport) int kxsim_not_talk() { return 0; }
