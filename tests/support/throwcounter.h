#pragma once

#include <cstdint>

// Exceptions thrown in the test program (platform/<name>/throwcounter.cpp).
namespace FenloTest {

// False where the platform's runtime gives no way to count them (and under the address sanitizer,
// which intercepts the runtime's throw itself).
bool CountsThrows();
// Every exception thrown so far; 0 where they are not counted.
uint64_t ThrowsSoFar();

}  // namespace FenloTest
