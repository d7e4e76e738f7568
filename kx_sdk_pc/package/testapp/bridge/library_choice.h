// Which copy of the SDK library the bridge loads: the candidates' order and
// which paths may be loaded at all. No operating system here; the Windows
// side (library_discovery.cpp) reads the registration, the file versions and
// loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kx {

// The SDK library's file name.
inline constexpr char16_t kSdkLibraryFileName[] = u"kx_api_lib_x64.dll";

// Where the bridge looks, in this order when versions are equal.
enum CandidatePlace : uint32_t { kRegisteredPath = 0, kExecutableFolder = 1, kCandidatePlaces = 2 };

// A candidate as found on disk.
struct CandidateVersion {
  bool Named;        // its place names a file by an absolute path (the file may be missing)
  bool HasVersion;   // the file exists and carries a version resource
  uint64_t Version;  // its fixed file version, most significant word first
};

// The fixed file version as one number: major, minor, build and revision,
// 16 bits each, so that every part counts in full (build 300 is above 200).
uint64_t FullFileVersion(uint32_t versionMs, uint32_t versionLs);

// The order in which to try the candidates: those with a version, highest
// first, equal versions in the order given; then those without one (version
// 0: no version resource, or the file is missing), in the order given; a
// place that names no file is left out. Writes indexes into `order` (room for
// `count`) and returns how many.
size_t CandidateOrder(const CandidateVersion* candidates, size_t count, size_t* order);

// A path that names one file without help from a current directory or a
// search: "X:\..." or a UNC path "\\server\share\..." (also "\\?\X:\...").
bool IsAbsoluteWindowsPath(std::u16string_view path);

}  // namespace kx
