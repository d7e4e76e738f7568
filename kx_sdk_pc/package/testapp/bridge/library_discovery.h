// Finding and loading the SDK library on Windows: the registered path and the
// executable's folder, each file's version, the newest copy that loads and
// exports `talk`.
#pragma once

#include <windows.h>

#include "bridge/library_choice.h"
#include "bridge/talk_blocks.h"

namespace kx {

struct LibraryCandidate {
  wchar_t Path[260];   // empty when the place yields no absolute path
  CandidateVersion Version;
};

// The candidates in their places (kRegisteredPath, kExecutableFolder):
// the default value of HKEY_CLASSES_ROOT\CLSID\{class}\InProcServer32 with
// environment variables expanded, and `executablePath`'s folder with the
// library's file name. Paths that are not absolute are left empty.
void CollectLibraryCandidates(const wchar_t* executablePath, LibraryCandidate (&candidates)[kCandidatePlaces]);

// The module's `talk` export, or null.
TalkEntry FindTalk(HMODULE module);

struct LoadedLibrary {
  HMODULE Module;
  TalkEntry Talk;
  bool Registered;  // it came from the registered path
};

// Loads the candidates newest first until one loads and exports `talk`
// (modules without it are let go again). Only with the library's own folder
// and the system folder as places for what it imports. False when none does.
bool LoadNewestCandidate(const LibraryCandidate (&candidates)[kCandidatePlaces], LoadedLibrary* loaded);

// Both steps.
bool LoadNewestLibrary(const wchar_t* executablePath, LoadedLibrary* loaded);

}  // namespace kx
