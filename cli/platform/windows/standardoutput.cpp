#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "standardoutput.h"

namespace FenloCtl {

void UseVerbatimStandardOutput() {
    std::fflush(stdout);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    // The agent's texts (device names, replies) are UTF-8; the console shows the OEM code page
    // unless told otherwise. Fails harmlessly when the output is not a console.
    ::SetConsoleOutputCP(CP_UTF8);
}

}  // namespace FenloCtl
