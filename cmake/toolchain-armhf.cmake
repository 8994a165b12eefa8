# 32-bit ARM with the hard-float ABI (armhf, ARMv7) with Debian's cross compiler; see debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(FENLO_TRIPLET arm-linux-gnueabihf)
set(FENLO_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes that the ABI for passing some types changed in GCC 7.1; every object here comes from one
# compiler, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
