#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "standardoutput.h"

namespace FenloCtl {

void UseVerbatimStandardOutput() {
    std::fflush(stdout);
    ::_setmode(::_fileno(stdout), _O_BINARY);
}

}  // namespace FenloCtl
