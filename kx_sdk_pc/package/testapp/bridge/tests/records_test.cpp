/*
 * Compiles the public header as C and checks from C++ that the C side computes the device-info
 * record size these tests expect. Also checks that StatusText gives the exact text for each listed
 * status code and a null pointer for any other code, so callers must test for null before
 * printing.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/kx_api.h"
#include "bridge/status_text.h"

extern "C" int kx_api_header_is_c(void);

namespace kx {
namespace {

TEST(Records, CompileAsCWithTheSameLayout) { EXPECT_EQ(kx_api_header_is_c(), 1608); }

TEST(StatusText, EveryCodeHasItsText) {
  const std::pair<int32_t, const char*> texts[] = {
      {0, "OK"},
      {1, "WAITING TO INIT"},
      {2, "WAITING SDK CONNECTION"},
      {-1, "FAIL"},
      {-2, "INVALID ARG"},
      {-3, "OUT OF MEMORY"},
      {-4, "ALREADY INITIALIZED"},
      {-5, "NOT INITIALIZED"},
      {-6, "INIT. IN PROGRESS"},
      {-7, "EXIT IN PROGRESS"},
      {-8, "DRIVER UPDATE IN PROGRESS"},
      {-9, "DRIVER NOT INSTALLED / .DLL NOT FOUND"},
      {-10, "INVALID HANDLE"},
      {-11, "VALUE OUT OF RANGE"},
      {-12, "MUTEX TIMEOUT"},
      {-13, "NOT IMPLEMENTED"},
      {-14, "API DLL WRONG BITNESS"},
      {-15, "ERROR TALK COM"},
      {-16, "ERROR TALK PTR"},
  };
  for (const auto& [code, text] : texts) {
    ASSERT_NE(StatusText(code), nullptr) << code;
    EXPECT_EQ(std::string(StatusText(code)), text);
  }
  // Codes just outside the range at both ends, a large code and INT32_MIN must all give null, not
  // a nearby text.
  for (int32_t other : {3, -17, 1000, INT32_MIN}) EXPECT_EQ(StatusText(other), nullptr) << other;
}

}  // namespace
}  // namespace kx
