#include "standardoutput.h"

namespace FenloCtl {

// POSIX streams never translate line ends.
void UseVerbatimStandardOutput() {}

}  // namespace FenloCtl
