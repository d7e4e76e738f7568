// A capability record told in one line for people.
#pragma once

#include <string>

#include "core/capability_records.h"

namespace kxctl {

// The product's protocol group, its flash and memory spaces, packet size and
// display module.
std::string CapsSummary(const BASIC_CAPS& caps);

}  // namespace kxctl
