#include <signal.h>

#include "../../pullapp.h"

namespace PullappModbus {
namespace {

extern "C" void onStopSignal(int) {
    requestStop();
}

}  // namespace

// Without SA_RESTART: the signal cuts the wait on the push interface short.
void installStopHandler() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // Writes to a closed connection are reported as errors, not as a signal.
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace PullappModbus
