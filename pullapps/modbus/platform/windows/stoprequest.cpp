#include <windows.h>

#include "../../pullapp.h"

namespace PullappModbus {
namespace {

// Runs on a thread the system starts for the event. Handled: the process goes on and leaves by
// itself; other events (the console closing, log-off, shutdown) keep the default, an immediate end.
BOOL WINAPI onControlEvent(DWORD event) {
    if (event == CTRL_BREAK_EVENT || event == CTRL_C_EVENT) {
        requestStop();
        return TRUE;
    }
    return FALSE;
}

// The agent writes nothing to the pipe it gives as standard input and closes it to ask the pull
// application to leave. The thread ends with the process.
DWORD WINAPI watchInput(void* input) {
    char buffer[256];
    DWORD read = 0;
    while (::ReadFile(static_cast<HANDLE>(input), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    }
    requestStop();
    return 0;
}

}  // namespace

// Started by the agent, the pull application has no console to receive an event on: the end of its
// input asks it to leave. Started by hand from a console, Ctrl+C and Ctrl+Break do.
void installStopHandler() {
    ::SetConsoleCtrlHandler(onControlEvent, TRUE);
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input != nullptr && input != INVALID_HANDLE_VALUE && ::GetFileType(input) == FILE_TYPE_PIPE) {
        const HANDLE thread = ::CreateThread(nullptr, 0, watchInput, input, 0, nullptr);
        if (thread != nullptr) {
            ::CloseHandle(thread);
        }
    }
}

}  // namespace PullappModbus
