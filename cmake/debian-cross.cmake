# Shared part of the ARM toolchain files: Debian's cross compilers for FENLO_TRIPLET against a
# sysroot of Debian's libraries for the architecture (scripts/arm-sysroot), and qemu-user to run
# what the build and CTest run. Pass the sysroot as CMAKE_SYSROOT.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT CMAKE_SYSROOT)
  message(FATAL_ERROR "Set CMAKE_SYSROOT to the tree scripts/arm-sysroot prints")
endif()

set(CMAKE_C_COMPILER ${FENLO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${FENLO_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${FENLO_TRIPLET})

# Libraries, headers and packages from the sysroot alone; programs (pkg-config, qemu) from the machine.
set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/${FENLO_TRIPLET}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The loader and the shared libraries a program needs live only in the sysroot.
find_program(FENLO_QEMU ${FENLO_QEMU_NAME})
if(FENLO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FENLO_QEMU} -L ${CMAKE_SYSROOT})
endif()
