// What a kernel debugger attached to the simulated machine would show of
// the drivers' debugger output (DbgPrintEx): its filter and its lines.
#pragma once

#include <string>
#include <vector>

#include "platform/nt_types.h"

namespace kxsim {

// Levels (bit masks, bit n for level n) that pass besides errors, which
// always pass. 0 at start, as on a machine nobody configured.
void SetDebugFilterMask(ULONG mask);
// The last lines that passed the filter (at most 1000, oldest first).
std::vector<std::string> DebugOutput();
void ClearDebugOutput();

}  // namespace kxsim
