// The program entry of the agent on Windows: it runs only as the service "FenloService".
#include <windows.h>

#include <cstdio>

#include "fenloservice.h"

int main() {
    fenlo::service agent;
    if (!vorn::auxiliary::windows::service::Run(agent)) {
        // Started outside the service manager: the dispatcher refuses, and this line says why.
        std::printf("FenloService failed to run w/err 0x%08lx\n",
                    static_cast<unsigned long>(::GetLastError()));
    }
    return 0;
}
