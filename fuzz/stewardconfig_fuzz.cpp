// Logging configurations as the platform might send them, broken in any way: every document loads
// what it can and refuses the rest with log lines, never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "liblodrin/deviceregistry.h"
#include "logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Lodrin::DeviceRegistry* registry = [] {
        // Lines are composed as in service but written nowhere, so the fuzzer stays fast.
        Fenlo::SetLogOutputMode(-1);
        return new Lodrin::DeviceRegistry(5, 100, [] { return uint64_t(1000); });
    }();
    registry->loadConfig(std::string(reinterpret_cast<const char*>(data), size));
    // Whatever loaded must run a round.
    registry->processRound(2000);
    return 0;
}
