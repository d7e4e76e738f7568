#include "bridge/library_choice.h"

namespace kx {

uint64_t FullFileVersion(uint32_t versionMs, uint32_t versionLs) {
  return uint64_t{versionMs} << 32 | versionLs;
}

size_t CandidateOrder(const CandidateVersion* candidates, size_t count, size_t* order) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!candidates[i].Named || !candidates[i].HasVersion) continue;
    // Insertion after every candidate of the same or a higher version keeps
    // equal versions in the order given.
    size_t at = n;
    while (at > 0 && candidates[order[at - 1]].Version < candidates[i].Version) {
      order[at] = order[at - 1];
      --at;
    }
    order[at] = i;
    ++n;
  }
  for (size_t i = 0; i < count; ++i) {
    if (candidates[i].Named && !candidates[i].HasVersion) order[n++] = i;
  }
  return n;
}

bool IsAbsoluteWindowsPath(std::u16string_view path) {
  const auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
  const auto letter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
  if (path.size() >= 3 && letter(path[0]) && path[1] == u':' && separator(path[2])) return true;
  // UNC: two separators, then a server (or "?" / ".") name, a separator, more.
  if (path.size() < 5 || !separator(path[0]) || !separator(path[1]) || separator(path[2])) return false;
  const size_t serverEnd = path.find_first_of(u"\\/", 2);
  return serverEnd != std::u16string_view::npos && serverEnd + 1 < path.size() && !separator(path[serverEnd + 1]);
}

}  // namespace kx
