// Bounded UTF-16 formatting: 32-bit "l" conversions whatever the host's long.
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel.h"

namespace {

// Passes the variadic arguments to RtlStringCchVPrintfW; cch must not exceed the 300-character
// buffer, and the result is read up to the first NUL.
std::u16string Format(SIZE_T cch, const char16_t* format, NTSTATUS* status, ...) {
  char16_t buffer[300];
  va_list args;
  va_start(args, status);
  *status = RtlStringCchVPrintfW(buffer, cch, format, args);
  va_end(args);
  return buffer;
}

TEST(Strings, FormatsTheDriversInsertionStrings) {
  NTSTATUS status;
  // %lu and %lx take a 32-bit ULONG here, whatever the width of the host's long.
  EXPECT_EQ(Format(255, u"Code:%lu status:%lx", &status, 5u, static_cast<ULONG>(0xC000009A)),
            u"Code:5 status:c000009a");
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(Format(255, u"Creader fail, status:0x%x/0x%x", &status, 0xC0000001u, 0u),
            u"Creader fail, status:0xc0000001/0x0");
  // %5u pads on the left to 5, %-4d pads on the right to 4, %04X pads with zeros in upper-case
  // hex, %ws takes a wide string and %hs a narrow one.
  EXPECT_EQ(Format(255, u"%d|%5u|%-4d|%04X|%ws|%hs|%%", &status, -12, 42u, 7, 0xBEEFu, u"w", "n"),
            u"-12|   42|7   |BEEF|w|n|%");
  EXPECT_EQ(Format(255, u"%llx %I64u", &status, 0x123456789ABCDEFull, 18446744073709551615ull),
            u"123456789abcdef 18446744073709551615");
}

TEST(Strings, TruncationIsReportedAndTerminated) {
  NTSTATUS status;
  // A cch of 6 leaves room for 5 characters and the NUL, so "Code:" fits and every digit is cut.
  EXPECT_EQ(Format(6, u"Code:%lu", &status, 12345u), u"Code:");
  EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW);
  char16_t small[4];
  // Four characters of room hold "abc" and the NUL, so the copy is cut and terminated.
  EXPECT_EQ(RtlStringCchCopyW(small, 4, u"abcdef"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(small), u"abc");
  EXPECT_EQ(RtlStringCchCopyW(small, 0, u"a"), STATUS_INVALID_PARAMETER);
  SIZE_T length = 99;
  EXPECT_EQ(RtlStringCchLengthW(u"abc", 3, &length), STATUS_INVALID_PARAMETER);  // no NUL within 3
  // With cch 4 the NUL at index 3 is within bounds, so the length is 3.
  EXPECT_EQ(RtlStringCchLengthW(u"abc", 4, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, 3u);
}

}  // namespace
