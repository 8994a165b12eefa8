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

}  // namespace

void installStopHandler() {
    ::SetConsoleCtrlHandler(onControlEvent, TRUE);
}

}  // namespace PullappModbus
