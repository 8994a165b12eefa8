#include "throwcounter.h"

#include <dlfcn.h>

#include <atomic>

namespace {

std::atomic<uint64_t> g_throws{0};

}  // namespace

#ifndef __SANITIZE_ADDRESS__
// As the compiler declares it: counted on its way to the runtime's own throw.
extern "C" void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
    using Throw = void (*)(void*, void*, void (*)(void*));
    static const Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    ++g_throws;
    real(object, type, destroy);
    __builtin_unreachable();
}
#endif

namespace FenloTest {

bool CountsThrows() {
#ifdef __SANITIZE_ADDRESS__
    return false;
#else
    return true;
#endif
}

uint64_t ThrowsSoFar() {
    return g_throws;
}

}  // namespace FenloTest
