#include "bridge/library_discovery.h"

#include <cwchar>

#include "common/library_files.h"

namespace kx {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

bool Absolute(const wchar_t* path) {
  return IsAbsoluteWindowsPath(std::u16string_view(reinterpret_cast<const char16_t*>(path), std::wcslen(path)));
}

// The executable's folder and the library's file name.
void ExecutableFolderPath(const wchar_t* executablePath, wchar_t (&path)[260]) {
  path[0] = 0;
  const wchar_t* last = std::wcsrchr(executablePath, L'\\');
  if (last == nullptr) return;
  const size_t folder = static_cast<size_t>(last - executablePath) + 1;
  const size_t name = std::char_traits<char16_t>::length(kSdkLibraryFileName);
  if (folder + name + 1 > 260) return;
  std::wmemcpy(path, executablePath, folder);
  std::wmemcpy(path + folder, reinterpret_cast<const wchar_t*>(kSdkLibraryFileName), name + 1);
}

// The file's fixed file version, if it exists and has a version resource.
CandidateVersion FileVersion(const wchar_t* path) {
  VS_FIXEDFILEINFO fixed;
  if (!ReadFixedFileInfo(path, &fixed) || fixed.dwSignature != 0xFEEF04BD) return CandidateVersion{true, false, 0};
  return CandidateVersion{true, true, FullFileVersion(fixed.dwFileVersionMS, fixed.dwFileVersionLS)};
}

}  // namespace

TalkEntry FindTalk(HMODULE module) {
  // Through void (*)() so that the compiler accepts the change of signature.
  return reinterpret_cast<TalkEntry>(reinterpret_cast<void (*)()>(GetProcAddress(module, "talk")));
}

void CollectLibraryCandidates(const wchar_t* executablePath, LibraryCandidate (&candidates)[kCandidatePlaces]) {
  // The class's in-process server in the process's own registry view, read
  // with at most 520 bytes and expanded into at most 260 units.
  ReadRegisteredLibraryPath(0, candidates[kRegisteredPath].Path, 260);
  ExecutableFolderPath(executablePath, candidates[kExecutableFolder].Path);
  for (LibraryCandidate& candidate : candidates) {
    if (!Absolute(candidate.Path)) candidate.Path[0] = 0;
    candidate.Version = candidate.Path[0] != 0 ? FileVersion(candidate.Path) : CandidateVersion{false, false, 0};
  }
}

bool LoadNewestCandidate(const LibraryCandidate (&candidates)[kCandidatePlaces], LoadedLibrary* loaded) {
  CandidateVersion versions[kCandidatePlaces];
  for (size_t i = 0; i < kCandidatePlaces; ++i) versions[i] = candidates[i].Version;
  size_t order[kCandidatePlaces];
  const size_t count = CandidateOrder(versions, kCandidatePlaces, order);
  for (size_t n = 0; n < count; ++n) {
    const LibraryCandidate& candidate = candidates[order[n]];
    // What the library imports comes from its own folder and the system's,
    // never from the current directory or the search path.
    HMODULE module =
        LoadLibraryExW(candidate.Path, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) continue;  // gone since its version was read, or not a library
    const TalkEntry talk = FindTalk(module);
    if (talk == nullptr) {
      FreeLibrary(module);
      continue;
    }
    *loaded = LoadedLibrary{module, talk, order[n] == kRegisteredPath};
    return true;
  }
  return false;
}

bool LoadNewestLibrary(const wchar_t* executablePath, LoadedLibrary* loaded) {
  LibraryCandidate candidates[kCandidatePlaces];
  CollectLibraryCandidates(executablePath, candidates);
  return LoadNewestCandidate(candidates, loaded);
}

}  // namespace kx
