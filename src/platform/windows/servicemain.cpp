// The program entry of the agent on Windows: it runs only as the service "FenloService", apart
// from "fenlo.exe --set KEY=VALUE...", which an administrator runs to edit the service's settings.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <string>
#include <vector>

#include "fenloservice.h"
#include "host.h"
#include "platform/windows/windowsutil.h"

namespace {

// The command line as UTF-8: the narrow arguments are in the ANSI code page, which cannot hold
// every secret.
std::vector<std::string> Arguments() {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide != nullptr) {
        for (int i = 0; i < count; ++i) {
            arguments.push_back(Fenlo::Windows::Utf8(wide[i]));
        }
        ::LocalFree(wide);
    }
    return arguments;
}

}  // namespace

int main() {
    const std::vector<std::string> arguments = Arguments();
    if (arguments.size() > 1 && arguments[1] == "--set") {
        return fenlo::SetConfigValues("fenlo",
                                      std::vector<std::string>(arguments.begin() + 2, arguments.end()));
    }
    fenlo::service agent;
    if (!vorn::auxiliary::windows::service::Run(agent)) {
        // Started outside the service manager: the dispatcher refuses, and this line says why.
        std::printf("FenloService failed to run w/err 0x%08lx\n",
                    static_cast<unsigned long>(::GetLastError()));
    }
    return 0;
}
