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

TEST(LibraryChoice, NewestFirstEqualVersionsKeepTheirPlace) {
  // Registered 1.2.0.5, executable folder 1.3.0.0: the folder's copy first.
  EXPECT_EQ(Order({{true, V(1, 2, 0, 5)}, {true, V(1, 3, 0, 0)}}), (std::vector<size_t>{1, 0}));
  // Equal versions: the registered copy first.
  EXPECT_EQ(Order({{true, V(1, 3, 0, 0)}, {true, V(1, 3, 0, 0)}}), (std::vector<size_t>{0, 1}));
  // Every part counts in full and versions compare unsigned.
  EXPECT_EQ(Order({{true, V(1, 0, 200, 0)}, {true, V(1, 0, 300, 0)}}), (std::vector<size_t>{1, 0}));
  EXPECT_EQ(Order({{true, V(1, 0, 0, 0)}, {true, V(255, 0, 0, 0)}}), (std::vector<size_t>{1, 0}));
  EXPECT_EQ(Order({{true, V(0x7FFF, 0, 0, 0)}, {true, V(0xFFFF, 0, 0, 0)}}), (std::vector<size_t>{1, 0}));
  EXPECT_EQ(Order({{true, V(1, 0, 0, 1)}, {true, V(1, 0, 0, 0)}, {true, V(1, 0, 0, 1)}, {true, V(2, 0, 0, 0)}}),
            (std::vector<size_t>{3, 0, 2, 1}));
}

TEST(LibraryChoice, CandidatesWithoutAVersionAreLeftOut) {
  EXPECT_EQ(Order({{false, 0}, {true, V(1, 0, 0, 0)}}), (std::vector<size_t>{1}));
  EXPECT_EQ(Order({{true, V(9, 0, 0, 0)}, {false, 0}}), (std::vector<size_t>{0}));
  EXPECT_EQ(Order({{false, 0}, {false, 0}}), (std::vector<size_t>{}));
  // A version resource that says 0.0.0.0 is still a version.
  EXPECT_EQ(Order({{true, 0}, {false, 0}}), (std::vector<size_t>{0}));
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
