# Cross builds with Debian's cross compilers (g++-TRIPLE) for Linux on another
# processor, included by the toolchain file of each target, which sets
# quormig_triple (such as aarch64-linux-gnu) and CMAKE_SYSTEM_PROCESSOR first.
#
# The target's C library and headers are those that the libc6-dev-*-cross
# packages install in /usr/TRIPLE. Anything else built for the target, such as
# GoogleTest, is found through a prefix given as CMAKE_FIND_ROOT_PATH on the
# command line; this file adds /usr/TRIPLE to it.
#
# The programs built run under qemu's user-mode emulator, given the target's
# libraries by -L: ctest runs the tests through it, and gtest_discover_tests
# lists them through it at build time.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${quormig_triple}-gcc)
set(CMAKE_CXX_COMPILER ${quormig_triple}-g++)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${quormig_triple})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
# Programs (python3, gzip) are this machine's; libraries, headers and CMake
# packages only the target's, never this machine's by mistake.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${quormig_triple})
