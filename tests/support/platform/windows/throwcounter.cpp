/*
 * Reports that throws are not counted, with a constant 0.
 */
#include "throwcounter.h"

namespace FenloTest {

bool CountsThrows() {
    return false;
}

uint64_t ThrowsSoFar() {
    return 0;
}

}  // namespace FenloTest
