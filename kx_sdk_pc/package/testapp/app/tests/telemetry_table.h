// The telemetry the Display page sends in one tick at a known tick count,
// as a table shared by the tests against the scripted SDK and against the
// stand-in library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kxapptest {

// One write as the page should send it. Kind 1: Integer in the i32 slot;
// 2: Integer in the u32 slot; 3: Integer in i32, Index in u32; 4: Real;
// 6: Index in u32, Real in f64; 32: Text in the buffer; 128: Integer bits,
// the one lit at Index.
struct Sent {
  uint32_t Parameter, Kind;
  int64_t Integer;
  uint32_t Index;
  double Real;
  const char* Text;
};

// Values worked out apart from the program (a short script of the
// simulation's formulas) for the tick count 1234567.
inline constexpr Sent kTelemetryAt1234567[] = {
    {4, 2, 0LL, 0, 0, nullptr},
    {5, 2, 0LL, 0, 0, nullptr},
    {6, 2, 82LL, 0, 0, nullptr},
    {7, 2, 5675LL, 0, 0, nullptr},
    {8, 4, 0, 0, 24.116566510302501, nullptr},
    {75, 128, 16, 9, 0, nullptr},
    {9, 4, 0, 0, 8.2565427591552449, nullptr},
    {10, 2, 69700LL, 0, 0, nullptr},
    {11, 2, 502446LL, 0, 0, nullptr},
    {12, 32, 0, 0, 0, "Party"},
    {13, 2, 2LL, 0, 0, nullptr},
    {14, 4, 0, 0, 75.857207327788799, nullptr},
    {15, 4, 0, 0, 749.94222518768038, nullptr},
    {79, 4, 0, 0, 11.261601869308322, nullptr},
    {16, 4, 0, 0, 61.714414655577599, nullptr},
    {17, 4, 0, 0, 60.714414655577599, nullptr},
    {18, 4, 0, 0, 59.714414655577599, nullptr},
    {19, 4, 0, 0, 58.714414655577599, nullptr},
    {20, 4, 0, 0, 57.714414655577599, nullptr},
    {21, 4, 0, 0, 56.714414655577599, nullptr},
    {22, 4, 0, 0, 55.714414655577599, nullptr},
    {23, 4, 0, 0, 18.554330393563568, nullptr},
    {24, 4, 0, 0, 98.720465565503559, nullptr},
    {25, 4, 0, 0, 97.812685645454991, nullptr},
    {26, 2, 0LL, 0, 0, nullptr},
    {27, 4, 0, 0, 61.944181649444772, nullptr},
    {28, 1, -1LL, 0, 0, nullptr},
    {29, 2, 1LL, 0, 0, nullptr},
    {30, 4, 0, 0, 52, nullptr},
    {31, 4, 0, 0, 50, nullptr},
    {76, 6, 0, 0, 52.143018319471999, nullptr},
    {32, 6, 0, 0, 766.75190291564456, nullptr},
    {80, 6, 0, 0, 99.238054542906241, nullptr},
    {76, 6, 0, 1, 46.60230833358051, nullptr},
    {32, 6, 0, 1, 749.943316628209, nullptr},
    {80, 6, 0, 1, 97.830911289265273, nullptr},
    {76, 6, 0, 2, 41.10332786648582, nullptr},
    {32, 6, 0, 2, 732.7493358627612, nullptr},
    {80, 6, 0, 2, 95.726285643196178, nullptr},
    {76, 6, 0, 3, 35.713613890710249, nullptr},
    {32, 6, 0, 3, 715.19647249142099, nullptr},
    {80, 6, 0, 3, 92.954867785818919, nullptr},
    {33, 2, 1LL, 0, 0, nullptr},
    {34, 4, 0, 0, 44, nullptr},
    {35, 32, 0, 0, 0, "C2"},
    {36, 6, 0, 0, 11.261601869308322, nullptr},
    {77, 6, 0, 0, 18.387715832796523, nullptr},
    {37, 6, 0, 0, 76.675190291564462, nullptr},
    {38, 6, 0, 0, 76.675190291564462, nullptr},
    {81, 6, 0, 0, 0.048186987634423417, nullptr},
    {82, 6, 0, 0, 0.048186987634423417, nullptr},
    {36, 6, 0, 1, 15.529135504203175, nullptr},
    {77, 6, 0, 1, 13.781779434759443, nullptr},
    {37, 6, 0, 1, 73.27493358627612, nullptr},
    {38, 6, 0, 1, 71.519647249142096, nullptr},
    {81, 6, 0, 1, 0.52720719401598615, nullptr},
    {82, 6, 0, 1, 1.2165786096448201, nullptr},
    {36, 6, 0, 2, 20.340295264085444, nullptr},
    {77, 6, 0, 2, 9.7470260107607984, nullptr},
    {37, 6, 0, 2, 69.731179175727604, nullptr},
    {38, 6, 0, 2, 66.06577548427785, nullptr},
    {81, 6, 0, 2, 2.7728889872962696, nullptr},
    {82, 6, 0, 2, 5.7895990523330738, nullptr},
    {36, 6, 0, 3, 25.619206285501505, nullptr},
    {77, 6, 0, 3, 6.3470860325330563, nullptr},
    {37, 6, 0, 3, 66.06577548427785, nullptr},
    {38, 6, 0, 3, 60.389182490770196, nullptr},
    {81, 6, 0, 3, 6.7050396082718819, nullptr},
    {82, 6, 0, 3, 13.448094046625606, nullptr},
    {39, 4, 0, 0, 73.624504523635395, nullptr},
    {40, 4, 0, 0, 62.200000000000003, nullptr},
    {74, 4, 0, 0, 4.7077578650188192, nullptr},
    {78, 4, 0, 0, -3.7722080987943172, nullptr},
    {41, 4, 0, 0, 12.1, nullptr},
    {42, 4, 0, 0, 16.199999999999999, nullptr},
    {43, 4, 0, 0, 17.399999999999999, nullptr},
    {44, 2, 1LL, 0, 0, nullptr},
    {45, 2, 1LL, 0, 0, nullptr},
    {46, 4, 0, 0, 0.12, nullptr},
    {47, 4, 0, 0, 0.23000000000000001, nullptr},
    {48, 4, 0, 0, 303.10000000000002, nullptr},
    {49, 2, 10LL, 0, 0, nullptr},
    {50, 2, 20LL, 0, 0, nullptr},
    {51, 2, 5LL, 0, 0, nullptr},
    {52, 2, 3LL, 0, 0, nullptr},
    {53, 2, 4LL, 0, 0, nullptr},
    {54, 2, 132518LL, 0, 0, nullptr},
    {55, 2, 111102LL, 0, 0, nullptr},
    {56, 2, 4LL, 0, 0, nullptr},
    {57, 3, 0, 0, 0, nullptr},
    {58, 3, 61635, 0, 0, nullptr},
    {57, 3, 1, 1, 0, nullptr},
    {58, 3, 121635, 1, 0, nullptr},
    {57, 3, 2, 2, 0, nullptr},
    {58, 3, 181635, 2, 0, nullptr},
    {57, 3, 3, 3, 0, nullptr},
    {58, 3, 241635, 3, 0, nullptr},
    {59, 1, 45LL, 0, 0, nullptr},
    {60, 2, 685LL, 0, 0, nullptr},
    {61, 2, 1685LL, 0, 0, nullptr},
    {62, 4, 0, 0, 898.04999999999995, nullptr},
    {63, 4, 0, 0, 3.9276199999999997, nullptr},
    {64, 2, 0LL, 0, 0, nullptr},
    {65, 32, 0, 0, 0, "Orders"},
    {66, 32, 0, 0, 0, "Team"},
    {67, 32, 0, 0, 0, "Driver"},
    {68, 32, 0, 0, 0, "Title"},
    {69, 32, 0, 0, 0, "CarBrandId"},
    {72, 2, 0LL, 0, 0, nullptr},
    {70, 2, 0LL, 0, 0, nullptr},
    {71, 2, 1LL, 0, 0, nullptr},
    {73, 2, 0LL, 0, 0, nullptr},
};

// Checks one write of property 0x2001000: its 56-byte value record and the
// string or bits its buffer held.
void ExpectTelemetryWrite(const uint8_t* record, const std::vector<uint8_t>& data, const Sent& want,
                          size_t position);

}  // namespace kxapptest
