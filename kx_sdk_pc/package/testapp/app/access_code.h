// The code that unlocks and locks the display's special features. Each user
// may set their own as the string value DisplayAccessCode under
// HKEY_CURRENT_USER\Software\Korvex\testApp; without it, this one is used.
#pragma once

namespace kxapp {

inline constexpr char kDefaultDisplayAccessCode[] = "KXD-5F2A-9C71-0B36";
inline constexpr wchar_t kAccessCodeKey[] = L"Software\\Korvex\\testApp";
inline constexpr wchar_t kAccessCodeValue[] = L"DisplayAccessCode";

}  // namespace kxapp
