// Console input lines: parsed into a command and arguments or refused with a reply, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tcpinterface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fenlo::ParseTcpInterfaceLine(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
