# 32-bit ARM with the hard-float ABI (armhf, ARMv7) with Debian's cross compiler; see debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(FENLO_TRIPLET arm-linux-gnueabihf)
set(FENLO_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
