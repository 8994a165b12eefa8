// Part of the agent only when it is linked with mimalloc.
#include <mimalloc.h>

namespace {

// mimalloc keeps the pages freed inside a segment it still uses committed, for reuse. Replacing a
// logging configuration of 3,000 devices by a small one left some 40 MB resident that the agent never
// used again (67 MB instead of 25 MB). Resetting freed pages, after mimalloc's short delay, gives them
// back to the system.
const bool kFreedPagesReset = [] {
    mi_option_enable(mi_option_page_reset);
    return true;
}();

}  // namespace
