// Assertion of the substitute: a rule of the platform the driver broke (a
// lock released on the wrong level, a request completed twice). Fatal, as a
// bug check would be.
#pragma once

#include <cstdio>
#include <cstdlib>

#define KX_PLATFORM_ASSERT(condition, message)                                   \
  do {                                                                           \
    if (!(condition)) {                                                          \
      std::fprintf(stderr, "platform rule broken: %s (%s:%d)\n", message, __FILE__, __LINE__); \
      std::abort();                                                              \
    }                                                                            \
  } while (0)
