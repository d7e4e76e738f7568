#include "bridge/library_choice.h"

#include <gtest/gtest.h>

#include <vector>

namespace kx {
namespace {

uint64_t V(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision) {
  return FullFileVersion(major << 16 | minor, build << 16 | revision);
}

std::vector<size_t> Order(std::vector<CandidateVersion> candidates) {
  std::vector<size_t> order(candidates.size());
  order.resize(CandidateOrder(candidates.data(), candidates.size(), order.data()));
  return order;
}

// A named file with a version, one without (version 0), a place that names
// no file.
CandidateVersion Versioned(uint64_t version) { return {true, true, version}; }
constexpr CandidateVersion kWithoutVersion{true, false, 0};
constexpr CandidateVersion kNoFile{false, false, 0};

TEST(LibraryChoice, NewestFirstEqualVersionsKeepTheirPlace) {
  struct Case {
    std::vector<CandidateVersion> Candidates;
    std::vector<size_t> Expected;
  };
  const Case cases[] = {
      // Registered 1.2.0.5, executable folder 1.3.0.0: the folder's copy first.
      {{Versioned(V(1, 2, 0, 5)), Versioned(V(1, 3, 0, 0))}, {1, 0}},
      // Equal versions: the registered copy first.
      {{Versioned(V(1, 3, 0, 0)), Versioned(V(1, 3, 0, 0))}, {0, 1}},
      // Every part counts in full and versions compare unsigned.
      {{Versioned(V(1, 0, 200, 0)), Versioned(V(1, 0, 300, 0))}, {1, 0}},
      {{Versioned(V(1, 0, 0, 0)), Versioned(V(255, 0, 0, 0))}, {1, 0}},
      {{Versioned(V(0x7FFF, 0, 0, 0)), Versioned(V(0xFFFF, 0, 0, 0))}, {1, 0}},
      {{Versioned(V(1, 0, 0, 1)), Versioned(V(1, 0, 0, 0)), Versioned(V(1, 0, 0, 1)), Versioned(V(2, 0, 0, 0))},
       {3, 0, 2, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(Order(c.Candidates), c.Expected);
}

TEST(LibraryChoice, CopiesWithoutAVersionComeAfterTheVersionedOnes) {
  struct Case {
    std::vector<CandidateVersion> Candidates;
    std::vector<size_t> Expected;
  };
  const Case cases[] = {
      {{kWithoutVersion, Versioned(V(1, 0, 0, 0))}, {1, 0}},
      {{Versioned(V(9, 0, 0, 0)), kWithoutVersion}, {0, 1}},
      // Alone, a copy without a version is still tried.
      {{kWithoutVersion, kNoFile}, {0}},
      // Among themselves they keep their places.
      {{kWithoutVersion, kWithoutVersion}, {0, 1}},
      // A version resource that says 0.0.0.0 is still a version.
      {{kWithoutVersion, Versioned(0)}, {1, 0}},
      // A place that names no file is never tried.
      {{kNoFile, Versioned(V(1, 0, 0, 0))}, {1}},
      {{kNoFile, kNoFile}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Order(c.Candidates), c.Expected);
}

TEST(LibraryChoice, OnlyAbsolutePathsMayBeLoaded) {
  const std::u16string_view absolute[] = {u"C:\\Program Files\\Korvex\\kx_api_lib_x64.dll", u"z:/tmp/x.dll",
                                          u"\\\\server\\share\\kx_api_lib_x64.dll", u"\\\\?\\C:\\x.dll",
                                          u"C:\\"};
  for (std::u16string_view path : absolute) EXPECT_TRUE(IsAbsoluteWindowsPath(path));
  const std::u16string_view relative[] = {u"",
                                          u"kx_api_lib_x64.dll",
                                          u".\\kx_api_lib_x64.dll",
                                          u"..\\lib\\kx_api_lib_x64.dll",
                                          u"\\lib\\kx_api_lib_x64.dll",  // root of the current drive
                                          u"C:kx_api_lib_x64.dll",       // current folder of drive C
                                          u"C:",
                                          u"\\\\server",
                                          u"\\\\server\\",
                                          u"\\\\\\share\\x.dll",
                                          u"1:\\x.dll"};
  for (std::u16string_view path : relative) {
    EXPECT_FALSE(IsAbsoluteWindowsPath(path)) << std::string(path.begin(), path.end());
  }
}

}  // namespace
}  // namespace kx
