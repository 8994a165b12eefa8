# 64-bit ARM (aarch64) with Debian's cross compiler; see debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FENLO_TRIPLET aarch64-linux-gnu)
set(FENLO_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
