/*
 * Checks one recorded write of the telemetry property against a table row using gtest
 * expectations. It checks the record's size, kind and parameter, then the value slot the row's
 * kind names, and for kinds 32 and 128 the data buffer.
 */
#include "app/tests/telemetry_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "app/tests/scripted_sdk.h"

namespace kxapptest {

void ExpectTelemetryWrite(const uint8_t* r, const std::vector<uint8_t>& data, const Sent& want, size_t position) {
  SCOPED_TRACE("write " + std::to_string(position) + ", parameter " + std::to_string(want.Parameter));
  // Relative tolerance: about 7.5e-7 for 749.94, and 1e-9 for a value of 0.
  const double tolerance = 1e-9 * (1 + std::abs(want.Real));
  EXPECT_EQ(GetU32(r, 0), 56u);
  EXPECT_EQ(GetU32(r, 8), want.Parameter);
  EXPECT_EQ(GetU32(r, 4), want.Kind);
  switch (want.Kind) {
    case 1: EXPECT_EQ(GetI32(r, 12), want.Integer); break;
    case 2: EXPECT_EQ(GetU32(r, 16), static_cast<uint32_t>(want.Integer)); break;
    case 3:
      EXPECT_EQ(GetI32(r, 12), want.Integer);
      EXPECT_EQ(GetU32(r, 16), want.Index);
      break;
    case 4: EXPECT_NEAR(GetF64(r, 20), want.Real, tolerance); break;
    case 6:
      EXPECT_EQ(GetU32(r, 16), want.Index);
      EXPECT_NEAR(GetF64(r, 20), want.Real, tolerance);
      break;
    case 32:
      // The text is compared up to the first zero byte, or the whole buffer if there is none.
      EXPECT_EQ(std::string(data.begin(), std::find(data.begin(), data.end(), 0)), want.Text);
      EXPECT_EQ(GetU32(r, 52), 256u);
      break;
    case 128: {
      EXPECT_EQ(GetU32(r, 16), static_cast<uint32_t>(want.Integer));
      // Integer bits rounded up to whole bytes, with only bit Index set. For example, Integer 16
      // and Index 9 give two bytes: 0 and 1 << 1 = 2.
      std::vector<uint8_t> bits((want.Integer + 7) / 8, 0);
      if (want.Integer > 0) bits[want.Index / 8] = static_cast<uint8_t>(1u << (want.Index % 8));
      EXPECT_EQ(data, bits);
      break;
    }
    default: ADD_FAILURE() << "unexpected kind";
  }
}

}  // namespace kxapptest
